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
import type { Browser } from "playwright-core";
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

const rec = (i: number) => ({
  session_id: "bench-" + (i % 7), ts: 1_700_000_000 + i / 1000, direction: i % 2 ? "server->client" : "client->server",
  transport: "stdio", method: i % 2 ? null : "tools/call", msg_id: String(i >> 1),
  params_json: i % 2 ? null : '{"name":"t","arguments":{}}', result_json: i % 2 ? '{"content":[]}' : null, error_json: null,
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

it("feed under load", async () => {
  const s = await openPage(browser, site.url, { serve: new FakeServe() });
  await s.page.getByText(/Live: \d+ traces/).waitFor();
  const t0 = Date.now();
  for (let i = 0; i < N; i++) s.serve.broadcast({ type: "trace", data: rec(i) });
  const sendMs = Date.now() - t0;
  await s.page.getByText("Live: 100000 traces").waitFor({ timeout: 120000 });
  const ingestMs = Date.now() - t0;
  const cdp = await s.context.newCDPSession(s.page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };

  const list = s.page.getByTestId("timeline-list");
  await list.evaluate((el) => el.scrollTo({ top: el.scrollHeight / 2 }));
  await s.page.waitForTimeout(200);
  const topBefore = await list.evaluate((el) => el.scrollTop);
  const firstRowBefore = await list.evaluate((el) => el.querySelector("[role=row]")?.getAttribute("data-pair-id"));
  await s.page.evaluate(() => {
    const w = window as unknown as { __frames: number[] };
    w.__frames = [];
    let last = performance.now();
    const tick = (t: number) => { w.__frames.push(t - last); last = t; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  let n = N;
  for (let sec = 0; sec < 5; sec++) {
    for (let k = 0; k < 20; k++) {
      for (let j = 0; j < 100; j++) s.serve.broadcast({ type: "trace", data: rec(n++) });
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const frames = await s.page.evaluate(() => (window as unknown as { __frames: number[] }).__frames.slice(1));
  const worst = Math.max(...frames);
  const over50 = frames.filter((f) => f > 50).length;
  const topAfter = await list.evaluate((el) => el.scrollTop);
  const firstRowAfter = await list.evaluate((el) => el.querySelector("[role=row]")?.getAttribute("data-pair-id"));
  await s.close();
  const floorMs = await transportFloor();
  console.log(
    `ingest 100000 records: ${ingestMs} ms (target < 2000)\n` +
      `  of which the test server's send loop: ${sendMs} ms\n` +
      `  the same frames to a bare page that only counts them: ${floorMs} ms (no target; Chromium's delivery)\n` +
      `JS heap at 100000 records: ${(usedSize / 1048576).toFixed(1)} MB (target < 300)\n` +
      `2000 records/s, list scrolled: ${frames.length} frames, worst ${worst.toFixed(1)} ms, ${over50} over 50 ms (target: none over 50)\n` +
      `  scroll position ${topBefore} -> ${topAfter}, first rendered row ${firstRowBefore} -> ${firstRowAfter}`,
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
