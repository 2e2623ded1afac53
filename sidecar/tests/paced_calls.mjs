// A steady stream of small tools/call round trips through the reference
// SDK's client, as busy clients make them: `clients` connections to one
// Streamable HTTP address, together `rate` calls a second, for `seconds`.
//
//   node paced_calls.mjs <url> <calls per second> <seconds> [clients]
//
// Prints one JSON object: {"calls": n, "failed": n, "behind_ms": n}, where
// behind_ms is how far the last call started after its time (the server or
// the machine could not keep up).
import { setMaxListeners } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

setMaxListeners(0);

const [url, rateArg, secondsArg, clientsArg = "8"] = process.argv.slice(2);
if (!url || !rateArg || !secondsArg) {
  console.error("usage: node paced_calls.mjs <url> <calls per second> <seconds> [clients]");
  process.exit(2);
}
const rate = Number(rateArg);
const total = Math.round(rate * Number(secondsArg));
const clients = await Promise.all(
  Array.from({ length: Number(clientsArg) }, async () => {
    const c = new Client({ name: "corvid-paced-calls", version: "1.0.0" });
    await c.connect(new StreamableHTTPClientTransport(new URL(url)));
    return c;
  }),
);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let next = 0;
let failed = 0;
let behind = 0;
const t0 = performance.now();
// Each client takes the next call whose time has come, one in flight at a time.
await Promise.all(
  clients.map(async (c) => {
    for (let i = next++; i < total; i = next++) {
      const due = t0 + (i * 1000) / rate - performance.now();
      if (due > 1) await sleep(due);
      else behind = -due;
      try {
        await c.callTool({ name: "echo", arguments: { message: "call " + i } });
      } catch {
        failed++;
      }
    }
  }),
);
for (const c of clients) await c.close();
process.stdout.write(JSON.stringify({ calls: total, failed, behind_ms: Math.round(behind) }) + "\n");
process.exit(0);
