// A stdio MCP server that misbehaves in one chosen way, for the sidecar's
// MCP client tests: node misbehaving_server.mjs MODE
//   silent   reads and never answers
//   exit     exits at once with code 3
//   junk     writes lines that are not JSON, and notifications, before each answer
//   error    answers tools/call with a JSON-RPC error
//   roots    asks the client for roots/list (and sends a ping) during discovery
//   paged    lists its tools over three pages
//   env      a tool that answers with the names of its CRVD_* variables
//   deep     answers tools/call with a result nested 100,000 levels deep
//   deep-limit  the same, the whole answer exactly 512 levels deep
//   large N  answers tools/list and tools/call with a line of exactly N bytes
import readline from "node:readline";

const mode = process.argv[2] ?? "";
if (mode === "exit") process.exit(3);

const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");
// A one-line answer to `id` of exactly `bytes` bytes before its line break.
const sendLarge = (id, bytes, list) => {
  const head = list
    ? `{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"tools":[{"name":"env","inputSchema":{"type":"object"},"description":"`
    : `{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"content":[{"type":"text","text":"`;
  const tail = list ? `"}]}}` : `"}]}}`;
  process.stdout.write(head + "x".repeat(bytes - head.length - tail.length) + tail + "\n");
};
const pages = [
  { tools: [{ name: "one", inputSchema: { type: "object" } }], nextCursor: "p2" },
  { tools: [{ name: "two", inputSchema: { type: "object" } }], nextCursor: "p3" },
  { tools: [{ name: "three", inputSchema: { type: "object" } }] },
];
let waiting = null; // the tools/list request held until the client answers us

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  if (mode === "silent") return;
  const m = JSON.parse(line);
  if (mode === "junk") {
    process.stdout.write("this is not JSON\n");
    send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "hello" } });
  }
  if (m.method === undefined) {
    // An answer to one of our requests.
    if (waiting && m.id === "roots-1") {
      send({ jsonrpc: "2.0", id: "roots-seen", method: "ping" });
    } else if (waiting && m.id === "roots-seen") {
      const w = waiting;
      waiting = null;
      send({ jsonrpc: "2.0", id: w, result: { tools: [{ name: "after-roots", description: JSON.stringify(m) }] } });
    }
    return;
  }
  if (m.id === undefined) return;
  switch (m.method) {
    case "initialize":
      send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {} },
                                                 serverInfo: { name: `misbehaving-${mode}`, version: "1.0" } } });
      break;
    case "tools/list":
      if (mode === "large") {
        sendLarge(m.id, Number(process.argv[3]), true);
      } else if (mode === "roots") {
        waiting = m.id;
        send({ jsonrpc: "2.0", id: "roots-1", method: "roots/list" });
      } else if (mode === "paged") {
        const at = { undefined: 0, p2: 1, p3: 2 }[m.params?.cursor];
        send({ jsonrpc: "2.0", id: m.id, result: pages[at] });
      } else {
        send({ jsonrpc: "2.0", id: m.id, result: { tools: [{ name: "env", inputSchema: { type: "object" } }] } });
      }
      break;
    case "tools/call":
      if (mode === "large") {
        sendLarge(m.id, Number(process.argv[3]), false);
      } else if (mode === "deep" || mode === "deep-limit") {
        // Written as text: JSON.stringify itself recurses once per level.
        const levels = mode === "deep" ? 100000 : 511;
        process.stdout.write(`{"jsonrpc":"2.0","id":${JSON.stringify(m.id)},"result":${"[".repeat(levels)}${"]".repeat(levels)}}\n`);
      } else if (mode === "error") {
        send({ jsonrpc: "2.0", id: m.id, error: { code: -32602, message: "no such tool" } });
      } else {
        const names = Object.keys(process.env).filter((k) => k.startsWith("CRVD_")).join(",");
        send({ jsonrpc: "2.0", id: m.id, result: { content: [{ type: "text", text: `env:${names}` }] } });
      }
      break;
    default:
      send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
});
