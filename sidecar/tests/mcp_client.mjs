// A real MCP client (the reference SDK) for the capture tests: connects over
// stdio (`stdio <program> [args…]`) or Streamable HTTP (`http <url>`), runs
// initialize, tools/list and a tools/call of `echo`, and prints one JSON
// object with what it got.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, ...rest] = process.argv.slice(2);
const transport =
  mode === "stdio"
    ? new StdioClientTransport({ command: rest[0], args: rest.slice(1), stderr: "inherit" })
    : new StreamableHTTPClientTransport(new URL(rest[0]));
const client = new Client({ name: "corvid-capture-test", version: "1.0.0" });
try {
  await client.connect(transport);
  const tools = await client.listTools();
  const call = await client.callTool({ name: "echo", arguments: { message: "hello through corvid" } });
  process.stdout.write(
    JSON.stringify({
      ok: true,
      server: client.getServerVersion(),
      tools: tools.tools.map((t) => t.name).sort(),
      call,
      session_id: transport.sessionId ?? null,
    }) + "\n",
  );
  await client.close();
  process.exit(0);
} catch (e) {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.stack ? e.stack : e) }) + "\n");
  process.exit(1);
}
