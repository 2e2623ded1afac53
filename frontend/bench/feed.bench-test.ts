// Page-level benchmark (not part of `npm test`): `npm run bench`.
// Ingest of 100,000 records, frame times at 2,000 records/s with the list
// scrolled, and the page's JS heap at 100,000 records.
import { afterAll, beforeAll, inject, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium, openPage, servePage } from "../e2e/harness";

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

it("feed under load", async () => {
  const s = await openPage(browser, site.url);
  await s.page.getByText(/Live: \d+ traces/).waitFor();
  const t0 = Date.now();
  for (let i = 0; i < 100_000; i++) s.serve.broadcast({ type: "trace", data: rec(i) });
  await s.page.getByText("Live: 100000 traces").waitFor({ timeout: 120000 });
  const ingestMs = Date.now() - t0;
  const cdp = await s.context.newCDPSession(s.page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };

  await s.page.getByTestId("timeline-list").evaluate((el) => el.scrollTo({ top: el.scrollHeight / 2 }));
  await s.page.evaluate(() => {
    const w = window as unknown as { __frames: number[] };
    w.__frames = [];
    let last = performance.now();
    const tick = (t: number) => { w.__frames.push(t - last); last = t; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  let n = 100_000;
  for (let sec = 0; sec < 5; sec++) {
    for (let k = 0; k < 20; k++) {
      for (let j = 0; j < 100; j++) s.serve.broadcast({ type: "trace", data: rec(n++) });
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const frames = await s.page.evaluate(() => (window as unknown as { __frames: number[] }).__frames.slice(1));
  const worst = Math.max(...frames);
  console.log(
    `ingest 100000 records: ${ingestMs} ms (target < 2000)\n` +
      `JS heap at 100000 records: ${(usedSize / 1048576).toFixed(1)} MB (target < 300)\n` +
      `2000 records/s, list scrolled: ${frames.length} frames, worst ${worst.toFixed(1)} ms (target <= 50)`,
  );
  await s.close();
}, 300000);
