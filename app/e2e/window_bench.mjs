// Benchmark of the real window (not a test): the page benchmark's figures
// measured in Corvid's own WebKitGTK window, driven through the automation
// switch, and the start beside Debian's MiniBrowser loading the same built page.
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
//     node app/e2e/window_bench.mjs build/bin/corvid dist [rounds]
// Prints, per round: Corvid's launch to navigation start and to first
// contentful paint, MiniBrowser's launch to first contentful paint; then,
// once: the live ingest of 100,000 records through the real serve's
// /inject-batch (the page keeps a bounded part of them), the web process's
// resident memory at 100,000 records, and
// the frame gaps at 2,000 records/s with the list scrolled to its middle,
// then again with "Errors only" on.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parentOf, processesOf, programsOf } from "./webdriver.mjs";

// Run as a program, or imported for its measures (the whole program's benchmark).
const main = process.argv[1] !== undefined && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url);
const [binary, pageDir, roundsArg = "5"] = main ? process.argv.slice(2) : [];
if (main && (!binary || !pageDir)) {
  console.error("usage: window_bench.mjs <corvid binary> <built page folder> [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsArg);
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () =>
  new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// Process start times, as epoch milliseconds, from /proc (10 ms steps).
const TICKS = 100;
function bootEpochMs() {
  const up = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return Date.now() - up * 1000;
}
export function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return bootEpochMs() + (Number(fields[19]) / TICKS) * 1000;
}
const pids = () => readdirSync("/proc").filter((d) => /^\d+$/.test(d));
/** CPU time (user + system) the process has used, in ms. */
const cpuMs = (pid) => {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return ((Number(fields[11]) + Number(fields[12])) / TICKS) * 1000;
};
/** CPU time per thread name of a process, in ms. */
function threadCpuMs(pid) {
  const out = new Map();
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      out.set(name, (out.get(name) ?? 0) + ((Number(fields[11]) + Number(fields[12])) / TICKS) * 1000);
    } catch {}
  }
  return out;
}
/** The threads that used the most CPU between two `threadCpuMs` readings. */
function busiestThreads(before, after, n = 6) {
  return [...after]
    .map(([name, ms]) => [name, ms - (before.get(name) ?? 0)])
    .filter(([, ms]) => ms > 0)
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([name, ms]) => `${name} ${ms.toFixed(0)}`)
    .join(", ");
}
/** Resident memory with what it is made of: the process's own (anonymous) pages, the shared libraries' pages, and PSS. */
function memoryOf(pid) {
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
  const mb = (k) => (k / 1024).toFixed(0) + " MB";
  return `${mb(kb("Rss"))} (its own pages ${mb(kb("Anonymous"))}, shared library pages ${mb(kb("Shared_Clean"))}; PSS ${mb(kb("Pss"))})`;
}
/** The web processes under `pid` (WebKit's, named WebKitWebProcess). */
function webProcessesUnder(pid) {
  return pids().filter((d) => {
    try {
      if (!readFileSync(`/proc/${d}/cmdline`, "utf8").includes("WebKitWebProcess")) return false;
      for (let p = d; p && p !== "0" && p !== "1"; p = parentOf(p)) if (p === pid) return true;
    } catch {}
    return false;
  });
}

// A WebDriver session on WebKitWebDriver.
async function driverSession(env, capabilities) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  driver.stderr.on("data", (c) => (stderr += c));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(base + "/status");
      break;
    } catch {
      await sleep(50);
    }
  }
  const wd = async (method, path, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}\n${stderr}`);
    return json.value;
  };
  const id = (await wd("POST", "/session", { capabilities: { alwaysMatch: capabilities } })).sessionId;
  const inPage = async (body) => {
    const r = await wd("POST", `/session/${id}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        (async () => { ${body} })().then((v) => done({ value: v }), (e) => done({ error: String(e) }));`,
      args: [],
    });
    if (r.error) throw new Error(r.error);
    return r.value;
  };
  return {
    inPage,
    async close() {
      await wd("DELETE", `/session/${id}`).catch(() => {});
      driver.kill();
    },
  };
}

// The page's own timing: navigation start and first contentful paint, as epoch ms.
export const PAINT = `
  const fcp = () => performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
  for (let i = 0; i < 200 && !fcp(); i++) await new Promise((r) => setTimeout(r, 25));
  return { origin: performance.timeOrigin, fcp: fcp() ? performance.timeOrigin + fcp().startTime : null };`;

function corvidEnv() {
  const appdata = mkdtempSync(join(tmpdir(), "corvid-bench-"));
  const home = join(appdata, "home");
  mkdirSync(home);
  mkdirSync(join(appdata, "dev.corvid.app"), { recursive: true, mode: 0o700 });
  return { appdata, env: { CORVID_AUTOMATION: "1", APPDATA: appdata, HOME: home, XDG_CONFIG_HOME: join(home, ".config") } };
}

async function openCorvid() {
  const { appdata, env } = corvidEnv();
  writeFileSync(join(appdata, "dev.corvid.app", "config.json"), JSON.stringify({ ws_port: await freePort(), theme: "dark", auto_replay: false }), {
    mode: 0o600,
  });
  const s = await driverSession(env, { browserName: "Corvid", "webkitgtk:browserOptions": { binary, args: [] } });
  const [pid] = programsOf(realpathSync(binary));
  return {
    ...s,
    pid,
    launched: startedAt(pid),
    async close() {
      await s.close();
      for (let i = 0; i < 50 && processesOf(realpathSync(binary)).length; i++) await sleep(100);
      rmSync(appdata, { recursive: true, force: true });
    },
  };
}

// The built page for MiniBrowser, over plain HTTP, with a last script that
// reports the same timing back.
async function servePageWithReport() {
  const reports = [];
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
  const report = `(async () => { ${PAINT.replace(/return /, "const r = ")}
    await fetch("/__report", { method: "POST", body: JSON.stringify(r) }); })();`;
  const server = createServer((req, res) => {
    if (req.url === "/__report") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        reports.push(JSON.parse(body));
        res.end();
      });
      return;
    }
    if (req.url === "/__report.js") return res.writeHead(200, { "content-type": "text/javascript" }).end(report);
    const path = req.url === "/" ? "/index.html" : req.url.split("?")[0];
    try {
      let body = readFileSync(join(pageDir, path));
      if (path === "/index.html") body = Buffer.from(body.toString().replace("</body>", '<script src="/__report.js"></script></body>'));
      res.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, reports, close: () => server.close() };
}

async function miniBrowserStart(site) {
  const before = site.reports.length;
  const home = mkdtempSync(join(tmpdir(), "minibrowser-bench-"));
  const child = spawn(MINIBROWSER, [site.url], { env: { ...process.env, HOME: home }, stdio: "ignore" });
  const launched = startedAt(child.pid);
  for (let i = 0; i < 200 && site.reports.length === before; i++) await sleep(25);
  child.kill();
  await new Promise((r) => child.once("exit", r));
  rmSync(home, { recursive: true, force: true });
  const r = site.reports[before];
  return r ? { nav: r.origin - launched, fcp: r.fcp - launched } : null;
}

const range = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `${s[0].toFixed(0)}–${s.at(-1).toFixed(0)} ms (median ${s[Math.floor(s.length / 2)].toFixed(0)})`;
};

// The page benchmark's records: a request and its answer share a session, so
// pairs are answered in place as they come; every eighth call fails, so that
// "Errors only" keeps a list to scroll.
const failed = (i) => i % 2 === 1 && (i >> 1) % 8 === 3;
const METHODS = ["tools/call", "tools/list", "resources/read", "prompts/get"];
const rec = (i) => ({
  session_id: "bench-" + ((i >> 1) % 7), ts: 1_700_000_000 + i / 1000, direction: i % 2 ? "server->client" : "client->server",
  transport: "stdio", method: i % 2 ? null : METHODS[(i >> 1) % 4], msg_id: String(i >> 1),
  params_json: i % 2 ? null : '{"name":"t","arguments":{}}',
  result_json: i % 2 && !failed(i) ? '{"content":[]}' : null,
  error_json: failed(i) ? '{"code":-32603,"message":"Internal error ' + ((i >> 4) % 3) + '"}' : null,
});

async function inject(port, token, traces) {
  const res = await fetch(`http://127.0.0.1:${port}/inject-batch`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Auth-Token": token },
    body: JSON.stringify({ traces }),
  });
  if (!res.ok) throw new Error(`/inject-batch: ${res.status} ${await res.text()}`);
}

/** The gaps between animation frames over `ms`, sorted. */
async function frameGaps(w, ms) {
  const gaps = await w.inPage(`const out = []; let last = performance.now(); const end = last + ${ms};
    await new Promise((done) => { const tick = (t) => { out.push(t - last); last = t; t < end ? requestAnimationFrame(tick) : done(); }; requestAnimationFrame(tick); });
    return out.slice(1);`);
  return gaps.sort((a, b) => a - b);
}
const gaps = (f) => {
  const q = (p) => f[Math.min(f.length - 1, Math.floor(p * f.length))].toFixed(1);
  return `${f.length} frames, p50 ${q(0.5)} ms, p99 ${q(0.99)} ms, worst ${f.at(-1).toFixed(1)} ms, ${f.filter((x) => x > 50).length} over 50 ms`;
};

async function feedFigures() {
  const N = 100_000;
  const w = await openCorvid();
  try {
    // The page connects once the back end has started serve.
    let auth;
    for (let i = 0; i < 100; i++) {
      auth = await w.inPage(`try { return await window.__CORVID__.invoke("get_sidecar_auth", {}); } catch (e) { return null; }`);
      const live = await w.inPage(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`);
      if (auth?.token && /Live: \d+ traces/.test(live)) break;
      await sleep(100);
    }
    const idleWeb = webProcessesUnder(w.pid).map(memoryOf);
    const idle = await frameGaps(w, 2000);
    const t0 = Date.now();
    for (let i = 0; i < N; i += 1000) await inject(auth.port, auth.token, Array.from({ length: 1000 }, (_, k) => rec(i + k)));
    const sent = Date.now() - t0;
    // The page keeps a bounded part of them: what it shows and what it let go of add up to N.
    await w.inPage(`const held = () => Number(/Live: (\\d+)/.exec(document.querySelector('[data-testid="connection-status"]').innerText)?.[1] ?? 0) +
        Number(document.querySelector("[data-testid=dropped-note]")?.getAttribute("data-dropped") ?? 0);
      for (let i = 0; i < 1200 && held() < ${N}; i++) await new Promise((r) => setTimeout(r, 50));`);
    const ingest = Date.now() - t0;
    await sleep(1000);
    const web = webProcessesUnder(w.pid).map(memoryOf);
    const list = `document.querySelector('[data-testid="timeline-list"]')`;
    await w.inPage(`${list}.scrollTo({ top: ${list}.scrollHeight / 2 }); await new Promise((r) => setTimeout(r, 300));`);
    const still = await frameGaps(w, 2000);
    // 100 records every 50 ms for 5 s, with the frame gaps taken meanwhile.
    let n = N;
    const at2000 = async () => {
      await w.inPage(`${list}.scrollTo({ top: ${list}.scrollHeight / 2 }); await new Promise((r) => setTimeout(r, 300));
        window.__frames = [];
        let last = performance.now();
        window.__stop = false;
        const tick = (t) => { if (window.__stop) return; window.__frames.push(t - last); last = t; requestAnimationFrame(tick); };
        requestAnimationFrame(tick);`);
      const topBefore = await w.inPage(`return ${list}.scrollTop;`);
      const webPids = webProcessesUnder(w.pid);
      const cpu0 = webPids.map(cpuMs);
      const threads0 = webPids.map(threadCpuMs);
      const f0 = Date.now();
      for (let k = 0; k < 100; k++) {
        const batch = Array.from({ length: 100 }, () => rec(n++));
        await inject(auth.port, auth.token, batch);
        const due = f0 + (k + 1) * 50 - Date.now();
        if (due > 0) await sleep(due);
      }
      const frames = (await w.inPage(`window.__stop = true; return window.__frames.slice(1);`)).sort((a, b) => a - b);
      const cpu = webPids.map((p, k) => cpuMs(p) - cpu0[k]);
      const threads = webPids.map((p, k) => busiestThreads(threads0[k], threadCpuMs(p)));
      const topAfter = await w.inPage(`return ${list}.scrollTop;`);
      return `${gaps(frames)}; scroll ${topBefore} -> ${topAfter}; web process CPU ${cpu.map((c) => c.toFixed(0) + " ms").join(", ")} in ${Date.now() - f0} ms ` +
        `(busiest threads, ms: ${threads.join("; ")})`;
    };
    const plain = await at2000();
    const webAfter = webProcessesUnder(w.pid).map(memoryOf);
    await w.inPage(`[...document.querySelectorAll('[data-testid="sidebar"] label')].find((l) => l.textContent.trim() === "Errors only").querySelector("input").click();
      for (let i = 0; i < 100 && !document.querySelector('[data-testid="error-summary"]'); i++) await new Promise((r) => setTimeout(r, 50));`);
    const errorsOnly = await at2000();
    console.log(
      `idle, before any record: web process ${idleWeb.join(", ")}; frame gaps ${gaps(idle)}\n` +
      `live ingest of ${N} records through serve's /inject-batch (1,000 a post): ${ingest} ms (posts done at ${sent} ms)\n` +
        `web process resident memory at ${N} records: ${web.join(", ")}\n` +
        `at ${N} records, list scrolled, nothing coming in: ${gaps(still)}\n` +
      `2,000 records/s for 5 s, list scrolled: ${plain}\n` +
      `  web process resident memory after it: ${webAfter.join(", ")}\n` +
      `the same with "Errors only" on: ${errorsOnly}`,
    );
  } finally {
    await w.close();
  }
}

if (main) {
  if (process.env.BENCH_COMMANDS_ONLY === "1") await commandFigures();
  else await startFigures();
}

// The commands the window forwards to serve, through the real bridge: each
// one's time from invoke to its answer in the page, `BENCH_CALLS` times in
// a row (default 300) after 50 to warm up; then the first call after serve
// is restarted (a new spawn, a new token).
async function commandFigures() {
  const calls = Number(process.env.BENCH_CALLS || 300);
  const w = await openCorvid();
  try {
    const proven = async (not) => {
      for (let i = 0; i < 300; i++) {
        const auth = await w.inPage(`try { return await window.__CORVID__.invoke("get_sidecar_auth", {}); } catch (e) { return null; }`);
        if (auth?.token && auth.token !== not) return auth;
        await sleep(100);
      }
      throw new Error("serve never proved itself");
    };
    const auth = await proven();
    await inject(auth.port, auth.token, Array.from({ length: 200 }, (_, k) => rec(k)));
    const commands = [
      ["list_db_sessions", {}],
      ["session_results", { sessionId: "bench-1" }],
      ["replay_trace", { traceId: 1 }],
    ];
    const timed = (name, args, n) => w.inPage(`const out = [];
      for (let i = 0; i < ${n}; i++) {
        const t = performance.now();
        try { await window.__CORVID__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)}); } catch (e) {}
        out.push(performance.now() - t);
      }
      return out;`);
    const q = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];
    for (const [name, args] of commands) {
      await timed(name, args, 50);
      const t = await timed(name, args, calls);
      const mean = t.reduce((a, b) => a + b, 0) / t.length;
      console.log(`${name}: ${calls} calls, p50 ${q(t, 0.5).toFixed(3)} ms, mean ${mean.toFixed(3)} ms, p90 ${q(t, 0.9).toFixed(3)} ms`);
    }
    // serve restarted: the supervisor spawns a new one with a token of its own.
    const firsts = [];
    for (let round = 0; round < 3; round++) {
      const before = await proven();
      const serves = pids().filter((d) => {
        try {
          return readFileSync(`/proc/${d}/cmdline`, "utf8").split("\0").includes("serve") && parentOf(d) === w.pid;
        } catch {
          return false;
        }
      });
      for (const d of serves) process.kill(Number(d), "SIGKILL");
      await proven(before.token);
      const [first] = await timed("list_db_sessions", {}, 1);
      firsts.push(first);
    }
    console.log(`list_db_sessions, first call once serve was restarted and proved itself: ${firsts.map((x) => x.toFixed(2) + " ms").join(", ")}`);
  } finally {
    await w.close();
  }
}

async function startFigures() {
const site = await servePageWithReport();
try {
  const corvid = { nav: [], fcp: [] };
  const mini = { nav: [], fcp: [] };
  for (let round = 0; round < ROUNDS; round++) {
    const w = await openCorvid();
    const t = await w.inPage(PAINT);
    await w.close();
    corvid.nav.push(t.origin - w.launched);
    corvid.fcp.push(t.fcp - w.launched);
    const m = await miniBrowserStart(site);
    if (m) {
      mini.nav.push(m.nav);
      mini.fcp.push(m.fcp);
    }
    console.log(`round ${round + 1}: Corvid nav ${corvid.nav.at(-1).toFixed(0)} ms, first paint ${corvid.fcp.at(-1).toFixed(0)} ms; ` +
      `MiniBrowser nav ${m ? m.nav.toFixed(0) : "?"} ms, first paint ${m ? m.fcp.toFixed(0) : "?"} ms`);
  }
  if (corvid.fcp.length) console.log(`Corvid: launch to navigation start ${range(corvid.nav)}, to first contentful paint ${range(corvid.fcp)}`);
  if (mini.fcp.length) console.log(`MiniBrowser: launch to navigation start ${range(mini.nav)}, to first contentful paint ${range(mini.fcp)}`);
  if (process.env.BENCH_START_ONLY !== "1") await feedFigures();
} finally {
  site.close();
}
}
