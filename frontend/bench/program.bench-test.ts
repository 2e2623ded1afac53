// The whole program's benchmark (not part of `make test`): `make bench`.
// Every figure is a ratio to a peer measured in the same run, with both sides
// printed beside the core count, the load and the target, in one table:
// - start: process start to first contentful paint, Corvid against Debian's
//   MiniBrowser (the same WebKitGTK, driven by the same WebKitWebDriver)
//   loading the same built page from 127.0.0.1, in alternating turns;
// - footprint: PSS of Corvid's processes (itself, its WebKit processes, serve)
//   after 30 s idle against MiniBrowser's showing the page, and Corvid's at
//   100,000 records against its own idle total;
// - live latency: records posted one by one to serve's /inject at 1,000 a
//   second, from each post to its row in the DOM, in the window and in
//   Chromium showing the same page on the same serve, with a plain WebSocket
//   reader of that serve as the direct row;
// - ingest: 100,000 records to the last row drawn, window and Chromium;
// - capture: the SDK's tools/call round trips through an HTTP intercept the
//   program started, while the window follows the timeline, against direct
//   to the same server-everything, block by block;
// - big pairs: selecting a pair of a 5 MB request and a 5 MB result, and a
//   record the capture cut at 16 MiB, against selecting a small pair in the
//   same window, and a small pair selected right after the big one; then
//   "Show all" on each one's text against "Show 50,000 more characters" on
//   the same text, and the worst frame while the whole text is scrolled
//   against the window's frames with nothing to do;
// - a long capture: records streamed to serve at 2,000 a second, the PSS of
//   the window's WebKit processes along the way against their own idle.
// The program and MiniBrowser need a display: `make bench` runs this under
// dbus-run-session and xvfb-run.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { Agent, request as httpRequest } from "node:http";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { it } from "vitest";
import { WebSocket } from "ws";
import type { Page } from "playwright-core";
import { launchChromium, openPage, servePage, type FeedSource } from "../e2e/harness";
import { BIN_DIR } from "../e2e/serve";
import { freePort, isolatedHome, parentOf, processesOf, sleep, startDriver, waitFor } from "../../app/e2e/webdriver.mjs";
import { PAINT, startedAt } from "../../app/e2e/window_bench.mjs";

const ROOT = join(import.meta.dirname, "..", "..");
const CORVID = join(BIN_DIR, "corvid");
const PAGE_DIR = join(ROOT, "dist");
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const TESTS_DIR = join(ROOT, "sidecar", "tests");
const EVERYTHING = join(TESTS_DIR, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");
const STARTS = Number(process.env.BENCH_STARTS ?? 10);
const IDLE_MS = Number(process.env.BENCH_IDLE_MS ?? 30000);
const N = Number(process.env.BENCH_RECORDS ?? 100_000);

const now = () => performance.timeOrigin + performance.now();
const median = (xs: number[]) => quantile(xs, 0.5);
function quantile(xs: number[], q: number): number {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : NaN;
}

// ---- processes and their memory

/** `pid` and every process below it. */
function tree(pid: string): string[] {
  const all = readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  // parentOf is null for a process that has ended since the listing.
  const parents = new Map<string, string | null>();
  for (const p of all) parents.set(p, parentOf(p));
  const under = (p: string): boolean => {
    for (let q: string | null | undefined = p; q && q !== "0" && q !== "1"; q = parents.get(q)) if (q === pid) return true;
    return false;
  };
  return all.filter(under);
}
const comm = (pid: string) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
const rollupKiB = (text: string, field: string) => Number(new RegExp(`^${field}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
/**
 * PSS by process name (summed when a name repeats) and in total, MB, with
 * the file-backed part of the total: the programs' and libraries' pages,
 * whose share changes with whatever else on the machine maps them.
 */
function footprint(pid: string): { each: Record<string, number>; total: number; file: number } {
  const each: Record<string, number> = {};
  let total = 0;
  let file = 0;
  for (const p of tree(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, "utf8");
      const mb = rollupKiB(rollup, "Pss") / 1024;
      const name = comm(p) === "corvid-sidecar" ? "serve" : comm(p);
      each[name] = (each[name] ?? 0) + mb;
      total += mb;
      file += rollupKiB(rollup, "Pss_File") / 1024;
    } catch {
      // it has ended since the listing
    }
  }
  return { each, total, file };
}
const eachText = (f: { each: Record<string, number> }) =>
  Object.entries(f.each)
    .map(([n, mb]) => `${n} ${mb.toFixed(0)}`)
    .join(", ");

// ---- the two WebKit programs under WebKitWebDriver

interface Opened {
  pid: string;
  launched: number;
  view: any;
  close(): Promise<void>;
}

async function openCorvid(prepare?: (home: any) => void): Promise<Opened & { home: any; driver: any }> {
  const home = await isolatedHome("corvid-bench-");
  prepare?.(home);
  const driver = await startDriver({ env: home.env, echo: false });
  const exe = realpathSync(CORVID);
  const view = await driver.open(CORVID);
  const [pid] = processesOf(exe);
  return {
    home,
    pid,
    launched: startedAt(pid),
    view,
    driver,
    async close() {
      await view.close();
      driver.kill();
      await waitFor(() => processesOf(exe).length === 0, 5000);
      rmSync(home.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

async function openMiniBrowser(url: string): Promise<Opened> {
  const home = mkdtempSync(join(tmpdir(), "minibrowser-bench-"));
  const driver = await startDriver({ env: { ...process.env, HOME: home }, echo: false });
  const before = new Set(processesOf(MINIBROWSER));
  const view = await driver.open(MINIBROWSER, null, ["--automation"]);
  const pid = processesOf(MINIBROWSER).find((p: string) => !before.has(p));
  await view.wd("POST", view.path("/url"), { url });
  return {
    pid,
    launched: startedAt(pid),
    view,
    async close() {
      await view.close();
      driver.kill();
      await waitFor(() => !processesOf(MINIBROWSER).includes(pid), 5000);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Process start to first contentful paint, ms. */
async function firstPaint(o: Opened): Promise<number> {
  const r = await o.view.inPage(PAINT);
  if (!r.value?.fcp) throw new Error("no first contentful paint: " + JSON.stringify(r));
  return r.value.fcp - o.launched;
}

// ---- records

type Rec = Record<string, unknown>;
// Each record's time is its own and later than the one before, as captured
// records' are: a history reload takes the latest records by time, and with
// a whole batch at one instant it would hold only answers.
let lastTs = 0;
const nextTs = () => (lastTs = Math.max(Date.now() / 1000, lastTs + 1e-6));
const request = (session: string, id: number): Rec => ({
  session_id: session, ts: nextTs(), direction: "client->server", transport: "http", method: "tools/call",
  msg_id: String(id), params_json: '{"name":"echo","arguments":{"message":"bench"}}', result_json: null, error_json: null,
});
const response = (session: string, id: number): Rec => ({
  session_id: session, ts: nextTs(), direction: "server->client", transport: "http", method: null,
  msg_id: String(id), params_json: null, result_json: '{"content":[{"type":"text","text":"Echo: bench"}]}', error_json: null,
});

// A few kept-alive connections, as one client keeps them: serve admits
// hundreds from one address, and lets the oldest idle go beyond that.
const agent = new Agent({ keepAlive: true, maxSockets: 32 });
function post(port: number, token: string, path: string, body: unknown): Promise<void> {
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = httpRequest(
      { host: "127.0.0.1", port, path, method: "POST", agent,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data), "X-Auth-Token": token } },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

// Every pair row's first appearance in the DOM, stamped by a MutationObserver.
const STAMP = `
  window.__seen = new Map();
  const stamp = () => {
    const t = performance.timeOrigin + performance.now();
    for (const r of document.querySelectorAll("[data-pair-id]")) {
      const id = r.getAttribute("data-pair-id");
      if (!window.__seen.has(id)) window.__seen.set(id, t);
    }
  };
  new MutationObserver(stamp).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-pair-id"] });
  return null;`;
const SEEN = (prefix: string) => `return [...window.__seen].filter(([id]) => id.startsWith(${JSON.stringify(prefix)}));`;
// One row's stamp, or null: polled while a burst comes in, so it copies nothing.
const SEEN_ONE = (id: string) => `return window.__seen.get(${JSON.stringify(id)}) ?? null;`;

// ---- the table

const rows: string[][] = [];
function row(figure: string, ours: string, peer: string, ratio: number | null, target: number | null, note = "") {
  const r = ratio === null ? "" : ratio.toFixed(2) + "×";
  const t = target === null ? "" : "≤ " + target + "×";
  const met = target === null ? "" : ratio === null ? "no figure" : ratio <= target ? "met" : "NOT MET";
  rows.push([figure, ours, peer, r, t, met, note]);
}
/** Prints the rows so far, and starts a new table. */
function printTable() {
  const head = ["figure", "Corvid", "peer", "ratio", "target", "", "notes"];
  const all = [head, ...rows];
  const widths = head.map((_, i) => Math.max(...all.map((r) => [...r[i]].length)));
  const line = (r: string[]) => r.map((c, i) => c + " ".repeat(widths[i] - [...c].length)).join("  ").trimEnd();
  const cores = cpus().length;
  console.log(
    [
      `Corvid, the whole program: ${cores} cores, load average ${loadavg().map((l) => l.toFixed(2)).join(" ")} at the end`,
      line(head),
      widths.map((w) => "-".repeat(w)).join("  "),
      ...rows.map(line),
    ].join("\n"),
  );
  rows.length = 0;
}

// Under `npm run bench` without a display, only the page's own benchmark runs.
it.skipIf(!process.env.DISPLAY)("the whole program against its peers", async () => {
  const loadBefore = loadavg()[0];
  const site = await servePage(PAGE_DIR);
  const children: ReturnType<typeof spawn>[] = [];
  try {
    // ---- start: alternating turns
    const corvidPaint: number[] = [];
    const feedOpen: number[] = [];
    const miniPaint: number[] = [];
    for (let i = 0; i < STARTS; i++) {
      const c = await openCorvid();
      try {
        corvidPaint.push(await firstPaint(c));
        await waitFor(async () => /Live:/.test(await c.view.run(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`)), 15000, 10);
        feedOpen.push(Date.now() - c.launched);
      } finally {
        await c.close();
      }
      const m = await openMiniBrowser(site.url);
      try {
        miniPaint.push(await firstPaint(m));
      } finally {
        await m.close();
      }
    }
    row(
      `start to first paint (median of ${STARTS})`,
      `${median(corvidPaint).toFixed(0)} ms`,
      `MiniBrowser ${median(miniPaint).toFixed(0)} ms`,
      median(corvidPaint) / median(miniPaint),
      1.3,
      `feed first open ${median(feedOpen).toFixed(0)} ms after start`,
    );

    // ---- one Corvid for the rest, with server-everything in Cursor's file
    const upPort = await freePort();
    const up = spawn("node", [EVERYTHING, "streamableHttp"], { env: { ...process.env, PORT: String(upPort) }, stdio: ["ignore", "ignore", "pipe"] });
    children.push(up);
    let upErr = "";
    up.stderr!.on("data", (d) => (upErr += d));
    if (!(await waitFor(() => upErr.includes("listening"), 15000))) throw new Error("server-everything did not start: " + upErr);
    const directUrl = `http://127.0.0.1:${upPort}/mcp`;
    const corvid = await openCorvid((home) => {
      mkdirSync(join(home.home, ".cursor"));
      writeFileSync(join(home.home, ".cursor", "mcp.json"), JSON.stringify({ mcpServers: { everything: { url: directUrl } } }, null, 2));
    });
    const mini = await openMiniBrowser(site.url);
    let chromium: Awaited<ReturnType<typeof launchChromium>> | undefined;
    let reader: WebSocket | undefined;
    try {
      const view = corvid.view;
      const chip = () => view.run(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`);
      await waitFor(async () => /Live:/.test(await chip()), 15000);
      const auth = (await view.inPage(`return await window.__CORVID__.invoke("get_sidecar_auth", {});`)).value;

      // ---- footprint, idle: both programs side by side
      await sleep(IDLE_MS);
      const idle = footprint(corvid.pid);
      const miniIdle = footprint(mini.pid);
      await mini.close();
      // PSS divides a shared page among the processes mapping it, and
      // MiniBrowser maps the same WebKit and GTK libraries: Corvid's figure
      // beside it is smaller than Corvid's alone. The figure at 100,000
      // records is taken without MiniBrowser, so its reference is Corvid's
      // idle total alone too, with the file-backed part (programs and
      // libraries, whose share also moves with any other WebKit program on
      // the machine) from the same reading as the figure: what the records
      // add is memory of Corvid's own.
      await sleep(2000);
      const idleAlone = footprint(corvid.pid);
      row(
        `footprint after ${IDLE_MS / 1000} s idle (PSS)`,
        `${idle.total.toFixed(0)} MB`,
        `MiniBrowser ${miniIdle.total.toFixed(0)} MB`,
        idle.total / miniIdle.total,
        1.3,
        `Corvid: ${eachText(idle)}; MiniBrowser: ${eachText(miniIdle)}`,
      );

      // ---- Chromium on the same serve, and a plain reader of it
      chromium = await launchChromium();
      const feed: FeedSource = {
        port: auth.port,
        token: auth.token,
        allowedOrigin: "",
        start: async () => {},
        dispose: async () => {},
        // The history after a reconnect, as the window's get_recent_traces reads it.
        recent: (limit: number) =>
          JSON.parse(execFileSync(join(BIN_DIR, "corvid-sidecar"), ["get-traces", "--db", join(corvid.home.appData, "mcp-traces.db"),
            "--limit", String(limit)], { encoding: "utf8", maxBuffer: 256 << 20 })),
      };
      const s = await openPage(chromium, site.url, { serve: feed, settings: { ws_port: auth.port } });
      const page: Page = s.page;
      await page.getByText(/Live: \d+ traces/).waitFor({ timeout: 15000 });
      const direct = new Map<string, number>();
      reader = new WebSocket(`ws://127.0.0.1:${auth.port}/ws?token=${auth.token}`);
      reader.on("message", (data) => {
        const t = now();
        const f = JSON.parse(String(data));
        if (f.type === "trace" && f.data.direction === "client->server") direct.set(`${f.data.session_id}:${f.data.msg_id}`, t);
      });
      await new Promise((r) => reader!.once("open", r));
      await view.run(STAMP);
      await page.evaluate(`(() => { ${STAMP} })()`);

      // ---- live latency: 1,000 posts a second, in blocks
      const posted = new Map<string, number>();
      const BLOCKS = 3;
      const PER_BLOCK = 3000;
      for (let b = 0; b < BLOCKS; b++) {
        const session = `lat${b}`;
        const start = now();
        const pending: Promise<void>[] = [];
        for (let i = 0; i < PER_BLOCK; i++) {
          const wait = start + i - now();
          if (wait >= 1) await sleep(wait);
          posted.set(`${session}:${i}`, now());
          pending.push(post(auth.port, auth.token, "/inject", { data: request(session, i) }));
        }
        await Promise.all(pending);
        await sleep(1000);
      }
      const latencies = (seen: [string, number][]) =>
        seen.filter(([id]) => posted.has(id)).map(([id, t]) => t - posted.get(id)!);
      const inWindow = latencies(await view.run(SEEN("lat")));
      const inChromium = latencies((await page.evaluate(SEEN("lat").replace(/^return /, ""))) as [string, number][]);
      const inReader = latencies([...direct]);
      const total = BLOCKS * PER_BLOCK;
      const ms = (x: number) => x.toFixed(1) + " ms";
      const counts = `rows seen: window ${inWindow.length}, Chromium ${inChromium.length}, reader ${inReader.length} of ${total}`;
      row("live latency p50 (1,000 posts/s)", ms(quantile(inWindow, 0.5)), `Chromium ${ms(quantile(inChromium, 0.5))}`,
        quantile(inWindow, 0.5) / quantile(inChromium, 0.5), null, `direct WebSocket reader ${ms(quantile(inReader, 0.5))}`);
      row("live latency p99 (1,000 posts/s)", ms(quantile(inWindow, 0.99)), `Chromium ${ms(quantile(inChromium, 0.99))}`,
        quantile(inWindow, 0.99) / quantile(inChromium, 0.99), 1.5, `direct WebSocket reader ${ms(quantile(inReader, 0.99))}; ${counts}`);

      // ---- ingest: 100,000 records (50,000 pairs), 1,000 a post
      const t0 = now();
      for (let i = 0; i < N / 2; i += 500) {
        const traces: Rec[] = [];
        for (let k = i; k < i + 500; k++) traces.push(request("ingest", k), response("ingest", k));
        await post(auth.port, auth.token, "/inject-batch", { traces });
      }
      const postsDone = now() - t0;
      const last = `ingest:${N / 2 - 1}`;
      const lastSeen = async (get: () => Promise<number | null>) => waitFor(async () => (await get()) ?? undefined, 180000, 200);
      const [windowLast, chromiumLast] = await Promise.all([
        lastSeen(() => view.run(SEEN_ONE(last))),
        lastSeen(async () => (await page.evaluate(SEEN_ONE(last).replace(/^return /, ""))) as number | null),
      ]);
      const chipOf = (t: string) => t.replace(/\s+/g, " ").trim();
      const slow = (corvid.driver.output.stderr.match(/a live-feed client fell too far behind/g) ?? []).length;
      const chips = `window "${chipOf(await chip())}", Chromium "${chipOf(await page.getByTestId("connection-status").innerText())}"; ` +
        `serve closed ${slow} feed client(s) as too slow`;
      const took = (t: number | undefined) => (t ? `${(t - t0).toFixed(0)} ms` : "not in 180 s");
      row(`ingest of ${N.toLocaleString("en")} records to the last row`, took(windowLast), `Chromium ${took(chromiumLast)}`,
        windowLast && chromiumLast ? (windowLast - t0) / (chromiumLast - t0) : null, 1.5,
        `posts to /inject-batch done at ${postsDone.toFixed(0)} ms` +
          (windowLast && chromiumLast && slow === 0 ? "" : `; at the end: ${chips}`) +
          (slow > 0 && chromiumLast ? "; a feed closed as too slow draws its last row from the history it reloads on reconnecting" : ""));
      await sleep(2000);
      const loaded = footprint(corvid.pid);
      const idleRef = idleAlone.total - idleAlone.file + loaded.file;
      row(`footprint at ${N.toLocaleString("en")} records (PSS)`, `${loaded.total.toFixed(0)} MB`, `Corvid idle ${idleRef.toFixed(0)} MB`,
        loaded.total / idleRef, 2, `${eachText(loaded)}; idle without MiniBrowser: ${eachText(idleAlone)}; ` +
          `idle ${idleAlone.total.toFixed(0)} MB with its own file-backed ${idleAlone.file.toFixed(0)} MB, ${loaded.file.toFixed(0)} MB here`);
      await s.close();
      await chromium.close();
      chromium = undefined;
      reader.close();

      // ---- capture through the whole program: an intercept from the page's command
      const started = (
        await view.inPage(`return await window.__CORVID__.invoke("http_intercept_start", { serverName: "everything",
          url: ${JSON.stringify(directUrl)}, source: "cursor", configPath: ${JSON.stringify(join(corvid.home.home, ".cursor", "mcp.json"))},
          wsPort: ${auth.port} });`)
      ).value;
      if (!started?.ok) throw new Error("http_intercept_start: " + JSON.stringify(started));
      const perBlock = Number(process.env.BENCH_ROUND_TRIPS ?? 300);
      const out = execFileSync("node", [join(TESTS_DIR, "roundtrips.mjs"), started.proxy_url, directUrl, String(perBlock), "6"], {
        cwd: TESTS_DIR,
        encoding: "utf8",
        maxBuffer: 64 << 20,
      });
      const { first: through, second: straight } = JSON.parse(out) as { first: number[]; second: number[] };
      const shown = await view.run(`return document.querySelectorAll("[data-pair-id]").length;`);
      row("capture: tools/call round trip p50", ms(quantile(through, 0.5)), `direct ${ms(quantile(straight, 0.5))}`,
        quantile(through, 0.5) / quantile(straight, 0.5), 1.05, `${through.length} round trips each, in 6 alternating blocks`);
      row("capture: tools/call round trip p99", ms(quantile(through, 0.99)), `direct ${ms(quantile(straight, 0.99))}`,
        quantile(through, 0.99) / quantile(straight, 0.99), 1.1, `the window following the timeline (${shown} rows drawn at the end)`);
      await view.inPage(`return await window.__CORVID__.invoke("http_intercept_stop", { key: ${JSON.stringify(join(corvid.home.home, ".cursor", "mcp.json") + "|everything")} });`);
    } finally {
      reader?.close();
      await chromium?.close();
      await mini.close().catch(() => {});
      await corvid.close();
    }
  } finally {
    for (const c of children) c.kill();
    await site.close();
    rows.push(["", "", "", "", "", "", ""]);
    rows.push([`load average at the start ${loadBefore.toFixed(2)}`, "", "", "", "", "", ""]);
    printTable();
  }
}, 900000);

// Selecting a pair in the window, in the page: the click (its handler runs
// the selection and React's render) to the frame after the detail panel
// shows the pair's params, known by a piece of their text.
const SELECT = (id: string, marker: string) => `
  const row = document.querySelector(${JSON.stringify(`[data-pair-id="${id}"]`)});
  if (!row) throw new Error("no row " + ${JSON.stringify(id)});
  const t0 = performance.now();
  row.click();
  const handler = performance.now() - t0;
  const params = () => document.querySelector("[data-testid=detail-panel] [data-section=params]");
  while (!params()?.textContent.includes(${JSON.stringify(marker)})) {
    if (performance.now() - t0 > 300000) {
      const panel = document.querySelector("[data-testid=detail-panel]");
      throw new Error("the panel never showed the pair: " + (panel ? panel.textContent.slice(0, 300) : "no panel"));
    }
    await new Promise((r) => setTimeout(r, 1));
  }
  params().getBoundingClientRect();
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  return { handler, shown: performance.now() - t0 };`;

// A button of the detail panel's params whose text starts with `label`: the
// click to the frame after what it asked for is drawn (the text's pieces,
// or a step's longer part).
const SHOW = (label: string) => `
  const params = () => document.querySelector("[data-testid=detail-panel] [data-section=params]");
  const button = [...params().querySelectorAll("button")].find((b) => b.textContent.startsWith(${JSON.stringify(label)}));
  if (!button) throw new Error("no button " + ${JSON.stringify(label)});
  const rest = () => params().querySelector("[data-testid=more-rest]")?.textContent ?? "";
  const before = rest();
  const t0 = performance.now();
  button.click();
  const handler = performance.now() - t0;
  const done = ${JSON.stringify(label === "Show all")}
    ? () => params().querySelector("[data-testid=text-pieces] [data-line]") !== null || (params().querySelector("[data-testid=more]") === null && params().textContent.length > 1e6)
    : () => rest() !== before;
  while (!done()) {
    if (performance.now() - t0 > 300000) throw new Error("never drawn");
    await new Promise((r) => setTimeout(r, 1));
  }
  params().getBoundingClientRect();
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  return { handler, shown: performance.now() - t0 };`;

// The frames while the pieces' box is scrolled from its top to its end in
// 40 steps, a step a frame, then in jumps across it.
const SCROLL_PIECES = `
  const line = document.querySelector("[data-testid=detail-panel] [data-testid=text-pieces] [data-line]");
  if (!line) throw new Error("no pieces drawn");
  let box = line.parentElement;
  while (box && box.scrollHeight <= box.clientHeight) box = box.parentElement;
  const lines = Number(line.closest("[data-testid=text-pieces]").getAttribute("data-lines"));
  const end = box.scrollHeight - box.clientHeight;
  const tops = [...Array.from({ length: 40 }, (_, i) => (end * (i + 1)) / 40), ...Array.from({ length: 20 }, (_, i) => (end * ((i * 7) % 20)) / 20)];
  const frames = [];
  let last = performance.now();
  await new Promise((done) => {
    const tick = (t) => {
      frames.push(t - last);
      last = t;
      if (tops.length === 0) return done();
      box.scrollTop = tops.shift();
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  return { frames: frames.slice(1), lines };`;

// The gaps between frames over 2 s with nothing to do.
const FRAMES_IDLE = `
  const out = []; let last = performance.now(); const end = last + 2000;
  await new Promise((done) => { const tick = (t) => { out.push(t - last); last = t; t < end ? requestAnimationFrame(tick) : done(); }; requestAnimationFrame(tick); });
  return out.slice(1);`;

it.skipIf(!process.env.DISPLAY)("selecting big pairs in the window", async () => {
  const ROUNDS = Number(process.env.BENCH_BIG_ROUNDS ?? 5);
  const upPort = await freePort();
  const up = spawn("node", [EVERYTHING, "streamableHttp"], { env: { ...process.env, PORT: String(upPort) }, stdio: ["ignore", "ignore", "pipe"] });
  let upErr = "";
  up.stderr!.on("data", (d) => (upErr += d));
  const directUrl = `http://127.0.0.1:${upPort}/mcp`;
  let corvid: Awaited<ReturnType<typeof openCorvid>> | undefined;
  try {
    if (!(await waitFor(() => upErr.includes("listening"), 15000))) throw new Error("server-everything did not start: " + upErr);
    const configPath = (home: any) => join(home.home, ".cursor", "mcp.json");
    corvid = await openCorvid((home) => {
      mkdirSync(join(home.home, ".cursor"));
      writeFileSync(configPath(home), JSON.stringify({ mcpServers: { everything: { url: directUrl } } }, null, 2));
    });
    const view = corvid.view;
    // The old page took tens of seconds for one selection: room for that.
    await view.wd("POST", view.path("/timeouts"), { script: 600000 });
    await waitFor(async () => /Live:/.test(await view.run(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`)), 15000);
    const auth = (await view.inPage(`return await window.__CORVID__.invoke("get_sidecar_auth", {});`)).value;

    // A tools/call whose argument and echo are 5 MB each (base64, as an
    // image's data comes: one word of megabytes), and a small one.
    const big = randomBytes((5 << 20) * 0.75).toString("base64");
    const pair = (session: string, id: number, message: string) => [
      { ...request(session, id), params_json: JSON.stringify({ name: "echo", arguments: { message } }) },
      { ...response(session, id), result_json: JSON.stringify({ content: [{ type: "text", text: "Echo: " + message }] }) },
    ];
    for (const r of [...pair("bigpair", 1, big), ...pair("bigpair", 2, "small")]) await post(auth.port, auth.token, "/inject", { data: r });

    // A request over 16 MiB through an intercept: its record is cut (the
    // server refuses a body that large, which the capture records too).
    const started = (
      await view.inPage(`return await window.__CORVID__.invoke("http_intercept_start", { serverName: "everything",
        url: ${JSON.stringify(directUrl)}, source: "cursor", configPath: ${JSON.stringify(configPath(corvid.home))},
        wsPort: ${auth.port} });`)
    ).value;
    if (!started?.ok) throw new Error("http_intercept_start: " + JSON.stringify(started));
    const huge = JSON.stringify({ jsonrpc: "2.0", id: 77, method: "tools/call", params: { name: "echo", arguments: { message: "x".repeat(17 << 20) } } });
    await fetch(started.proxy_url, { method: "POST", body: huge, headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" } })
      .then((r) => r.text())
      .catch(() => "");
    const cutId = await waitFor(
      async () => (await view.run(`return document.querySelector('[data-pair-id] [data-testid="cut-mark"]')?.closest("[data-pair-id]")?.getAttribute("data-pair-id") ?? null;`)) ?? undefined,
      180000,
      200,
    );
    if (!cutId) throw new Error("no cut record shown");
    for (const id of ["bigpair:1", "bigpair:2"]) {
      if (!(await waitFor(async () => await view.run(`return document.querySelector('[data-pair-id="${id}"]') !== null;`), 30000))) throw new Error("no row " + id);
    }

    const markers: Record<string, string> = { "bigpair:1": big.slice(0, 32), "bigpair:2": 'message: "small"', [cutId]: '"message":"xxxxxxxx' };
    const select = async (id: string) => {
      const r = await view.inPage(SELECT(id, markers[id]));
      if (r.error) throw new Error(`selecting ${id}: ${r.error}`);
      return r.value as { handler: number; shown: number };
    };
    const small: number[] = [];
    const bigShown: number[] = [];
    const bigHandler: number[] = [];
    const after: number[] = [];
    const cut: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      small.push((await select("bigpair:2")).shown);
      const b = await select("bigpair:1");
      bigShown.push(b.shown);
      bigHandler.push(b.handler);
      after.push((await select("bigpair:2")).shown);
      cut.push((await select(cutId)).shown);
      // A click on the selected row clears the selection: the next round starts on another.
      await sleep(500);
    }
    const ms = (x: number) => x.toFixed(0) + " ms";
    const smallMs = median(small);
    const list = (xs: number[]) => xs.map((x) => x.toFixed(0)).join(", ");
    row(`select a 5 MB + 5 MB pair (median of ${ROUNDS})`, ms(median(bigShown)), `small pair ${ms(smallMs)}`, median(bigShown) / smallMs, 5,
      `click handler ${ms(median(bigHandler))}; each: ${list(bigShown)} ms; small: ${list(small)} ms`);
    row("select a small pair right after it", ms(median(after)), `small pair ${ms(smallMs)}`, median(after) / smallMs, 2, `each: ${list(after)} ms`);
    row("select a record cut at 16 MiB", ms(median(cut)), `small pair ${ms(smallMs)}`, median(cut) / smallMs, 5, `each: ${list(cut)} ms`);

    // "Show all" on the params' text: to the frame after its pieces are
    // drawn, then the frames while the whole of it is scrolled.
    const SHOW_ROUNDS = Number(process.env.BENCH_SHOW_ROUNDS ?? 3);
    // The web process's processor time (user and system), ms: a frame's
    // cost that the machine's load does not stretch as it does its length.
    const webCpu = () =>
      tree(corvid!.pid)
        .filter((p) => { try { return comm(p) === "WebKitWebProces"; } catch { return false; } })
        .reduce((a, p) => { try { const f = readFileSync(`/proc/${p}/stat`, "utf8").split(") ")[1].split(" "); return a + ((Number(f[11]) + Number(f[12])) * 1000) / 100; } catch { return a; } }, 0);
    const idleCpu0 = webCpu();
    const idleFrames = (await view.inPage(FRAMES_IDLE)).value as number[];
    const idleCpu = (webCpu() - idleCpu0) / idleFrames.length;
    const idleP50 = quantile(idleFrames, 0.5);
    const show = async (id: string, label: string) => {
      await select("bigpair:2");
      await select(id);
      const r = await view.inPage(SHOW(label));
      if (r.error) throw new Error(`${label} on ${id}: ${r.error}`);
      return r.value as { handler: number; shown: number };
    };
    const scroll = async () => {
      const r = await view.inPage(SCROLL_PIECES);
      if (r.error) throw new Error(`scrolling the pieces: ${r.error}`);
      return r.value as { frames: number[]; lines: number };
    };
    for (const [id, what] of [["bigpair:1", "the 5 MB text"], [cutId, "the record cut at 16 MiB"]]) {
      const step: number[] = [];
      const all: number[] = [];
      const worst: number[] = [];
      let lines = 0;
      let frames = 0;
      let cpu = 0;
      for (let i = 0; i < SHOW_ROUNDS; i++) {
        step.push((await show(id, "Show 50,000 more characters")).shown);
        all.push((await show(id, "Show all")).shown);
        const c0 = webCpu();
        const f = await scroll();
        cpu += webCpu() - c0;
        worst.push(Math.max(...f.frames));
        lines = f.lines;
        frames += f.frames.length;
      }
      row(`"Show all" on ${what} (median of ${SHOW_ROUNDS})`, ms(median(all)), `"Show 50,000 more" ${ms(median(step))}`, median(all) / median(step), 10,
        `each: ${list(all)} ms; "Show 50,000 more": ${list(step)} ms`);
      row(`worst frame scrolling all of ${what}`, ms(Math.max(...worst)), `idle frame p50 ${idleP50.toFixed(1)} ms`, Math.max(...worst) / idleP50, 6,
        `${lines.toLocaleString("en")} lines; worst of each round: ${list(worst)} ms over ${frames} frames; web process ${(cpu / frames).toFixed(1)} ms of processor time a frame (idle ${idleCpu.toFixed(1)} ms); idle worst ${Math.max(...idleFrames).toFixed(1)} ms`);
    }
    await view.inPage(`return await window.__CORVID__.invoke("http_intercept_stop", { key: ${JSON.stringify(configPath(corvid.home) + "|everything")} });`);
  } finally {
    await corvid?.close();
    up.kill();
    printTable();
  }
}, 900000);

// ---- the web process's memory over a long capture

const SOAK_RATE = Number(process.env.BENCH_SOAK_RATE ?? 2000);
/** The records a capture of the page's own posts streams: BENCH_SOAK_SECONDS at the rate when given, else BENCH_SOAK_RECORDS. */
const SOAK_RECORDS = process.env.BENCH_SOAK_SECONDS
  ? Math.round(SOAK_RATE * Number(process.env.BENCH_SOAK_SECONDS))
  : Number(process.env.BENCH_SOAK_RECORDS ?? 1_000_000);
/** The capture of real calls: seconds, and records a second (a call is two). */
const CALLS_SECONDS = Number(process.env.BENCH_CALLS_SECONDS ?? 120);
const CALLS_RATE = Number(process.env.BENCH_CALLS_RATE ?? 1000);
/** CPUs to pin the program to, beside busy loops on them, for a busy machine's figures (e.g. "0,1"); none when empty. */
const BUSY_CPUS = process.env.BENCH_BUSY_CPUS ?? "";

/**
 * The pages the window's web process holds alone (Private_Clean and
 * Private_Dirty), MB: unlike PSS they do not move with whatever else on the
 * machine maps the same libraries.
 */
function webPrivate(pid: string): number {
  let mb = 0;
  for (const p of tree(pid)) {
    try {
      // The process's name in /proc is cut to 15 characters; its command line is whole.
      if (!readFileSync(`/proc/${p}/cmdline`, "utf8").includes("WebKitWebProcess")) continue;
      const r = readFileSync(`/proc/${p}/smaps_rollup`, "utf8");
      mb += (rollupKiB(r, "Private_Clean") + rollupKiB(r, "Private_Dirty")) / 1024;
    } catch {
      // it has ended since the listing
    }
  }
  return mb;
}

/**
 * The program and everything under it pinned to BUSY_CPUS (their later
 * children inherit it), beside four busy loops on the same CPUs; the
 * returned function ends the loops. Nothing when BUSY_CPUS is empty.
 */
function busyMachine(pid: string): () => void {
  if (!BUSY_CPUS) return () => {};
  for (const p of tree(pid)) execFileSync("taskset", ["-a", "-p", "-c", BUSY_CPUS, p], { stdio: "ignore" });
  const burners = Array.from({ length: 4 }, () => spawn("taskset", ["-c", BUSY_CPUS, "sh", "-c", "while :; do :; done"], { stdio: "ignore" }));
  return () => {
    for (const b of burners) b.kill();
  };
}

/** The web process's private memory read once a second from `start()` on, against its idle. */
class WebMemory {
  readonly idle: number;
  private readings: { t: number; mb: number }[] = [];
  private timer: ReturnType<typeof setInterval> | undefined;
  private t0 = 0;

  constructor(private pid: string) {
    this.idle = webPrivate(pid);
    if (this.idle === 0) throw new Error(`no WebKitWebProcess found under the program's process ${pid}`);
  }

  start(): void {
    this.t0 = Date.now();
    this.timer = setInterval(() => this.readings.push({ t: (Date.now() - this.t0) / 1000, mb: webPrivate(this.pid) }), 1000);
  }

  stop(): void {
    clearInterval(this.timer);
  }

  /**
   * Two rows: the highest reading against idle (target 2×), and the last
   * half's trend, the mean of its second half against the mean of its first
   * (a capture whose memory still rises shows above 1×), with the least-squares
   * slope over it.
   */
  rows(what: string, note: string): void {
    const r = this.readings;
    if (r.length < 4) {
      row(`web process private memory over ${what}`, "", `idle ${this.idle.toFixed(0)} MB`, null, 2, `only ${r.length} readings`);
      return;
    }
    const peak = r.reduce((a, b) => (b.mb > a.mb ? b : a));
    const end = r.at(-1)!.t;
    const half = r.filter((x) => x.t >= end / 2);
    const mean = (xs: { mb: number }[]) => xs.reduce((a, x) => a + x.mb, 0) / xs.length;
    const q3 = half.slice(0, half.length >> 1);
    const q4 = half.slice(half.length >> 1);
    const mt = half.reduce((a, x) => a + x.t, 0) / half.length;
    const mm = mean(half);
    const slope = (half.reduce((a, x) => a + (x.t - mt) * (x.mb - mm), 0) / half.reduce((a, x) => a + (x.t - mt) ** 2, 0)) * 60;
    const step = Math.max(1, Math.round(r.length / 12));
    const curve = r.filter((_, i) => i % step === 0).map((x) => `${x.t.toFixed(0)} s ${x.mb.toFixed(0)}`).join(", ");
    const busy = BUSY_CPUS ? `; the program on CPUs ${BUSY_CPUS} beside 4 busy loops` : "";
    row(`web process private memory, highest of ${r.length} readings over ${what}`, `${peak.mb.toFixed(0)} MB`, `idle ${this.idle.toFixed(0)} MB`,
      peak.mb / this.idle, 2, `at ${peak.t.toFixed(0)} s; ${note}${busy}; along the way (MB): ${curve}`);
    row(`web process private memory over the last half of ${what}: its second quarter against its first`, `${mean(q4).toFixed(0)} MB`,
      `${mean(q3).toFixed(0)} MB`, mean(q4) / mean(q3), 1.05, `least-squares slope over the last half ${slope.toFixed(1)} MB/min`);
  }
}

// A long capture: small records streamed to serve at BENCH_SOAK_RATE a second
// (2,000 by default; a twentieth of them every 50 ms), the PSS of the window's
// WebKit processes (the web process that runs the page, and the network
// process beside it) and the web process's private memory read every second
// along the way, against their own idle: the highest reading, the one at the
// end, and the trend over the last half. The page keeps a bounded part of the records.
it.skipIf(!process.env.DISPLAY)("the page's memory over a long capture", async () => {
  const TOTAL = SOAK_RECORDS;
  const PER_POST = Math.max(2, Math.round(SOAK_RATE / 20 / 2) * 2);
  const EVERY = Math.max(PER_POST, Math.round(TOTAL / 10 / PER_POST) * PER_POST);
  let corvid: Awaited<ReturnType<typeof openCorvid>> | undefined;
  let calm = () => {};
  let web: WebMemory | undefined;
  try {
    corvid = await openCorvid();
    const view = corvid.view;
    const chip = () => view.run(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`);
    await waitFor(async () => /Live:/.test(await chip()), 15000);
    const auth = (await view.inPage(`return await window.__CORVID__.invoke("get_sidecar_auth", {});`)).value;
    // PSS, and the pages the processes hold alone (Private_Clean and
    // Private_Dirty), which do not change with what else maps the libraries.
    const webKit = () => {
      const f = footprint(corvid!.pid);
      const each = Object.entries(f.each).filter(([n]) => n.startsWith("WebKit"));
      let own = 0;
      for (const p of tree(corvid!.pid)) {
        try {
          if (!comm(p).startsWith("WebKit")) continue;
          const r = readFileSync(`/proc/${p}/smaps_rollup`, "utf8");
          own += (rollupKiB(r, "Private_Clean") + rollupKiB(r, "Private_Dirty")) / 1024;
        } catch {
          // it has ended since the listing
        }
      }
      return { total: each.reduce((a, [, mb]) => a + mb, 0), text: each.map(([n, mb]) => `${n} ${mb.toFixed(0)}`).join(", ") + `; private ${own.toFixed(0)}` };
    };
    // What the page holds: the records it keeps and those it let go of.
    const held = async () => {
      const v = await view.run(`const live = /Live: (\\d+)/.exec(document.querySelector('[data-testid="connection-status"]')?.innerText ?? "");
        return [live ? Number(live[1]) : 0, Number(document.querySelector("[data-testid=dropped-note]")?.getAttribute("data-dropped") ?? 0),
          document.getElementsByTagName("*").length];`);
      return v as [number, number, number];
    };
    calm = busyMachine(corvid.pid);
    await sleep(Math.min(IDLE_MS, 10000));
    const idle = webKit();
    web = new WebMemory(corvid.pid);
    const curve: string[] = [];
    let peak = { total: idle.total, text: idle.text, at: 0 };
    let readings = 0;
    let lastRead = 0;
    const read = (at: number) => {
      const m = webKit();
      readings++;
      lastRead = Date.now();
      if (m.total > peak.total) peak = { ...m, at };
      return m;
    };
    const t0 = Date.now();
    web.start();
    let sent = 0;
    let session = 0;
    for (let k = 0; sent < TOTAL; k++) {
      const traces: Rec[] = [];
      // Calls of PER_POST records each to a session, as a client's run of calls.
      for (let i = 0; i < PER_POST && sent < TOTAL; i += 2, sent += 2) traces.push(request("soak" + (session >> 4), sent), response("soak" + (session >> 4), sent));
      session++;
      await post(auth.port, auth.token, "/inject-batch", { traces });
      if (sent % EVERY === 0) {
        const [kept, dropped, nodes] = await held();
        const m = read(sent);
        curve.push(`${sent.toLocaleString("en")}: ${m.total.toFixed(0)} MB (page ${kept.toLocaleString("en")} kept, ${dropped.toLocaleString("en")} dropped)`);
        console.log(`long capture, ${sent} records sent in ${((Date.now() - t0) / 1000).toFixed(0)} s: WebKit PSS ${m.text}; highest so far ${peak.total.toFixed(0)} MB at ${peak.at}; page ${kept} kept, ${dropped} dropped, ${nodes} elements; web private ${webPrivate(corvid.pid).toFixed(0)} MB; load ${loadavg()[0].toFixed(1)}`);
      } else if (Date.now() - lastRead >= 1000) {
        read(sent);
      }
      const due = t0 + (k + 1) * 50 - Date.now();
      if (due > 0) await sleep(due);
    }
    const took = Date.now() - t0;
    await waitFor(async () => {
      read(sent);
      const [kept, dropped] = await held();
      return kept + dropped >= TOTAL;
    }, 120000, 500);
    await sleep(5000);
    web.stop();
    const [kept, dropped] = await held();
    const end = read(sent);
    const what = `${TOTAL.toLocaleString("en")} records at ${SOAK_RATE.toLocaleString("en")}/s`;
    row(`page's WebKit processes, highest of ${readings} readings over ${what} (PSS)`, `${peak.total.toFixed(0)} MB`, `idle ${idle.total.toFixed(0)} MB`,
      peak.total / idle.total, 2,
      `at ${peak.at.toLocaleString("en")} records: ${peak.text}; idle ${idle.text}; streamed in ${(took / 1000).toFixed(0)} s; along the way: ${curve.join("; ")}`);
    row(`page's WebKit processes after ${what} (PSS)`, `${end.total.toFixed(0)} MB`, `idle ${idle.total.toFixed(0)} MB`, end.total / idle.total, 2,
      `page ${kept.toLocaleString("en")} kept, ${dropped.toLocaleString("en")} dropped; ${end.text}`);
    web.rows(what, `streamed in ${(took / 1000).toFixed(0)} s, page ${kept.toLocaleString("en")} kept, ${dropped.toLocaleString("en")} dropped`);
  } finally {
    web?.stop();
    calm();
    await corvid?.close();
    printTable();
  }
}, 1_800_000);

// A long capture of real traffic: the SDK's tools/call round trips to
// server-everything through an HTTP intercept the program started, at
// BENCH_CALLS_RATE records a second (half as many calls) for
// BENCH_CALLS_SECONDS, the window following the timeline; the web process's
// private memory read every second against its idle.
it.skipIf(!process.env.DISPLAY)("the page's memory over a long capture of real calls", async () => {
  const upPort = await freePort();
  const up = spawn("node", [EVERYTHING, "streamableHttp"], { env: { ...process.env, PORT: String(upPort) }, stdio: ["ignore", "ignore", "pipe"] });
  let upErr = "";
  up.stderr!.on("data", (d) => (upErr += d));
  const directUrl = `http://127.0.0.1:${upPort}/mcp`;
  const configPath = (home: any) => join(home.home, ".cursor", "mcp.json");
  let corvid: Awaited<ReturnType<typeof openCorvid>> | undefined;
  let calm = () => {};
  let web: WebMemory | undefined;
  try {
    if (!(await waitFor(() => upErr.includes("listening"), 15000))) throw new Error("server-everything did not start: " + upErr);
    corvid = await openCorvid((home) => {
      mkdirSync(join(home.home, ".cursor"));
      writeFileSync(configPath(home), JSON.stringify({ mcpServers: { everything: { url: directUrl } } }, null, 2));
    });
    const view = corvid.view;
    const chip = () => view.run(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`);
    await waitFor(async () => /Live:/.test(await chip()), 15000);
    const auth = (await view.inPage(`return await window.__CORVID__.invoke("get_sidecar_auth", {});`)).value;
    const answer = await view.inPage(`return await window.__CORVID__.invoke("http_intercept_start", { serverName: "everything",
        url: ${JSON.stringify(directUrl)}, source: "cursor", configPath: ${JSON.stringify(configPath(corvid.home))}, wsPort: ${auth.port} });`);
    if (!answer.value?.ok) throw new Error("http_intercept_start: " + JSON.stringify(answer));
    const started = answer.value;
    calm = busyMachine(corvid.pid);
    await sleep(Math.min(IDLE_MS, 10000));
    web = new WebMemory(corvid.pid);
    web.start();
    const t0 = Date.now();
    const out = await new Promise<string>((resolve, reject) => {
      const c = spawn("node", [join(TESTS_DIR, "paced_calls.mjs"), started.proxy_url, String(CALLS_RATE / 2), String(CALLS_SECONDS)], { cwd: TESTS_DIR });
      let text = "";
      c.stdout.on("data", (d) => (text += d));
      c.on("exit", (code) => (code === 0 ? resolve(text) : reject(new Error("paced_calls.mjs exited with " + code))));
    });
    const took = (Date.now() - t0) / 1000;
    await sleep(5000);
    web.stop();
    const calls = JSON.parse(out) as { calls: number; failed: number; behind_ms: number };
    const [live, dropped] = (await view.run(`const live = /Live: (\\d+)/.exec(document.querySelector('[data-testid="connection-status"]')?.innerText ?? "");
      return [live ? Number(live[1]) : 0, Number(document.querySelector("[data-testid=dropped-note]")?.getAttribute("data-dropped") ?? 0)];`)) as [number, number];
    web.rows(`${CALLS_SECONDS} s of the SDK's calls at ${CALLS_RATE.toLocaleString("en")} records/s through an intercept`,
      `${calls.calls.toLocaleString("en")} calls in ${took.toFixed(0)} s (${calls.failed} failed, the last ${calls.behind_ms} ms late); ` +
        `page ${live.toLocaleString("en")} kept, ${dropped.toLocaleString("en")} dropped`);
    await view.inPage(`return await window.__CORVID__.invoke("http_intercept_stop", { key: ${JSON.stringify(configPath(corvid.home) + "|everything")} });`);
  } finally {
    web?.stop();
    calm();
    await corvid?.close();
    up.kill();
    printTable();
  }
}, 1_800_000);
