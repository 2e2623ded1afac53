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
// Run as root (the flood needs setpriv to become nobody).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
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
  const c = start("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", "--", floodTool, String(port),
                              String(sockets), String(threads), "3600", mode, path], {}, "pipe");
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

try {
  const upPort = await freePort();
  start("node", [everything, "streamableHttp"], { PORT: String(upPort) });
  await waitPort(upPort);
  const builds = [["ours", sidecar], ...(oldSidecar ? [["old", oldSidecar]] : [])];
  const rows = [];
  for (const [name, exe] of builds) {
    const wsPort = await freePort();
    start(exe, ["serve", "--ws-port", String(wsPort), "--db", join(dir, `${name}.db`)], { CRVD_AUTH_TOKEN: token, CRVD_CAPTURE_SECRET: captureSecret });
    await waitPort(wsPort);
    const port = await freePort();
    start(exe, ["http", "--upstream", `http://127.0.0.1:${upPort}/mcp`, "--port", String(port),
                "--ws-inject", String(wsPort), "--server-name=flood-bench"], { CRVD_CAPTURE_SECRET: captureSecret });
    await waitPort(port);
    const targets = [
      ["serve", wsPort, (fresh) => connectServe(wsPort, fresh)],
      ["proxy", port, (fresh) => connectProxy(`http://127.0.0.1:${port}/mcp`, fresh)],
    ].filter(([t]) => !only || t === only);
    for (const [target, at, connect] of targets) {
      for (const fresh of [false, true]) {
        const { call, close } = await connect(fresh);
        const mode = fresh ? "new conn each" : "kept conn";
        const quiet = await measure(call);
        const flooded = [];
        for (const [kind, paths] of floods) {
          const stop = await flood(at, floodMode[kind], paths[target]);
          const m = await measure(call);
          m.rate = await stop();
          m.kind = kind;
          flooded.push(m);
        }
        rows.push({ name, target, mode, quiet, flooded });
        await close();
      }
    }
  }
  console.log(`${count} sequential round trips of the owner's small request (serve: GET /sessions; proxy: a tools/call); ` +
    `the floods: nobody holding ${sockets} sockets, ${threads} threads`);
  console.log("build  listener  mode            quiet p50/p99 ms   flood: p50/p99 ms (max), p50 flooded/quiet, flood's requests answered/s");
  const f = (x) => `${x.p50.toFixed(2)} / ${x.p99.toFixed(2)}`;
  for (const r of rows) {
    const each = r.flooded.map((m) => `${m.kind} ${f(m)} (${m.max.toFixed(1)}) ${(m.p50 / r.quiet.p50).toFixed(2)}× ${m.rate ?? "?"}/s`);
    console.log(`${r.name.padEnd(6)} ${r.target.padEnd(9)} ${r.mode.padEnd(15)} ${f(r.quiet).padStart(16)}   ${each.join(";  ")}`);
  }
} finally {
  for (const c of children) c.kill("SIGTERM");
  await sleep(300);
  rmSync(dir, { recursive: true, force: true });
}
