// Page-level benchmark (not part of `npm test`): `npm run bench`.
// Ingest of 100,000 records, frame times at 2,000 records/s with the list
// scrolled, and the page's JS heap at 100,000 records, on the page as
// `npm run build` writes it. Beside the ingest it reports what the test
// server's send loop takes and what the same 100,000 frames take to reach a
// bare page that only counts them (Chromium's own WebSocket delivery).
// A second ingest figure takes the path where records arrive together: a
// trace file of 100,000 records given to the page's import. The frames come
// from FakeServe's bare send loop, so that the figures are the page's and
// Chromium's, not the sidecar's store.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, inject, it } from "vitest";
import type { Browser, CDPSession, Page } from "playwright-core";
import { launchChromium, openPage, servePage } from "../e2e/harness";
import { FakeServe } from "../e2e/fakeServe";

let browser: Browser;
let site: { url: string; close(): Promise<void> };
beforeAll(async () => {
  site = await servePage(inject("pageDir"));
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await site?.close();
});

// A request and its answer share a session, so pairs are answered in place
// as the frames come; every eighth call fails, so that "Errors only" keeps a
// list to scroll.
const failed = (i: number) => i % 2 === 1 && (i >> 1) % 8 === 3;
const METHODS = ["tools/call", "tools/list", "resources/read", "prompts/get"];
const rec = (i: number) => ({
  session_id: "bench-" + ((i >> 1) % 7), ts: 1_700_000_000 + i / 1000, direction: i % 2 ? "server->client" : "client->server",
  transport: "stdio", method: i % 2 ? null : METHODS[(i >> 1) % 4], msg_id: String(i >> 1),
  params_json: i % 2 ? null : '{"name":"t","arguments":{}}',
  result_json: i % 2 && !failed(i) ? '{"content":[]}' : null,
  error_json: failed(i) ? '{"code":-32603,"message":"Internal error ' + ((i >> 4) % 3) + '"}' : null,
});

const N = 100_000;

/** Milliseconds for N frames to reach a bare page whose handler only counts them. */
async function transportFloor(): Promise<number> {
  const dir = mkdtempSync(join(tmpdir(), "corvid-bare-"));
  writeFileSync(join(dir, "index.html"), "<!doctype html><title>bare</title>");
  const bare = await servePage(dir);
  const serve = new FakeServe();
  await serve.start();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(bare.url);
    await page.evaluate(
      (url) =>
        new Promise<void>((resolve) => {
          const w = window as unknown as { __n: number };
          w.__n = 0;
          const ws = new WebSocket(url);
          ws.onmessage = () => void w.__n++;
          ws.onopen = () => resolve();
        }),
      `ws://127.0.0.1:${serve.port}/ws?token=${serve.token}`,
    );
    const t0 = Date.now();
    for (let i = 0; i < N; i++) serve.broadcast({ type: "trace", data: rec(i) });
    await page.waitForFunction((n) => (window as unknown as { __n: number }).__n >= n, N, { timeout: 120000, polling: 20 });
    return Date.now() - t0;
  } finally {
    await context.close();
    await serve.stop();
    await bare.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

type Metrics = Record<string, number>;
async function metrics(cdp: CDPSession): Promise<Metrics> {
  const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

/** What the main thread did between two readings of the Chrome DevTools Protocol's `Performance` metrics. */
function mainThread(a: Metrics, b: Metrics): string {
  const ms = (k: string) => ((b[k] - a[k]) * 1000).toFixed(0);
  return `main thread busy ${ms("TaskDuration")} ms: script ${ms("ScriptDuration")} ms, ` +
    `${b.LayoutCount - a.LayoutCount} layouts ${ms("LayoutDuration")} ms, style ${ms("RecalcStyleDuration")} ms`;
}

/**
 * Frame times over 5 s of 2,000 records/s with the timeline scrolled to its
 * middle; `from` gives the index of the first record to send.
 */
async function framesAt2000(page: Page, cdp: CDPSession, send: (frame: unknown) => void, from: number) {
  const list = page.getByTestId("timeline-list");
  await list.evaluate((el) => el.scrollTo({ top: el.scrollHeight / 2 }));
  await page.waitForTimeout(200);
  const topBefore = await list.evaluate((el) => el.scrollTop);
  const firstRowBefore = await list.evaluate((el) => el.querySelector("[role=row]")?.getAttribute("data-pair-id"));
  await page.evaluate(() => {
    const w = window as unknown as { __frames: number[]; __stop?: boolean };
    w.__frames = [];
    w.__stop = false;
    let last = performance.now();
    const tick = (t: number) => {
      if (w.__stop) return;
      w.__frames.push(t - last);
      last = t;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const before = await metrics(cdp);
  let i = from;
  for (let sec = 0; sec < 5; sec++) {
    for (let k = 0; k < 20; k++) {
      for (let j = 0; j < 100; j++) send({ type: "trace", data: rec(i++) });
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const frames = await page.evaluate(() => {
    const w = window as unknown as { __frames: number[]; __stop?: boolean };
    w.__stop = true;
    return w.__frames.slice(1);
  });
  const work = mainThread(before, await metrics(cdp));
  const topAfter = await list.evaluate((el) => el.scrollTop);
  const firstRowAfter = await list.evaluate((el) => el.querySelector("[role=row]")?.getAttribute("data-pair-id"));
  return {
    frames,
    worst: Math.max(...frames),
    over50: frames.filter((f) => f > 50).length,
    work,
    topBefore,
    topAfter,
    firstRowBefore,
    firstRowAfter,
  };
}

it("feed under load", async () => {
  const s = await openPage(browser, site.url, { serve: new FakeServe() });
  await s.page.getByText(/Live: \d+ traces/).waitFor();
  const t0 = Date.now();
  for (let i = 0; i < N; i++) s.serve.broadcast({ type: "trace", data: rec(i) });
  const sendMs = Date.now() - t0;
  // The page keeps a bounded part: what it shows and what it let go of add up to N.
  await s.page.waitForFunction(
    (n) =>
      Number(/Live: (\d+)/.exec(document.querySelector('[data-testid="connection-status"]')?.textContent ?? "")?.[1] ?? 0) +
        Number(document.querySelector("[data-testid=dropped-note]")?.getAttribute("data-dropped") ?? 0) >=
      n,
    N,
    { timeout: 120000, polling: 50 },
  );
  const ingestMs = Date.now() - t0;
  const cdp = await s.context.newCDPSession(s.page);
  await cdp.send("Performance.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };

  // The sidebar's Methods are open from the start; the statistics bar's table is opened too.
  await s.page.getByRole("button", { name: "Methods ▾" }).click();
  const send = (f: unknown) => s.serve.broadcast(f);
  const plain = await framesAt2000(s.page, cdp, send, N);
  await s.page.getByTestId("sidebar").getByText("Errors only").click();
  await s.page.getByTestId("error-summary").waitFor();
  const errorsOnly = await framesAt2000(s.page, cdp, send, N + 10_000);
  const { frames, worst, over50, work, topBefore, topAfter, firstRowBefore, firstRowAfter } = plain;
  await s.close();
  const floorMs = await transportFloor();
  console.log(
    `ingest 100000 records: ${ingestMs} ms (target < 2000)\n` +
      `  of which the test server's send loop: ${sendMs} ms\n` +
      `  the same frames to a bare page that only counts them: ${floorMs} ms (no target; Chromium's delivery)\n` +
      `JS heap at 100000 records: ${(usedSize / 1048576).toFixed(1)} MB (target < 300)\n` +
      `2000 records/s, list scrolled: ${frames.length} frames, worst ${worst.toFixed(1)} ms, ${over50} over 50 ms (target: none over 50)\n` +
      `  ${work}\n` +
      `  scroll position ${topBefore} -> ${topAfter}, first rendered row ${firstRowBefore} -> ${firstRowAfter}\n` +
      `2000 records/s, list scrolled, "Errors only" on: ${errorsOnly.frames.length} frames, worst ${errorsOnly.worst.toFixed(1)} ms, ` +
      `${errorsOnly.over50} over 50 ms (target: none over 50)\n` +
      `  ${errorsOnly.work}\n` +
      `  scroll position ${errorsOnly.topBefore} -> ${errorsOnly.topAfter}, first rendered row ${errorsOnly.firstRowBefore} -> ${errorsOnly.firstRowAfter}`,
  );
}, 300000);

/** A trace file as the page exports it: the meta line, then one record a line. */
function traceFile(n: number): string {
  const lines = [JSON.stringify({ type: "crvd-meta-v1", version: 1, session_id: "bench-0", exported_at: "2024-01-01T00:00:00.000Z", trace_count: n })];
  for (let i = 0; i < n; i++) lines.push(JSON.stringify(rec(i)));
  return lines.join("\n") + "\n";
}

it("import of a trace file", async () => {
  const dir = mkdtempSync(join(tmpdir(), "corvid-import-"));
  const file = join(dir, "bench.mcp-trace");
  const text = traceFile(N);
  writeFileSync(file, text);
  const s = await openPage(browser, site.url, { serve: new FakeServe() });
  try {
    await s.page.getByText(/Live: \d+ traces/).waitFor();
    // The file goes in by its path, as a file chooser gives it, so no copy
    // of its bytes through the test's connection is timed.
    const t0 = Date.now();
    await s.page.getByTestId("import-input").setInputFiles(file);
    await s.page.getByRole("status").getByText("Imported 100000 traces").waitFor({ timeout: 120000 });
    await s.page.getByTestId("call-count").getByText("50000 / 50000 calls").waitFor({ timeout: 120000 });
    await s.page.locator('[data-pair-id$=":49999"]').waitFor({ timeout: 120000 });
    const importMs = Date.now() - t0;
    console.log(
      `import of a trace file of 100000 records (${(text.length / 1048576).toFixed(1)} MB): ${importMs} ms ` +
        `from the file handed to the import to "50000 / 50000 calls" and the last row shown (target < 2000)`,
    );
  } finally {
    await s.close();
    rmSync(dir, { recursive: true, force: true });
  }
}, 300000);

/** A tool result of about 5 MB: a long text and a table of rows beneath it. */
function bigResult(): { text: string; bytes: number } {
  const rows = [];
  for (let i = 0; rows.length < 24_000; i++) {
    rows.push({ id: i, name: "row-" + i, tags: ["a", "b", "c"].map((t) => t + (i % 17)), score: i / 7, note: "x".repeat(100) });
  }
  const value = { content: [{ type: "text", text: "lorem ipsum ".repeat(90_000) }], structuredContent: { rows }, isError: false };
  const text = JSON.stringify(value);
  return { text, bytes: Buffer.byteLength(text) };
}

const median = (a: number[]) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

it("detail panel on a 5 MB result", async () => {
  const s = await openPage(browser, site.url, { serve: new FakeServe() });
  try {
    await s.page.getByText(/Live: \d+ traces/).waitFor();
    const { text, bytes } = bigResult();
    const base = { session_id: "big", ts: 1_700_000_000, transport: "http" };
    s.serve.broadcast({ type: "trace", data: { ...base, direction: "client->server", method: "tools/call", msg_id: "1", params_json: '{"name":"dump"}' } });
    s.serve.broadcast({ type: "trace", data: { ...base, ts: base.ts + 0.5, direction: "server->client", method: null, msg_id: "1", result_json: text } });
    await s.page.locator('[data-pair-id="big:1"][data-status="slow"]').waitFor();
    // In the page, one after the other: a bare JSON.parse of the text, then the
    // panel opened on the pair (click to the result section laid out) and closed.
    const runs = await s.page.evaluate(async (text) => {
      const settle = async (done: () => boolean) => {
        for (let k = 0; k < 1000 && !done(); k++) await (k < 50 ? Promise.resolve() : new Promise((r) => setTimeout(r, 0)));
      };
      const parse: number[] = [];
      const open: number[] = [];
      const sized: number[] = [];
      for (let k = 0; k < 7; k++) {
        let t0 = performance.now();
        JSON.parse(text);
        parse.push(performance.now() - t0);
        const row = document.querySelector('[data-pair-id="big:1"]') as HTMLElement;
        t0 = performance.now();
        row.click();
        await settle(() => document.querySelector("[data-section=result]") !== null);
        document.querySelector("[data-section=result]")!.getBoundingClientRect();
        open.push(performance.now() - t0);
        const size = () => document.querySelector("[data-section=result] [data-testid=section-size]")?.textContent ?? "";
        await settle(() => size() !== "");
        sized.push(performance.now() - t0);
        (document.querySelector('[data-testid=detail-panel] [title="Close"]') as HTMLElement).click();
        await settle(() => document.querySelector("[data-testid=detail-panel]") === null);
        await new Promise((r) => setTimeout(r, 50));
      }
      return { parse, open, sized };
    }, text);
    const p = median(runs.parse);
    const o = median(runs.open);
    console.log(
      `detail panel on a ${(bytes / 1048576).toFixed(1)} MB result: opened in ${o.toFixed(1)} ms (median of ${runs.open.length}; first ${runs.open[0].toFixed(1)} ms), ` +
        `bare JSON.parse of the same text ${p.toFixed(1)} ms: ${(o / p).toFixed(2)}× (target at most 3×)\n` +
        `  its size label shown ${median(runs.sized).toFixed(1)} ms after the click (median)\n` +
        `  open: ${runs.open.map((x) => x.toFixed(1)).join(", ")} ms; parse: ${runs.parse.map((x) => x.toFixed(1)).join(", ")} ms`,
    );
  } finally {
    await s.close();
  }
}, 300000);
