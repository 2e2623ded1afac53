// A stdio MCP server as fast as one can be: it answers every request line
// at once with an empty result (a ping's answer), and ignores the rest.
// Node built-ins only.
import { createInterface } from "node:readline";

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message && typeof message === "object" && "id" in message && "method" in message) {
    process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: message.id, result: {} }) + "\n");
  }
});
lines.on("close", () => process.exit(0));
