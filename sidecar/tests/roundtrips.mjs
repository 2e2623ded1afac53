// Round trips of a small tools/call through the reference SDK's client, to
// two Streamable HTTP addresses of the same server taking turns block by
// block (as capture_bench.mjs alternates them), one request in flight.
//
//   node roundtrips.mjs <first url> <second url> [round trips per block] [blocks]
//
// Prints one JSON object: {"first": [ms…], "second": [ms…]} with every round
// trip's time, so that a change in the machine's load falls on both alike.
import { setMaxListeners } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// The SDK's HTTP client adds an abort listener per request to one signal.
setMaxListeners(0);

const [firstUrl, secondUrl, perBlockArg = "300", blocksArg = "6"] = process.argv.slice(2);
if (!firstUrl || !secondUrl) {
  console.error("usage: node roundtrips.mjs <first url> <second url> [round trips per block] [blocks]");
  process.exit(2);
}
const perBlock = Number(perBlockArg);
const blocks = Number(blocksArg);

async function open(url) {
  const client = new Client({ name: "corvid-roundtrips", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}
const call = (client, i) => client.callTool({ name: "echo", arguments: { message: "round trip " + i } });

const sides = { first: await open(firstUrl), second: await open(secondUrl) };
const times = { first: [], second: [] };
// A warm-up on each, not counted.
for (const c of Object.values(sides)) for (let i = 0; i < 20; i++) await call(c, i);
for (let b = 0; b < blocks; b++) {
  // Who goes first changes each block.
  const order = b % 2 ? ["second", "first"] : ["first", "second"];
  for (const side of order) {
    for (let i = 0; i < perBlock; i++) {
      const t = performance.now();
      await call(sides[side], i);
      times[side].push(performance.now() - t);
    }
  }
}
for (const c of Object.values(sides)) await c.close();
process.stdout.write(JSON.stringify(times) + "\n");
process.exit(0);
