// The page as a user meets it in the window: the keyboard keeps the selection
// in view, the timeline's columns fit beside the detail panel, an import says
// what it left out, and the shell's download notices are shown.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium, openPage, servePage, type Session } from "./harness";

let browser: Browser;
let site: { url: string; close(): Promise<void> };
let s: Session;

beforeAll(async () => {
  site = await servePage(inject("pageDir"));
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await site?.close();
});
afterEach(async () => {
  if (s) {
    expect(await s.violations()).toEqual([]);
    await s.close();
  }
});

const T = 1_700_000_000;
const rows = () => s.page.locator("[data-pair-id]");
const toasts = () => s.page.getByRole("status").allInnerTexts();
const req = (sid: string, id: string, ts: number, extra: Record<string, unknown> = {}) => ({
  session_id: sid, ts, direction: "client->server", transport: "stdio", method: "tools/call", msg_id: id,
  params_json: "{}", result_json: null, error_json: null, ...extra,
});
const resp = (sid: string, id: string, ts: number) => ({
  session_id: sid, ts, direction: "server->client", transport: "stdio", method: null, msg_id: id,
  params_json: null, result_json: '{"content":[]}', error_json: null,
});

async function withPairs(n: number, extra: (i: number) => Record<string, unknown> = () => ({})) {
  s = await openPage(browser, site.url);
  // Live first: records stored before the feed is open come back only as the
  // history, which holds the latest 300.
  await expect.poll(() => s.page.getByTestId("connection-status").innerText(), { timeout: 60_000 }).toMatch(/^Local\s*Live:/);
  await s.serve.captureAll(
    Array.from({ length: n }, (_, i) => [req("kb", String(i), T + i, extra(i)), resp("kb", String(i), T + i + 0.0125)]).flat(),
  );
  // 2n frames at once: on a busy machine that takes longer than one poll's
  // usual wait.
  await expect.poll(() => s.page.getByTestId("call-count").innerText(), { timeout: 60_000 }).toBe(`${n} / ${n} calls`);
}

/** The selected row's box and the list's, or null while the selected row is not drawn. */
const selectedInList = () =>
  s.page.evaluate(() => {
    const row = document.querySelector('[data-pair-id][aria-selected="true"]');
    const list = document.querySelector('[data-testid="timeline-list"]');
    if (!row || !list) return null;
    const r = row.getBoundingClientRect();
    const l = list.getBoundingClientRect();
    return { id: row.getAttribute("data-pair-id"), inside: r.top >= l.top && r.bottom <= l.top + list.clientHeight };
  });

// A busy machine may take a minute for the page's start and another for the
// records (see withPairs).
describe("the window as a user meets it", { timeout: 180_000 }, () => {
  it("ArrowDown keeps the selected row in view, ArrowUp from the first row shows the last", async () => {
    await withPairs(200);
    for (let i = 0; i < 30; i++) await s.page.keyboard.press("ArrowDown");
    await expect.poll(selectedInList).toEqual({ id: "kb:29", inside: true });
    // The least scrolling: the row sits against the bottom edge.
    const edge = await s.page.evaluate(() => {
      const row = document.querySelector('[data-pair-id][aria-selected="true"]')!.getBoundingClientRect();
      const list = document.querySelector('[data-testid="timeline-list"]')!;
      return Math.round(list.getBoundingClientRect().top + list.clientHeight - row.bottom);
    });
    expect(edge).toBe(0);
    for (let i = 0; i < 29; i++) await s.page.keyboard.press("ArrowUp");
    await expect.poll(selectedInList).toEqual({ id: "kb:0", inside: true });
    await s.page.keyboard.press("ArrowUp");
    await expect.poll(selectedInList).toEqual({ id: "kb:199", inside: true });
  });

  it("moving the selection up stops following the end", async () => {
    await withPairs(40);
    await s.page.keyboard.press("ArrowUp");
    await expect.poll(selectedInList).toEqual({ id: "kb:39", inside: true });
    await s.page.keyboard.press("ArrowUp");
    await expect.poll(selectedInList).toEqual({ id: "kb:38", inside: true });
    await s.serve.captureAll(Array.from({ length: 40 }, (_, i) => req("kb", String(40 + i), T + 40 + i)));
    await expect.poll(() => s.page.getByTestId("call-count").innerText()).toBe("80 / 80 calls");
    await s.page.waitForTimeout(200);
    expect(await selectedInList()).toEqual({ id: "kb:38", inside: true });
    expect(await s.page.getByRole("button", { name: "↓ Live" }).count()).toBe(1);
  });

  // 300,000 rows are taller than the list's element may be: its scroll is
  // spread over them, one pixel of it more than one of the rows'.
  it("keeps the selection in view in a list of 300,000 imported pairs", async () => {
    s = await openPage(browser, site.url);
    const n = 300_000;
    // Each record as short as a file may have it, the file handed over by its path (quicker than its bytes).
    const dir = mkdtempSync(join(tmpdir(), "corvid-import-"));
    const file = join(dir, "big.mcp-trace");
    writeFileSync(file, Array.from({ length: n }, (_, i) => `{"ts":${T + i},"direction":"client->server","transport":"stdio","method":"m","msg_id":"${i}"}\n`).join(""));
    await s.page.getByTestId("import-input").setInputFiles(file);
    rmSync(dir, { recursive: true });
    await expect.poll(toasts, { timeout: 120_000 }).toContain(`Imported ${n} traces`);
    // The import is a session of its own: the rows are told apart by their message ids.
    const selected = async () => {
      const got = await selectedInList();
      return got && { id: got.id!.split(":").at(-1), inside: got.inside };
    };
    await s.page.keyboard.press("ArrowDown");
    await expect.poll(selected).toEqual({ id: "0", inside: true });
    await s.page.keyboard.press("ArrowUp");
    await expect.poll(selected).toEqual({ id: String(n - 1), inside: true });
    // Past the view's top edge: the list scrolls up to the selection.
    for (let i = 0; i < 40; i++) await s.page.keyboard.press("ArrowUp");
    await expect.poll(selected).toEqual({ id: String(n - 41), inside: true });
  });

  // The sidebar, the handle and the detail panel leave the timeline 452 px at
  // 1200 px; the narrowest is the window's smallest width with the panel as wide as it goes.
  it.each([
    ["1200 × 800, a row selected", 1200, 0],
    ["1000 × 700, the detail panel at its widest", 1000, -1000],
    ["1600 × 800, a row selected", 1600, 0],
  ])("%s: no horizontal scroll bar, the headings apart, cut text with a tooltip", async (_, width, drag) => {
    await withPairs(30, (i) =>
      i % 3 === 0 ? { method: "tools/call_a_tool_with_a_very_long_name_" + i, server_name: "a-server-with-a-long-name", client: "claude-desktop" } : {},
    );
    await s.page.setViewportSize({ width, height: width === 1000 ? 700 : 800 });
    await rows().nth(3).click();
    await expect.poll(() => s.page.getByTestId("detail-panel").count()).toBe(1);
    if (drag) {
      const h = (await s.page.getByTestId("resize-handle").boundingBox())!;
      await s.page.mouse.move(h.x + 2, h.y + h.height / 2);
      await s.page.mouse.down();
      await s.page.mouse.move(h.x + 2 + drag, h.y + h.height / 2, { steps: 4 });
      await s.page.mouse.up();
      // 900 px asked for; the timeline keeps its least width (1000 − 224 − 4 − 240).
      await expect.poll(async () => (await s.page.getByTestId("detail-box").boundingBox())!.width).toBe(532);
    }
    await s.page.waitForTimeout(100);
    if (process.env.CORVID_SHOT) await s.page.screenshot({ path: process.env.CORVID_SHOT.replace(/\.png$/, `-${width}.png`) });
    const layout = await s.page.evaluate(() => {
      const list = document.querySelector('[data-testid="timeline-list"]')!;
      const heads = [...document.querySelectorAll("[data-heading]")].map((e) => {
        const r = e.getBoundingClientRect();
        return { text: (e as HTMLElement).innerText, left: r.left, right: r.right, cut: e.scrollWidth > e.clientWidth };
      });
      const overflowing = [...document.querySelectorAll("*")].filter(
        (e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== "hidden" && getComputedStyle(e).overflowX !== "visible",
      );
      // Cells whose text is cut: each must end in an ellipsis and carry a tooltip
      // (its text, or for a clock time the full timestamp).
      const cut = [...document.querySelectorAll("[data-pair-id] *")]
        .filter((e) => e.children.length === 0 && e.scrollWidth > e.clientWidth)
        .map((e) => ({
          text: (e as HTMLElement).innerText,
          ellipsis: getComputedStyle(e).textOverflow === "ellipsis",
          tooltip: (e.closest("[title]") as HTMLElement | null)?.title ?? "",
        }));
      return {
        page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        listWide: list.scrollWidth - list.clientWidth,
        listRight: list.getBoundingClientRect().right,
        heads,
        overflowing: overflowing.map((e) => e.outerHTML.slice(0, 80)),
        cut,
      };
    });
    expect(layout.page).toBe(0);
    expect(layout.listWide).toBe(0);
    expect(layout.overflowing).toEqual([]);
    expect(layout.heads.map((h) => h.text)).toContain("LATENCY");
    for (let i = 1; i < layout.heads.length; i++) expect(layout.heads[i].left).toBeGreaterThanOrEqual(layout.heads[i - 1].right);
    expect(layout.heads.at(-1)!.right).toBeLessThanOrEqual(layout.listRight);
    expect(layout.heads.filter((h) => h.cut)).toEqual([]);
    for (const c of layout.cut) {
      expect(c.ellipsis, c.text).toBe(true);
      if (/^\d\d\/\d\d /.test(c.text)) expect(c.tooltip).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
      else expect(c.tooltip, c.text).toContain(c.text);
    }
    if (width === 1600) expect(layout.heads.map((h) => h.text)).toEqual(["METHOD", "SESSION", "VIA", "SERVER / CLIENT", "LATENCY", "TIME (ABS)"]);
  });

  it.each([
    [
      "a file cut mid-line, a wrong-typed record, a blank line",
      [req("f", "1", T), resp("f", "1", T + 0.1), req("f", "bad", T + 0.2, { method: 42 }), req("f", "2", T + 0.3, { ts: "yesterday" })]
        .map((r) => JSON.stringify(r))
        .join("\n") + "\n\n" + JSON.stringify(req("f", "3", T + 1)).slice(0, 40),
      "Imported 2 traces (3 lines skipped)",
      1,
    ],
    ["a whole file", JSON.stringify(req("f", "1", T)) + "\n" + JSON.stringify(resp("f", "1", T + 0.1)) + "\n", "Imported 2 traces", 1],
    ["nothing usable", '{"method":42}\n\n{broken', "No traces found in that file", 0],
  ])("imports %s: the toast counts, the good records are shown", async (_, file, toast, pairs) => {
    s = await openPage(browser, site.url);
    await s.page.getByTestId("import-input").setInputFiles({ name: "t.mcp-trace", mimeType: "application/jsonl", buffer: Buffer.from(file) });
    await expect.poll(toasts).toContain(toast);
    await expect.poll(() => rows().count()).toBe(pairs);
    if (pairs) expect(await rows().first().getAttribute("data-status")).toBe("done");
  });

  it("says where the window saved a download, or why it could not", async () => {
    s = await openPage(browser, site.url);
    await expect.poll(() => s.calls.filter((c) => c.cmd === "plugin:event|listen" && String(c.args.event).startsWith("download-")).length).toBe(2);
    await s.emit("download-saved", { name: "mcp-traces (1).csv", path: "/home/u/Downloads/mcp-traces (1).csv" });
    await expect.poll(toasts).toContain("Saved mcp-traces (1).csv in Downloads");
    await s.emit("download-failed", { name: "lost.csv", error: "No space left on device" });
    await expect.poll(toasts).toContain("Could not save lost.csv: No space left on device");
  });
});
