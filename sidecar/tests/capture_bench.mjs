// The capture benchmark: round trips of a small tools/call between the
// reference SDK's client and the everything server, direct and through the
// stdio relay and the HTTP proxy, all in one run, with a real serve taking
// the records. Usage: node capture_bench.mjs <corvid-sidecar> [round trips]
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";
import { setMaxListeners } from "node:events";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// The SDK's HTTP client adds an abort listener per request to one signal.
setMaxListeners(0);

const sidecar = process.argv[2];
const count = Number(process.argv[3] || 5000);
const everything = new URL("./node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url).pathname;
const dir = mkdtempSync(join(tmpdir(), "corvid-bench-"));
const children = [];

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

async function measure(name, transport, pidOf) {
  const client = new Client({ name: "corvid-bench", version: "1.0.0" });
  await client.connect(transport);
  const call = () => client.callTool({ name: "echo", arguments: { message: "hi" } });
  for (let i = 0; i < 200; i++) await call(); // warm-up
  const pid = pidOf && pidOf();
  const rssBefore = pid ? rssKiB(pid) : null;
  const lat = new Float64Array(count);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const s = process.hrtime.bigint();
    await call();
    lat[i] = Number(process.hrtime.bigint() - s) / 1e6;
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const rssAfter = pid ? rssKiB(pid) : null;
  await client.close();
  lat.sort();
  return { name, rps: count / secs, p50: lat[Math.floor(count * 0.5)], p99: lat[Math.floor(count * 0.99)], rssBefore, rssAfter };
}

try {
  const wsPort = await freePort();
  start(sidecar, ["serve", "--ws-port", String(wsPort), "--db", join(dir, "bench.db")], { CRVD_AUTH_TOKEN: "b".repeat(64) });
  await waitPort(wsPort);

  const rows = [];
  const stdioArgs = [everything, "stdio"];
  rows.push(await measure("stdio direct", new StdioClientTransport({ command: "node", args: stdioArgs, stderr: "ignore" })));
  const relayed = new StdioClientTransport({
    command: sidecar,
    args: ["stdio", "--cmd", `node '${everything}' stdio`, "--ws-inject", String(wsPort), "--server-name=bench"],
    stderr: "ignore",
  });
  rows.push(await measure("stdio relay", relayed, () => relayed.pid));

  const upPort = await freePort();
  start("node", [everything, "streamableHttp"], { PORT: String(upPort) });
  await waitPort(upPort);
  rows.push(await measure("http direct", new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${upPort}/mcp`))));
  const proxyPort = await freePort();
  const proxy = start(sidecar, ["http", "--upstream", `http://127.0.0.1:${upPort}/mcp`, "--port", String(proxyPort),
                                "--ws-inject", String(wsPort), "--server-name=bench"]);
  await waitPort(proxyPort);
  rows.push(await measure("http proxy", new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${proxyPort}/mcp`)), () => proxy.pid));

  console.log(`${count} round trips of a small tools/call each`);
  console.log("path           round trips/s   p50 ms   p99 ms   relay RSS KiB (before → after)");
  for (const r of rows) {
    const rss = r.rssBefore ? `${r.rssBefore} → ${r.rssAfter}` : "";
    console.log(`${r.name.padEnd(14)} ${r.rps.toFixed(0).padStart(13)} ${r.p50.toFixed(3).padStart(8)} ${r.p99.toFixed(3).padStart(8)}   ${rss}`);
  }
  const ratio = (a, b) => `throughput ${(100 * a.rps / b.rps).toFixed(1)}% of direct, p99 +${(a.p99 - b.p99).toFixed(3)} ms`;
  console.log(`stdio relay: ${ratio(rows[1], rows[0])}`);
  console.log(`http proxy:  ${ratio(rows[3], rows[2])}`);
} finally {
  for (const c of children) c.kill("SIGTERM");
  await sleep(300);
  rmSync(dir, { recursive: true, force: true });
}
