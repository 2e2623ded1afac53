// A reference SDK client that leaves as a client that quits or is killed
// does: it connects over Streamable HTTP, makes some round trips, waits until
// its event stream (the GET the SDK opens once initialized) is open, then
// exits without ending its session or closing anything.
//
//   node stream_and_exit.mjs <url> [round trips]
//
// Prints one JSON object: {"ok": true, "stream": true} once the stream is
// open, or {"ok": false, "error": …}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, roundTripsArg = "20"] = process.argv.slice(2);
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");

let streamOpened;
const opened = new Promise((resolve) => (streamOpened = resolve));
// The transport's own fetch, told when the event stream's answer has come.
const watchingFetch = async (input, init) => {
  const res = await fetch(input, init);
  const type = res.headers.get("content-type") ?? "";
  if ((init?.method ?? "GET") === "GET" && res.ok && type.startsWith("text/event-stream")) streamOpened();
  return res;
};

try {
  const client = new Client({ name: "corvid-hangup-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { fetch: watchingFetch }));
  for (let i = 0; i < Number(roundTripsArg); i++) {
    await client.callTool({ name: "echo", arguments: { message: "round trip " + i } });
  }
  const limit = new Promise((_, reject) => setTimeout(() => reject(new Error("no event stream within 30 s")), 30000));
  await Promise.race([opened, limit]);
  say({ ok: true, stream: true });
  process.exit(0);
} catch (e) {
  say({ ok: false, error: String(e?.stack ?? e) });
  process.exit(1);
}
