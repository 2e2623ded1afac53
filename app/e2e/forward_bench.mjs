// Benchmark of the commands the window forwards to serve (not a test):
// list_db_sessions, session_results and replay_trace, each called from the
// page through the real window's bridge (window.__CORVID__.invoke, as the
// page's own invoke does) and timed in the page from the call to its
// answer, for two or more builds side by side in the same run:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
//     node app/e2e/forward_bench.mjs old=/path/to/old/corvid new=build/bin/corvid
// The first build named is the reference. Each build gets a window of its
// own (its own home, serve and port, the same records injected into each),
// all open at once. `BENCH_FORWARD_BLOCKS` (8) blocks of
// `BENCH_FORWARD_CALLS` (500) calls of each command a build, after 5 to
// warm up; within a block the builds take turns every 10 calls (the order
// reversed every other turn), and each turn also sends the command's
// request to serve directly 10 times (serve's own share). Then,
// `BENCH_FORWARD_IDLE_ROUNDS` (3) times, one call of each build after 11 s
// with none (serve ends a kept connection that waits 10 s for its next
// request). Then the first call after serve restarts,
// `BENCH_FORWARD_RESTARTS` (6) times a build, in turns (a minute's pause
// after each 3): serve is killed, and once the supervisor's new serve
// answers and the window hands the page its token (a build with the token
// proof hands it only once serve has proved itself), one list_db_sessions
// is timed: at once, and every other round once the page's feed is live
// again and 300 ms more. Prints p50 and p99 of each, each build's ratio to the
// reference, the core count and the load average.
import { realpathSync, readFileSync, readdirSync } from "node:fs";
import { connect } from "node:net";
import { cpus, loadavg } from "node:os";
import { isolatedHome, parentOf, processesOf, programsOf, removeIsolatedHome, sleep, startDriver, waitFor } from "./webdriver.mjs";

const builds = process.argv.slice(2).map((arg) => {
  const eq = arg.indexOf("=");
  if (eq <= 0) return null;
  return { label: arg.slice(0, eq), binary: realpathSync(arg.slice(eq + 1)) };
});
if (builds.length === 0 || builds.includes(null)) {
  console.error("usage: forward_bench.mjs LABEL=CORVID_BINARY [LABEL=CORVID_BINARY ...] (the first is the reference)");
  process.exit(2);
}
if (new Set(builds.map((b) => b.binary)).size !== builds.length) {
  console.error("each build needs a binary of its own (the windows are told apart by their executables)");
  process.exit(2);
}
const CALLS = Number(process.env.BENCH_FORWARD_CALLS || 500);
const BLOCKS = Number(process.env.BENCH_FORWARD_BLOCKS || 8);
const RESTARTS = Number(process.env.BENCH_FORWARD_RESTARTS || 6);
const IDLE_ROUNDS = Number(process.env.BENCH_FORWARD_IDLE_ROUNDS ?? 3);
const WARM = 5;

const COMMANDS = [
  ["list_db_sessions", {}],
  ["session_results", { sessionId: "bench-1" }],
  ["replay_trace", { traceId: 1 }],
];

// Stored records: requests and their answers in 7 sessions.
const rec = (i) => ({
  session_id: "bench-" + ((i >> 1) % 7),
  ts: 1_700_000_000 + i / 1000,
  direction: i % 2 ? "server->client" : "client->server",
  transport: "stdio",
  method: i % 2 ? null : "tools/call",
  msg_id: String(i >> 1),
  params_json: i % 2 ? null : '{"name":"t","arguments":{}}',
  result_json: i % 2 ? '{"content":[]}' : null,
  error_json: null,
});

/** The serve processes the window `pid` started. */
const servesOf = (pid) =>
  readdirSync("/proc").filter((d) => {
    if (!/^\d+$/.test(d)) return false;
    try {
      return parentOf(d) === pid && readFileSync(`/proc/${d}/cmdline`, "utf8").split("\0").includes("serve");
    } catch {
      return false;
    }
  });
const listening = (port) =>
  new Promise((resolve) => {
    const s = connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
/** Whether serve on `port` takes `token` (a direct request, not through the window). */
const takes = async (port, token) => {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/sessions`, { headers: { "X-Auth-Token": token } });
    await res.arrayBuffer();
    return res.ok;
  } catch {
    return false;
  }
};

async function openWindow(build) {
  const home = await isolatedHome("corvid-forward-bench-");
  const driver = await startDriver({ env: home.env, echo: false });
  const session = await driver.open(build.binary);
  const inPage = async (body) => {
    const r = await session.inPage(body);
    if (r.error) throw new Error(`${build.label}: ${r.error}`);
    return r.value;
  };
  const [pid] = programsOf(build.binary);
  const w = { ...build, home, driver, session, inPage, pid };
  w.auth = () => inPage(`try { return await window.__CORVID__.invoke("get_sidecar_auth", {}); } catch (e) { return null; }`);
  // Serve is up (one other than `killed`) and takes the token the page is
  // handed (which a build with the proof hands only once serve has proved
  // itself).
  w.ready = async (killed) => {
    const auth = await waitFor(
      async () => {
        if (!servesOf(pid).some((d) => d !== killed)) return null;
        const a = await w.auth();
        if (!a?.token) return null;
        return (await takes(a.port, a.token)) ? a : null;
      },
      60000,
      20,
    );
    if (!auth) throw new Error(`${build.label}: serve never came up\n${driver.log()}`);
    return auth;
  };
  w.close = async () => {
    await session.close();
    driver.kill();
    await waitFor(() => processesOf(build.binary).length === 0, 10000);
    removeIsolatedHome(home.root);
  };
  return w;
}

/**
 * `n` calls of one command from the page, one after another: each one's
 * time in ms, each run of `BATCH` calls' time a call, and the first error
 * seen. The page's clock moves in whole milliseconds (WebKit coarsens
 * performance.now()), about a call's time here: one call's figure is that
 * call's time rounded up or down at random (right on average, and enough
 * for the slow end), and a run of 10 calls puts the rounding at a tenth of
 * it, which makes the p50 and p99 of those runs' times the comparable
 * figures.
 */
const BATCH = 10;
const timed = (w, name, args, n) =>
  w.inPage(`const out = [], runs = []; let error = null;
    let run = performance.now();
    for (let i = 0; i < ${n}; i++) {
      const t = performance.now();
      try { await window.__CORVID__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)}); }
      catch (e) { error = error ?? String(e); }
      const end = performance.now();
      out.push(end - t);
      if ((i + 1) % ${BATCH} === 0) { runs.push((end - run) / ${BATCH}); run = end; }
    }
    return { out, runs, error };`);

// The same requests sent to serve directly (node's fetch, one kept
// connection), timed with node's clock: serve's own share of each command.
const DIRECT = {
  list_db_sessions: (port) => [`http://127.0.0.1:${port}/sessions`, {}],
  session_results: (port) => [`http://127.0.0.1:${port}/session-results?session=bench-1`, {}],
  replay_trace: (port) => [
    `http://127.0.0.1:${port}/replay`,
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ trace_id: 1 }) },
  ],
};
async function direct(auth, name, n) {
  const [url, init] = DIRECT[name](auth.port);
  const out = [];
  for (let i = 0; i < n; i++) {
    const t = process.hrtime.bigint();
    const res = await fetch(url, { ...init, headers: { ...init.headers, "X-Auth-Token": auth.token } });
    await res.arrayBuffer();
    out.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return out;
}

const LIVE_AGAIN = `const live = () => /Live: /.test(document.querySelector('[data-testid="connection-status"]')?.innerText ?? "");
  for (let i = 0; i < 100 && live(); i++) await new Promise((r) => setTimeout(r, 20));
  for (let i = 0; i < 500 && !live(); i++) await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 300));`;

const quantile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const ms = (x) => x.toFixed(3) + " ms";
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

const windows = [];
try {
  for (const b of builds) windows.push(await openWindow(b));
  const loadBefore = loadavg();
  for (const w of windows) {
    const auth = await w.ready();
    w.serve = auth;
    const res = await fetch(`http://127.0.0.1:${auth.port}/inject-batch`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Auth-Token": auth.token },
      body: JSON.stringify({ traces: Array.from({ length: 200 }, (_, k) => rec(k)) }),
    });
    if (!res.ok) throw new Error(`${w.label}: /inject-batch ${res.status} ${await res.text()}`);
    // What each command answers in this build (an error is still a round trip to serve).
    for (const [name, args] of COMMANDS) {
      const { error } = await timed(w, name, args, 1);
      console.log(`${w.label} ${name}: ${error ? "rejected: " + error.slice(0, 120) : "answered"}`);
    }
  }

  const times = new Map(windows.map((w) => [w.label, new Map(COMMANDS.map(([n]) => [n, []]))]));
  const batched = new Map(windows.map((w) => [w.label, new Map(COMMANDS.map(([n]) => [n, []]))]));
  const serveAlone = new Map(windows.map((w) => [w.label, new Map(COMMANDS.map(([n]) => [n, []]))]));
  const blockMean = new Map(windows.map((w) => [w.label, new Map(COMMANDS.map(([n]) => [n, []]))]));
  for (let block = 0; block < BLOCKS; block++) {
    for (const [name, args] of COMMANDS) {
      const before = new Map(windows.map((w) => [w.label, times.get(w.label).get(name).length]));
      for (const w of windows) {
        await timed(w, name, args, WARM);
        await direct(w.serve, name, WARM);
      }
      // The builds take turns run by run, so that what else the machine
      // does meanwhile falls on both alike.
      for (let run = 0; run < CALLS / BATCH; run++) {
        const order = (block + run) % 2 ? [...windows].reverse() : windows;
        for (const w of order) {
          const { out, runs } = await timed(w, name, args, BATCH);
          times.get(w.label).get(name).push(...out);
          batched.get(w.label).get(name).push(...runs);
          serveAlone.get(w.label).get(name).push(...(await direct(w.serve, name, BATCH)));
        }
      }
      for (const w of windows) blockMean.get(w.label).get(name).push(mean(times.get(w.label).get(name).slice(before.get(w.label))));
    }
  }

  // Serve ends a kept connection that has waited 10 s for its next
  // request: the call after that pays a new connection (and its proof).
  const afterIdle = new Map(windows.map((w) => [w.label, []]));
  for (let round = 0; round < IDLE_ROUNDS; round++) {
    await sleep(11000);
    const order = round % 2 ? [...windows].reverse() : windows;
    for (const w of order) afterIdle.get(w.label).push((await timed(w, "list_db_sessions", {}, 1)).out[0]);
  }

  const firsts = new Map(windows.map((w) => [w.label, []]));
  const firstsSettled = new Map(windows.map((w) => [w.label, []]));
  let lastRestart = 0;
  for (let round = 0; round < RESTARTS; round++) {
    // The supervisor gives up after 3 restarts in a row of a serve that ran
    // for less than a minute.
    if (round % 3 === 0 && round > 0) await sleep(Math.max(0, lastRestart + 61000 - Date.now()));
    const order = round % 2 ? [...windows].reverse() : windows;
    for (const w of order) {
      await w.ready();
      const [serve] = servesOf(w.pid);
      if (!serve) throw new Error(`${w.label}: no serve under ${w.pid}`);
      process.kill(Number(serve), "SIGKILL");
      await w.ready(serve);
      lastRestart = Date.now();
      // Every other round, once the page's feed is live again (the page
      // dials serve and loads its records when serve has proved itself, so
      // a call at once shares the page with that).
      const settled = round % 2 === 1;
      if (settled) await w.inPage(LIVE_AGAIN);
      const { out, error } = await timed(w, "list_db_sessions", {}, 1);
      if (error) console.log(`${w.label}: the first call after a restart was rejected: ${error}`);
      (settled ? firstsSettled : firsts).get(w.label).push(out[0]);
    }
  }
  const loadAfter = loadavg();

  const ref = windows[0].label;
  console.log(
    `\n${cpus().length} cores; load average ${loadBefore.map((x) => x.toFixed(1)).join(" ")} before, ` +
      `${loadAfter.map((x) => x.toFixed(1)).join(" ")} after; ${BLOCKS} blocks of ${CALLS} calls a command and build`,
  );
  console.log(`reference: ${ref}`);
  for (const [name] of COMMANDS) {
    const r = batched.get(ref).get(name);
    for (const w of windows) {
      const b = batched.get(w.label).get(name);
      const single = times.get(w.label).get(name);
      const ratio = (p) => (quantile(b, p) / quantile(r, p)).toFixed(2) + "×";
      const blocks = blockMean.get(w.label).get(name).map((x, k) => x / blockMean.get(ref).get(name)[k]);
      const alone = serveAlone.get(w.label).get(name);
      const aloneRef = serveAlone.get(ref).get(name);
      console.log(
        `${name} ${w.label}, serve alone: p50 ${ms(quantile(alone, 0.5))}, p99 ${ms(quantile(alone, 0.99))}` +
          (w.label === ref ? "" : `; p50 ${(quantile(alone, 0.5) / quantile(aloneRef, 0.5)).toFixed(2)}× ${ref}`),
      );
      console.log(
        `${name} ${w.label}: runs of ${BATCH}, p50 ${ms(quantile(b, 0.5))}, p99 ${ms(quantile(b, 0.99))} a call; ` +
          `single calls mean ${ms(mean(single))}, p99 ${quantile(single, 0.99).toFixed(0)} ms` +
          (w.label === ref
            ? ""
            : `; p50 ${ratio(0.5)}, p99 ${ratio(0.99)}, mean ${(mean(single) / mean(times.get(ref).get(name))).toFixed(2)}× ${ref}` +
              `; each block's mean ${blocks.map((x) => x.toFixed(2)).join(", ")}×`),
      );
    }
  }
  for (const w of windows) {
    const f = afterIdle.get(w.label);
    if (!f.length) continue;
    console.log(
      `list_db_sessions after 11 s idle, ${w.label}: median ${ms(quantile(f, 0.5))} ` +
        `(${f.map((x) => x.toFixed(2)).join(", ")} ms)`,
    );
  }
  for (const w of windows) {
    const f = firsts.get(w.label);
    if (!f.length) continue;
    const g = firstsSettled.get(w.label);
    console.log(
      `first list_db_sessions after serve restarted, ${w.label}: at once median ${ms(quantile(f, 0.5))} ` +
        `(${f.map((x) => x.toFixed(0)).join(", ")} ms)` +
        (g.length ? `; once the feed is live again ${g.map((x) => x.toFixed(0)).join(", ")} ms` : ""),
    );
  }
} finally {
  for (const w of windows) await w.close().catch(() => {});
}
