// The reference SDK's client transport for a client configuration's server
// entry: {"url": …} for Streamable HTTP, {"command": …, "args": […],
// "env": {…}} for stdio (the server's standard error goes to ours).
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

export function transportFor(entry) {
  return entry.url
    ? new StreamableHTTPClientTransport(new URL(entry.url))
    : new StdioClientTransport({
        command: entry.command,
        args: entry.args ?? [],
        env: { ...process.env, ...(entry.env ?? {}) },
        stderr: "inherit",
      });
}
