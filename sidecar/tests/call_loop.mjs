// A busy AI client: the reference SDK's client connected to one server,
// calling its echo tool every 50 ms until it gets SIGTERM.
//
//   node call_loop.mjs <label> '<server entry as JSON>'
//
// The entry is what a client's configuration says: {"url": …} for Streamable
// HTTP, {"command": …, "args": […], "env": {…}} for stdio. Each answered
// call's message ("<label>-<n>") is printed on a line of its own as its
// answer comes; a call that fails is told on standard error and the next
// one goes on. At SIGTERM the call in flight is waited for, and the last
// line on standard error is {"label", "answered", "failed"}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { transportFor } from "./entry_transport.mjs";

const [label, entryText] = process.argv.slice(2);
const entry = JSON.parse(entryText ?? "null");
if (!label || !entry || (!entry.url && !entry.command)) {
  console.error("usage: node call_loop.mjs <label> '{\"url\": …}' | '{\"command\": …, \"args\": […], \"env\": {…}}'");
  process.exit(2);
}
const transport = transportFor(entry);
const client = new Client({ name: `corvid-call-loop-${label}`, version: "1.0.0" });
await client.connect(transport);

let stopping = false;
process.on("SIGTERM", () => (stopping = true));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let answered = 0;
let failed = 0;
for (let n = 1; !stopping; ++n) {
  const message = `${label}-${n}`;
  try {
    const result = await client.callTool({ name: "echo", arguments: { message } }, undefined, { timeout: 30000 });
    if (result?.content?.[0]?.text !== `Echo: ${message}`) throw new Error(JSON.stringify(result));
    process.stdout.write(message + "\n");
    answered++;
  } catch (e) {
    console.error(`${message}: ${e?.message ?? e}`);
    failed++;
  }
  await sleep(50);
}
if (typeof transport.terminateSession === "function") await transport.terminateSession().catch(() => {});
await client.close().catch(() => {});
console.error(JSON.stringify({ label, answered, failed }));
process.exit(0);
