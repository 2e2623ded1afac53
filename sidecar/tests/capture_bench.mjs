// The capture benchmark: round trips of a small tools/call between the
// reference SDK's client and the everything server, direct and through the
// stdio relay and the HTTP proxy, all in one run, with a real serve taking
// the records.
//
// Usage: node capture_bench.mjs <corvid-sidecar> [round trips] [options]
//   --paths=stdio,http   which transports to measure (default both)
//   --inflight=K         requests in flight in the concurrent mode (default 16)
//   --blocks=B           direct and relayed take turns in B blocks (default 6)
//   --memory=M           also the memory run: M messages through each relay
//   --floor=PATH         also a reference row: the bare relay at PATH
//                        (build/sidecar/corvid_bare_relay), which only copies
//                        bytes, measured in the same turns as direct and ours
//   --forwarder=PATH     also the HTTP reference row: the bare forwarder at PATH
//                        (build/sidecar/corvid_bare_forwarder), which only
//                        copies bytes between a client connection and its own
//                        upstream connection
//   --old=PATH           also another build of corvid-sidecar (an older one),
//                        whose relay and proxy post to a serve of their own and
//                        take their turns in the same blocks as ours
//
// The modes, all reported:
// - sequential: one request in flight, so round trips/s is 1 / latency. The
//   latency targets (added p99) are read from this mode;
// - concurrent: K requests in flight through one client (one session), which
//   shows how many round trips each path can carry;
// - new connection each (HTTP only): sequential, each request on a
//   connection of its own, as a client that drops idle connections (Node's
//   fetch does after a few seconds) makes them: what the proxy does once
//   per connection is paid on every request.
// Direct and relayed take turns, block by block, so a change in the load of
// the machine falls on both alike.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import net from "node:net";
import { setMaxListeners } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// The SDK's HTTP client adds an abort listener per request to one signal.
setMaxListeners(0);

const positional = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const option = (name, fallback) => {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : fallback;
};
const sidecar = positional[0];
const count = Number(positional[1] || 5000);
const paths = option("paths", "stdio,http").split(",");
const inflight = Number(option("inflight", 16));
const blocks = Number(option("blocks", 6));
const memoryMessages = Number(option("memory", 0));
const floor = option("floor", "");
const forwarder = option("forwarder", "");
const oldSidecar = option("old", "");
if (!sidecar) {
  console.error("usage: node capture_bench.mjs <corvid-sidecar> [round trips] [--paths=stdio,http] [--inflight=K] [--blocks=B] [--memory=M] [--floor=PATH] [--forwarder=PATH] [--old=PATH]");
  process.exit(2);
}

const everything = new URL("./node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url).pathname;
const dir = mkdtempSync(join(tmpdir(), "corvid-bench-"));
const db = join(dir, "bench.db");
const oldDb = join(dir, "bench-old.db");
const children = [];
// As the app runs them: serve and the HTTP intercepts share this run's
// capture secret (the proxy proves serve with it, once per connection, and
// sends what replays need); the stdio relay, started by the client, has none.
const captureSecret = randomBytes(32).toString("hex");

const freePort = () =>
  new Promise((ok) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
function start(cmd, args, env = {}) {
  const c = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["pipe", "ignore", "ignore"] });
  children.push(c);
  return c;
}
async function waitPort(port) {
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((ok) => {
      const s = net.connect(port, "127.0.0.1", () => (s.end(), ok(true))).on("error", () => ok(false));
    });
    if (up) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on ${port}`);
}
// The records serve has stored for one server name (null without sqlite3).
function storedFor(serverName, file = db) {
  try {
    const out = execFileSync("sqlite3", [file, `select count(*) from traces where server_name='${serverName}'`], { encoding: "utf8" });
    return Number(out.trim());
  } catch {
    return null;
  }
}

// fetch, each request on a new connection (which it closes after the answer).
const closingFetch = (url, init = {}) => {
  const headers = new Headers(init.headers);
  headers.set("connection", "close");
  return fetch(url, { ...init, headers });
};

// A client of the HTTP server at `url` on kept connections, and one that
// opens a connection per request.
async function connectHttp(url) {
  const kept = await connect(new StreamableHTTPClientTransport(new URL(url)));
  const fresh = await connect(new StreamableHTTPClientTransport(new URL(url), { fetch: closingFetch }));
  return { ...kept, fresh };
}

async function connect(transport) {
  const client = new Client({ name: "corvid-bench", version: "1.0.0" });
  await client.connect(transport);
  const call = () => client.callTool({ name: "echo", arguments: { message: "hi" } });
  for (let i = 0; i < 1000; i++) await call(); // warm-up: both servers and the client code run compiled
  await Promise.all(Array.from({ length: inflight }, async () => {
    for (let i = 0; i < 20; i++) await call();
  }));
  return { client, call };
}

// `n` round trips with `k` in flight; the latencies go into `lat`.
async function run(call, n, k, lat) {
  let next = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: k }, async () => {
    while (next < n) {
      next++;
      const s = process.hrtime.bigint();
      await call();
      lat.push(Number(process.hrtime.bigint() - s) / 1e6);
    }
  }));
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const quantile = (lat, q) => lat[Math.min(lat.length - 1, Math.floor(lat.length * q))];
function summary(name, mode, lat, secs) {
  lat.sort((a, b) => a - b);
  return { name, mode, rps: lat.length / secs, p50: quantile(lat, 0.5), p99: quantile(lat, 0.99) };
}

// Direct and relayed (and the reference, when there is one), in turns, in
// one mode.
async function compare(group, mode, k) {
  const lat = group.map(() => []);
  const secs = group.map(() => 0);
  const per = Math.ceil(count / blocks);
  for (let b = 0; b < blocks; b++) {
    // Who goes first changes from block to block too.
    const order = group.map((_, i) => (i + b) % group.length);
    for (const i of order) secs[i] += await run(group[i].call, per, k, lat[i]);
  }
  return group.map((p, i) => summary(p.name, mode, lat[i], secs[i]));
}

// The memory run: `messages` JSON-RPC messages (two per round trip) through
// the relay, with its and serve's resident memory along the way.
async function memoryRun(name, path, relayPid, servePid, serverName) {
  const trips = Math.ceil(memoryMessages / 2);
  const steps = 10;
  const before = { relay: rssKiB(relayPid), serve: rssKiB(servePid) };
  const samples = [];
  const storedBefore = storedFor(serverName);
  const t0 = process.hrtime.bigint();
  for (let s = 0; s < steps; s++) {
    await run(path.call, Math.ceil(trips / steps), inflight, []);
    samples.push(rssKiB(relayPid));
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  await sleep(1500); // serve writes what is still queued
  const after = { relay: rssKiB(relayPid), serve: rssKiB(servePid) };
  const storedAfter = storedFor(serverName);
  return { name, trips, secs, before, after, samples, stored: storedAfter === null ? null : storedAfter - storedBefore };
}

try {
  const wsPort = await freePort();
  const serve = start(sidecar, ["serve", "--ws-port", String(wsPort), "--db", db], { CRVD_AUTH_TOKEN: "b".repeat(64), CRVD_CAPTURE_SECRET: captureSecret });
  await waitPort(wsPort);
  let oldWsPort = 0;
  if (oldSidecar) {
    oldWsPort = await freePort();
    start(oldSidecar, ["serve", "--ws-port", String(oldWsPort), "--db", oldDb], { CRVD_AUTH_TOKEN: "b".repeat(64), CRVD_CAPTURE_SECRET: captureSecret });
    await waitPort(oldWsPort);
  }

  const sections = [];
  if (paths.includes("stdio")) {
    const direct = await connect(new StdioClientTransport({ command: "node", args: [everything, "stdio"], stderr: "ignore" }));
    const relayed = new StdioClientTransport({
      command: sidecar,
      args: ["stdio", "--cmd", `node '${everything}' stdio`, "--ws-inject", String(wsPort), "--server-name=bench-stdio"],
      stderr: "ignore",
    });
    const relay = await connect(relayed);
    const section = { kind: "stdio", direct: { name: "stdio direct", ...direct }, relay: { name: "stdio relay", ...relay },
                      pid: relayed.pid, serverName: "bench-stdio" };
    if (oldSidecar) {
      const old = await connect(new StdioClientTransport({
        command: oldSidecar,
        args: ["stdio", "--cmd", `node '${everything}' stdio`, "--ws-inject", String(oldWsPort), "--server-name=bench-stdio"],
        stderr: "ignore",
      }));
      section.old = { name: "stdio relay old", ...old };
    }
    if (floor) {
      const bare = await connect(new StdioClientTransport({ command: floor, args: ["node", everything, "stdio"], stderr: "ignore" }));
      section.reference = { name: "bare (ref.)", ...bare, of: "the bare relay", label: "bare relay (reference, not ours)" };
    }
    sections.push(section);
  }
  if (paths.includes("http")) {
    const upPort = await freePort();
    start("node", [everything, "streamableHttp"], { PORT: String(upPort) });
    await waitPort(upPort);
    const direct = await connectHttp(`http://127.0.0.1:${upPort}/mcp`);
    const proxyPort = await freePort();
    const proxy = start(sidecar, ["http", "--upstream", `http://127.0.0.1:${upPort}/mcp`, "--port", String(proxyPort),
                                  "--ws-inject", String(wsPort), "--server-name=bench-http"], { CRVD_CAPTURE_SECRET: captureSecret });
    await waitPort(proxyPort);
    const relay = await connectHttp(`http://127.0.0.1:${proxyPort}/mcp`);
    const section = { kind: "http", direct: { name: "http direct", ...direct }, relay: { name: "http proxy", ...relay },
                      pid: proxy.pid, serverName: "bench-http" };
    if (oldSidecar) {
      const oldPort = await freePort();
      start(oldSidecar, ["http", "--upstream", `http://127.0.0.1:${upPort}/mcp`, "--port", String(oldPort),
                         "--ws-inject", String(oldWsPort), "--server-name=bench-http"], { CRVD_CAPTURE_SECRET: captureSecret });
      await waitPort(oldPort);
      const old = await connectHttp(`http://127.0.0.1:${oldPort}/mcp`);
      section.old = { name: "http proxy old", ...old };
    }
    if (forwarder) {
      const fwdPort = await freePort();
      start(forwarder, [String(fwdPort), String(upPort)]);
      await waitPort(fwdPort);
      const bare = await connectHttp(`http://127.0.0.1:${fwdPort}/mcp`);
      section.reference = { name: "bare fwd (ref.)", ...bare, of: "the bare forwarder", label: "bare forwarder (reference, not ours)" };
    }
    sections.push(section);
  }

  const rows = [];
  const ratios = [];
  for (const s of sections) {
    const rssBefore = rssKiB(s.pid);
    const modes = [["sequential", 1], [`${inflight} in flight`, inflight]];
    if (s.kind === "http") modes.push(["new conn each", 1, true]);
    for (const [mode, k, fresh] of modes) {
      const paths = [s.direct, s.relay, ...(s.old ? [s.old] : []), ...(s.reference ? [s.reference] : [])];
      const group = fresh ? paths.map((p) => ({ name: p.name, call: p.fresh.call })) : paths;
      const [d, r, ...rest] = await compare(group, mode, k);
      const o = s.old ? rest.shift() : null;
      const f = s.reference ? rest.shift() : null;
      rows.push(d, r);
      if (o) rows.push(o);
      if (f) rows.push(f);
      const against = (x) => ({
        mode, share: x.rps / d.rps, p50: x.p50 - d.p50, p99: x.p99 - d.p99, p50x: x.p50 / d.p50,
        ofFloor: f && x.rps / f.rps, p50ofFloor: f && x.p50 / f.p50, floorName: s.reference?.of,
      });
      ratios.push({ name: s.relay.name, ...against(r), ofOld: o && r.rps / o.rps, p50ofOld: o && r.p50 / o.p50 });
      if (o) ratios.push({ name: `${s.relay.name}, old build`, ...against(o) });
      if (f) ratios.push({ name: s.reference.label, ...against(f), ofFloor: null });
    }
    s.rss = [rssBefore, rssKiB(s.pid)];
  }

  console.log(`${count} round trips of a small tools/call per path and mode (${blocks} blocks, direct and relayed in turns)`);
  console.log("path             mode          round trips/s   p50 ms   p99 ms");
  for (const r of rows) {
    console.log(`${r.name.padEnd(16)} ${r.mode.padEnd(13)} ${r.rps.toFixed(0).padStart(13)} ${r.p50.toFixed(3).padStart(8)} ${r.p99.toFixed(3).padStart(8)}`);
  }
  const signed = (v) => `${v >= 0 ? "+" : ""}${v.toFixed(3)}`;
  for (const q of ratios) {
    const ofFloor = q.ofFloor ? `, ${(100 * q.ofFloor).toFixed(1)}% of ${q.floorName}` : "";
    const ofOld = q.ofOld ? `, ${(100 * q.ofOld).toFixed(1)}% of the old build's` : "";
    const p50s = [`${q.p50x.toFixed(3)}× direct`, ...(q.ofFloor ? [`${q.p50ofFloor.toFixed(3)}× ${q.floorName}'s`] : []),
                  ...(q.ofOld ? [`${q.p50ofOld.toFixed(3)}× the old build's`] : [])].join(", ");
    console.log(`${q.name} (${q.mode}): throughput ${(100 * q.share).toFixed(1)}% of direct${ofFloor}${ofOld}, p50 ${signed(q.p50)} ms (${p50s}), p99 ${signed(q.p99)} ms`);
  }
  for (const s of sections) console.log(`${s.relay.name} RSS: ${s.rss[0]} → ${s.rss[1]} KiB`);

  if (memoryMessages > 0) {
    for (const s of sections) {
      const m = await memoryRun(s.relay.name, s.relay, s.pid, serve.pid, s.serverName);
      console.log(`memory run, ${s.relay.name}: ${m.trips * 2} messages (${m.trips} round trips, ${inflight} in flight) in ${m.secs.toFixed(1)} s`);
      console.log(`  relay RSS ${m.before.relay} → ${m.after.relay} KiB (after each tenth: ${m.samples.join(" ")})`);
      console.log(`  serve RSS ${m.before.serve} → ${m.after.serve} KiB; records serve stored: ${m.stored ?? "unknown (no sqlite3)"}`);
    }
  }
  for (const s of sections) {
    for (const p of [s.direct, s.relay, s.reference, s.old]) {
      if (!p) continue;
      await p.client.close();
      if (p.fresh) await p.fresh.client.close();
    }
  }
} finally {
  for (const c of children) c.kill("SIGTERM");
  await sleep(300);
  rmSync(dir, { recursive: true, force: true });
}
