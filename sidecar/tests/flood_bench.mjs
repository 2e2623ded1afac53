// The cost of another user's load for the owner of serve and of an HTTP
// proxy: round trips of the owner's small requests (GET /sessions with the
// token at serve, a small tools/call through the proxy), on kept
// connections and on a new connection each, quiet and while nobody floods
// that listener (build/sidecar/corvid_connection_flood, which holds many
// sockets open, so the socket tables are long) in each of three ways: a
// connect flood (connection after connection, each with one request), a
// keep-alive flood (request after request over kept connections: serve's
// /token-proof, whose answer is an HMAC, and the proxy's /mcp) and half-sent
// heads (connections that never finish their request).
//
// Usage: node flood_bench.mjs <corvid-sidecar> <corvid_connection_flood> [round trips] [options]
//   --old=PATH        also another build of corvid-sidecar (an older one)
//   --sockets=N       sockets the flood holds open (default 16000)
//   --threads=T       the flood's threads (default 16)
//   --only=serve|proxy  one listener only
//   --flood-cpus=LIST the flood pinned to these cores (taskset -c LIST), so
//                     that its own threads do not take the owner's cores
// With --old, each figure of the two builds is measured one after the other
// (this build, then the other), flood by flood. The load average and the
// core count are printed with the figures.
// Run as root (the flood needs setpriv to become nobody).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir, loadavg, cpus } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import net from "node:net";
import { setMaxListeners } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

setMaxListeners(0);

const positional = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const option = (name, fallback) => {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : fallback;
};
const [sidecar, floodTool] = positional;
const count = Number(positional[2] || 2000);
const oldSidecar = option("old", "");
const sockets = Number(option("sockets", 16000));
const threads = Number(option("threads", 16));
const only = option("only", "");
const floodCpus = option("flood-cpus", "");
if (!sidecar || !floodTool) {
  console.error("usage: node flood_bench.mjs <corvid-sidecar> <corvid_connection_flood> [round trips] [--old=PATH] [--sockets=N] [--threads=T]");
  process.exit(2);
}

const everything = new URL("./node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url).pathname;
const dir = mkdtempSync(join(tmpdir(), "corvid-flood-"));
const children = [];
const captureSecret = randomBytes(32).toString("hex");

const freePort = () =>
  new Promise((ok) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
function start(cmd, args, env = {}, stdout = "ignore") {
  const c = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["pipe", stdout, "ignore"] });
  children.push(c);
  return c;
}
async function waitPort(port) {
  for (let i = 0; i < 200; i++) {
    const up = await new Promise((ok) => {
      const s = net.connect(port, "127.0.0.1", () => (s.end(), ok(true))).on("error", () => ok(false));
    });
    if (up) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on ${port}`);
}

const closingFetch = (url, init = {}) => {
  const headers = new Headers(init.headers);
  headers.set("connection", "close");
  return fetch(url, { ...init, headers });
};
// The owner's request through the proxy: a tools/call over the SDK's client.
async function connectProxy(url, fresh) {
  const client = new Client({ name: "corvid-flood-bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), fresh ? { fetch: closingFetch } : {}));
  const call = () => client.callTool({ name: "echo", arguments: { message: "hi" } });
  for (let i = 0; i < 500; i++) await call();
  return { call, close: () => client.close() };
}
// The owner's request to serve: the sessions, as the window asks for them.
async function connectServe(port, fresh) {
  const get = fresh ? closingFetch : fetch;
  const call = async () => {
    const res = await get(`http://127.0.0.1:${port}/sessions`, { headers: { "X-Auth-Token": token } });
    if (!res.ok) throw new Error(`/sessions: ${res.status}`);
    await res.arrayBuffer();
  };
  for (let i = 0; i < 500; i++) await call();
  return { call, close: async () => {} };
}
async function measure(call) {
  const lat = [];
  for (let i = 0; i < count; i++) {
    const s = process.hrtime.bigint();
    await call();
    lat.push(Number(process.hrtime.bigint() - s) / 1e6);
  }
  lat.sort((a, b) => a - b);
  const q = (f) => lat[Math.min(lat.length - 1, Math.floor(lat.length * f))];
  return { p50: q(0.5), p99: q(0.99), max: lat[lat.length - 1] };
}

// The flood at `port`, as nobody, ready once it holds its sockets.
async function flood(port, mode, path) {
  const asNobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", floodTool, String(port),
                    String(sockets), String(threads), "3600", mode, path];
  const cmd = floodCpus ? ["taskset", "-c", floodCpus, ...asNobody] : asNobody;
  const c = start(cmd[0], cmd.slice(1), {}, "pipe");
  let out = "";
  await new Promise((ok, fail) => {
    c.stdout.on("data", (d) => {
      out += d;
      if (out.includes("flooding")) ok();
    });
    c.on("exit", () => fail(new Error(`the flood ended: ${out}`)));
  });
  // Stopping it gives how many of its requests were answered.
  return async () => {
    const done = new Promise((ok) => c.once("exit", ok));
    c.kill("SIGTERM");
    await done;
    await sleep(500);
    const rate = /\((\d+)\/s\)/.exec(out);
    return rate ? Number(rate[1]) : null;
  };
}

const token = "b".repeat(64);
const floods = [
  ["connect", { serve: "/mcp", proxy: "/mcp" }],
  ["keep-alive", { serve: "/token-proof", proxy: "/mcp" }],
  ["half heads", { serve: "/", proxy: "/" }],
];
const floodMode = { connect: "connect", "keep-alive": "keepalive", "half heads": "halfhead" };

const loads = [];
const noteLoad = () => loads.push(loadavg()[0]);

try {
  const upPort = await freePort();
  start("node", [everything, "streamableHttp"], { PORT: String(upPort) });
  await waitPort(upPort);
  const builds = [["ours", sidecar], ...(oldSidecar ? [["old", oldSidecar]] : [])];
  const listeners = [];
  for (const [name, exe] of builds) {
    const wsPort = await freePort();
    start(exe, ["serve", "--ws-port", String(wsPort), "--db", join(dir, `${name}.db`)], { CRVD_AUTH_TOKEN: token, CRVD_CAPTURE_SECRET: captureSecret });
    await waitPort(wsPort);
    const port = await freePort();
    start(exe, ["http", "--upstream", `http://127.0.0.1:${upPort}/mcp`, "--port", String(port),
                "--ws-inject", String(wsPort), "--server-name=flood-bench"], { CRVD_CAPTURE_SECRET: captureSecret });
    await waitPort(port);
    listeners.push({ name, serve: wsPort, proxy: port });
  }
  const rows = [];
  noteLoad();
  for (const target of ["serve", "proxy"].filter((t) => !only || t === only)) {
    for (const fresh of [false, true]) {
      const mode = fresh ? "new conn each" : "kept conn";
      // Each build's row, its figures taken one build after the other.
      const each = [];
      for (const l of listeners) {
        const at = l[target];
        const client = target === "serve" ? await connectServe(at, fresh) : await connectProxy(`http://127.0.0.1:${at}/mcp`, fresh);
        each.push({ l, at, client, row: { name: l.name, target, mode, flooded: [] } });
      }
      for (const e of each) e.row.quiet = await measure(e.client.call);
      for (const [kind, paths] of floods) {
        for (const e of each) {
          const stop = await flood(e.at, floodMode[kind], paths[target]);
          const m = await measure(e.client.call);
          m.rate = await stop();
          m.kind = kind;
          e.row.flooded.push(m);
        }
        noteLoad();
      }
      for (const e of each) {
        rows.push(e.row);
        await e.client.close();
      }
    }
  }
  const pinned = floodCpus ? `, the flood pinned to cores ${floodCpus}` : ", the flood not pinned";
  console.log(`${count} sequential round trips of the owner's small request (serve: GET /sessions; proxy: a tools/call); ` +
    `the floods: nobody holding ${sockets} sockets, ${threads} threads${pinned}; ${cpus().length} cores, ` +
    `load average ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)} during the run`);
  console.log("build  listener  mode            quiet p50/p99 ms   flood: p50/p99 ms (max), p50 flooded/quiet, flood's requests answered/s");
  const f = (x) => `${x.p50.toFixed(2)} / ${x.p99.toFixed(2)}`;
  const misses = [];
  for (const r of rows) {
    const each = r.flooded.map((m) => `${m.kind} ${f(m)} (${m.max.toFixed(1)}) ${(m.p50 / r.quiet.p50).toFixed(2)}× ${m.rate ?? "?"}/s`);
    console.log(`${r.name.padEnd(6)} ${r.target.padEnd(9)} ${r.mode.padEnd(15)} ${f(r.quiet).padStart(16)}   ${each.join(";  ")}`);
    if (r.name === "ours")
      for (const m of r.flooded) if (m.p50 / r.quiet.p50 > 1.5) misses.push(`${r.target} ${r.mode} ${m.kind} ${(m.p50 / r.quiet.p50).toFixed(2)}×`);
  }
  console.log(misses.length ? `within 1.5× of quiet: not met by ${misses.join(", ")}` : "within 1.5× of quiet: met by every row of this build");
} finally {
  for (const c of children) c.kill("SIGTERM");
  await sleep(300);
  rmSync(dir, { recursive: true, force: true });
}
