// A real MCP client (the reference SDK) that stays connected, as an AI
// client does, and does what it is told on standard input.
//
//   node mcp_session.mjs '<server entry as JSON>'
//
// The entry is what a client's configuration says: {"url": …} for Streamable
// HTTP, {"command": …, "args": […], "env": {…}} for stdio. Once connected it
// prints {"connected": true, "session_id": …}. Then one JSON request a line:
//   {"id": 1, "op": "list"}                                  → {"id", "ok", "tools": [names]}
//   {"id": 2, "op": "call", "name": …, "arguments": {…}}     → {"id", "ok", "result"}
//   {"id": 3, "op": "close"}                                 → {"id", "ok"}, then it exits
//                                        (over HTTP, after ending the session at the server)
// and one JSON answer a line ({"id", "ok": false, "error"} on failure).
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { transportFor } from "./entry_transport.mjs";

const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const entry = JSON.parse(process.argv[2] ?? "null");
if (!entry || (!entry.url && !entry.command)) {
  console.error("usage: node mcp_session.mjs '{\"url\": …}' | '{\"command\": …, \"args\": […], \"env\": {…}}'");
  process.exit(2);
}
const transport = transportFor(entry);
const client = new Client({ name: "corvid-journeys", version: "1.0.0" });
try {
  await client.connect(transport);
} catch (e) {
  say({ connected: false, error: String(e?.message ?? e) });
  process.exit(1);
}
say({ connected: true, session_id: transport.sessionId ?? null });

const ops = {
  list: async () => ({ tools: (await client.listTools()).tools.map((t) => t.name).sort() }),
  call: async (r) => ({ result: await client.callTool({ name: r.name, arguments: r.arguments ?? {} }) }),
  close: async () => {
    // Over HTTP the session is ended at the server too, as a client leaving does.
    if (typeof transport.terminateSession === "function") await transport.terminateSession().catch(() => {});
    await client.close();
    return {};
  },
};
// One request at a time, in order.
let queue = Promise.resolve();
createInterface({ input: process.stdin }).on("line", (line) => {
  if (!line.trim()) return;
  queue = queue.then(async () => {
    let r;
    try {
      r = JSON.parse(line);
      const op = ops[r.op];
      if (!op) throw new Error(`unknown op ${r.op}`);
      say({ id: r.id, ok: true, ...(await op(r)) });
      if (r.op === "close") process.exit(0);
    } catch (e) {
      say({ id: r?.id ?? null, ok: false, error: String(e?.message ?? e) });
    }
  });
});
process.stdin.on("end", () => queue.then(() => client.close()).finally(() => process.exit(0)));
