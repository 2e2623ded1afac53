// The cost of another user's load on the HTTP proxy for its own user: round
// trips of a small tools/call through the proxy (on kept connections, and on
// a new connection each), quiet, while another user floods a second proxy of
// the same build (which loads the machine as much, but not our proxy's
// thread), and while that user floods the proxy itself. The flood
// (build/sidecar/corvid_connection_flood) runs as nobody, holds many sockets
// open (long socket tables) and opens connection after connection from many
// threads; the proxy refuses each one's request.
//
// Usage: node flood_bench.mjs <corvid-sidecar> <corvid_connection_flood> [round trips] [options]
//   --old=PATH        also another build of corvid-sidecar (an older one)
//   --sockets=N       sockets the flood holds open (default 16000)
//   --threads=T       the flood's threads (default 16)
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
async function connect(url, fresh) {
  const client = new Client({ name: "corvid-flood-bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), fresh ? { fetch: closingFetch } : {}));
  const call = () => client.callTool({ name: "echo", arguments: { message: "hi" } });
  for (let i = 0; i < 500; i++) await call();
  return { client, call };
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
async function flood(port) {
  const c = start("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", "--", floodTool, String(port),
                              String(sockets), String(threads), "3600"], {}, "pipe");
  let out = "";
  await new Promise((ok, fail) => {
    c.stdout.on("data", (d) => {
      out += d;
      if (out.includes("flooding")) ok();
    });
    c.on("exit", () => fail(new Error(`the flood ended: ${out}`)));
  });
  // Stopping it gives how many of its connections were answered.
  return async () => {
    const done = new Promise((ok) => c.once("exit", ok));
    c.kill("SIGTERM");
    await done;
    await sleep(500);
    const rate = /\((\d+)\/s\)/.exec(out);
    return rate ? Number(rate[1]) : null;
  };
}

try {
  const wsPort = await freePort();
  start(sidecar, ["serve", "--ws-port", String(wsPort), "--db", join(dir, "bench.db")], { CRVD_AUTH_TOKEN: "b".repeat(64), CRVD_CAPTURE_SECRET: captureSecret });
  await waitPort(wsPort);
  const upPort = await freePort();
  start("node", [everything, "streamableHttp"], { PORT: String(upPort) });
  await waitPort(upPort);
  const builds = [["ours", sidecar], ...(oldSidecar ? [["old", oldSidecar]] : [])];
  const rows = [];
  const proxy = async (exe) => {
    const port = await freePort();
    start(exe, ["http", "--upstream", `http://127.0.0.1:${upPort}/mcp`, "--port", String(port),
                "--ws-inject", String(wsPort), "--server-name=flood-bench"], { CRVD_CAPTURE_SECRET: captureSecret });
    await waitPort(port);
    return port;
  };
  for (const [name, exe] of builds) {
    const port = await proxy(exe);
    const otherPort = await proxy(exe);
    const url = `http://127.0.0.1:${port}/mcp`;
    for (const fresh of [false, true]) {
      const { client, call } = await connect(url, fresh);
      const mode = fresh ? "new conn each" : "kept conn";
      const quiet = await measure(call);
      let stop = await flood(otherPort);
      const elsewhere = await measure(call);
      elsewhere.rate = await stop();
      stop = await flood(port);
      const flooded = await measure(call);
      flooded.rate = await stop();
      rows.push({ name, mode, quiet, elsewhere, flooded });
      await client.close();
    }
  }
  console.log(`${count} sequential round trips of a small tools/call through the proxy; the flood: nobody holding ${sockets} sockets, ${threads} threads`);
  console.log("build  mode            quiet p50/p99 ms   flood at another p50/p99   flood at the proxy p50/p99 (max)   p50 flooded/quiet   flood answered/s at another, at the proxy");
  const f = (x) => `${x.p50.toFixed(2)} / ${x.p99.toFixed(2)}`;
  for (const r of rows) {
    console.log(`${r.name.padEnd(6)} ${r.mode.padEnd(15)} ${f(r.quiet).padStart(16)}   ${f(r.elsewhere).padStart(23)}   ${(f(r.flooded) + ` (${r.flooded.max.toFixed(1)})`).padStart(32)}   ${(r.flooded.p50 / r.quiet.p50).toFixed(2).padStart(16)}×   ${r.elsewhere.rate}, ${r.flooded.rate}`);
  }
} finally {
  for (const c of children) c.kill("SIGTERM");
  await sleep(300);
  rmSync(dir, { recursive: true, force: true });
}
