import { readFileSync } from "node:fs";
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
    // The page keeps to the window's policy: no script, style or connection is refused.
    expect(await s.violations()).toEqual([]);
    await s.close();
  }
});

const chip = () => s.page.getByTestId("connection-status");
const rows = () => s.page.locator("[data-pair-id]");
const req = (sid: string, id: string, ts: number, method = "tools/call") => ({
  session_id: sid, ts, direction: "client->server", transport: "stdio", method, msg_id: id,
  params_json: "{}", result_json: null, error_json: null,
});
const resp = (sid: string, id: string, ts: number) => ({
  session_id: sid, ts, direction: "server->client", transport: "stdio", method: null, msg_id: id,
  params_json: null, result_json: '{"content":[]}', error_json: null,
});

async function live() {
  await expect.poll(() => chip().innerText()).toMatch(/^Local\s*Live: \d+ traces$/);
}

describe("the page in Chromium", () => {
  it("connects with the token to the port the back end reports, and Try demo shows 8 pairs", async () => {
    s = await openPage(browser, site.url);
    await live();
    expect(s.serve.clientCount).toBe(1);
    await expect.poll(() => s.page.getByText("No traces yet").count()).toBe(1);
    await s.page.getByRole("button", { name: "Try demo" }).click();
    await expect.poll(() => rows().count()).toBe(8);
    expect(await rows().evaluateAll((els) => els.map((e) => e.getAttribute("data-status")))).toEqual([
      "done", "done", "slow", "slow", "error", "done", "slow", "slow",
    ]);
    expect(await s.page.getByTestId("call-count").innerText()).toBe("8 / 8 calls");
    expect(await chip().innerText()).toContain("Live: 16 traces");
    expect(s.serve.store).toHaveLength(16);
    const firstAuth = s.calls.findIndex((c) => c.cmd === "get_sidecar_auth");
    expect(firstAuth).toBeGreaterThan(s.calls.findIndex((c) => c.cmd === "get_settings"));
  });

  it("follows live frames at the bottom and offers ↓ Live when scrolled up", async () => {
    s = await openPage(browser, site.url);
    await live();
    const t = 1_700_000_000;
    for (let i = 0; i < 120; i++) s.serve.capture(req("live-1", String(i), t + i));
    await expect.poll(() => s.page.locator('[data-pair-id="live-1:119"]').isVisible()).toBe(true);
    const scroller = s.page.getByTestId("timeline-list");
    // A user scrolls in many steps; one step right after a burst of rows can merge with the list's own scroll.
    await expect
      .poll(async () => {
        await scroller.evaluate((el) => el.scrollBy({ top: -400 }));
        return s.page.getByRole("button", { name: "↓ Live" }).count();
      })
      .toBe(1);
    s.serve.capture(req("live-1", "120", t + 120));
    await expect.poll(() => s.page.getByTestId("call-count").innerText()).toBe("121 / 121 calls");
    expect(await s.page.locator('[data-pair-id="live-1:120"]').count()).toBe(0);
    await s.page.getByRole("button", { name: "↓ Live" }).click();
    await expect.poll(() => s.page.locator('[data-pair-id="live-1:120"]').isVisible()).toBe(true);
    s.serve.capture(req("live-1", "121", t + 121));
    await expect.poll(() => s.page.locator('[data-pair-id="live-1:121"]').isVisible()).toBe(true);
  });

  it("shows Reconnecting… while serve is down and merges the history when it returns", async () => {
    s = await openPage(browser, site.url);
    await live();
    const t = 1_700_000_100;
    s.serve.capture(req("r", "1", t));
    await expect.poll(() => s.page.locator('[data-pair-id="r:1"]').getAttribute("data-status")).toBe("in-flight");
    const port = s.serve.port;
    await s.serve.stop();
    await expect.poll(() => chip().innerText()).toContain("Reconnecting…");
    // The response is stored while the page cannot hear it.
    s.serve.capture(resp("r", "1", t + 0.05), false);
    s.serve.capture(req("r", "2", t + 1), false);
    await s.serve.start(port);
    await expect.poll(() => chip().innerText(), { timeout: 15000 }).toContain("Live: 3 traces");
    await expect.poll(() => s.page.locator('[data-pair-id="r:1"]').getAttribute("data-status")).toBe("done");
    expect(await rows().count()).toBe(2);
  });

  it("stays connected through a 10 MiB request and its answer, shows them, and marks a cut record", async () => {
    s = await openPage(browser, site.url);
    await live();
    const auths = s.calls.filter((c) => c.cmd === "get_sidecar_auth").length;
    const t = 1_700_000_200;
    const big = JSON.stringify({ text: "x".repeat(10 << 20) });
    s.serve.capture({ ...req("big", "1", t), params_json: big });
    s.serve.capture({ ...resp("big", "1", t + 0.01), result_json: big });
    s.serve.capture({ ...req("big", "2", t + 1), params_json: '{"text":"xx', truncated_from: 20 << 20 });
    s.serve.capture(req("big", "3", t + 2));
    await expect.poll(() => s.page.locator('[data-pair-id="big:3"]').isVisible(), { timeout: 20000 }).toBe(true);
    expect(await s.page.locator('[data-pair-id="big:1"]').getAttribute("data-status")).not.toBe("in-flight");
    const cut = s.page.locator('[data-pair-id="big:2"] [data-testid="cut-mark"]');
    expect(await cut.getAttribute("title")).toContain("20.0 MiB");
    expect(await s.page.locator('[data-pair-id="big:1"] [data-testid="cut-mark"]').count()).toBe(0);
    // The socket was never closed: no new attempt asked for the token.
    expect(await chip().innerText()).toMatch(/Live: 4 traces/);
    expect(s.calls.filter((c) => c.cmd === "get_sidecar_auth").length).toBe(auths);
    expect(s.serve.clientCount).toBe(1);
  });

  it("the Reconnect button tries at once", async () => {
    s = await openPage(browser, site.url);
    await live();
    const port = s.serve.port;
    await s.serve.stop();
    await expect.poll(() => chip().innerText()).toContain("Reconnecting…");
    await s.serve.start(port);
    const before = s.calls.filter((c) => c.cmd === "get_sidecar_auth").length;
    await s.page.getByRole("button", { name: "Reconnect" }).click();
    await live();
    expect(s.calls.filter((c) => c.cmd === "get_sidecar_auth").length).toBeGreaterThan(before);
  });

  it("downloads the CSV and a pair's trace file with the expected bytes", async () => {
    s = await openPage(browser, site.url);
    await live();
    const t = 1_700_000_000.5;
    s.serve.capture(req("csv", "1", t, "=danger"));
    s.serve.capture({ ...resp("csv", "1", t + 0.0123), result_json: null, error_json: '{"code":-32603,"message":"Internal \\"x\\" error"}' });
    await expect.poll(() => rows().count()).toBe(1);

    const [csv] = await Promise.all([s.page.waitForEvent("download"), s.page.getByTitle("Export 1 visible pairs as CSV").click()]);
    expect(csv.suggestedFilename()).toMatch(/^mcp-traces-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$/);
    expect(readFileSync((await csv.path())!, "utf8")).toBe(
      "id,session_id,method,transport,status,latency_ms,timestamp,error_code,error_message\n" +
        '"csv:1","csv","\'=danger","stdio","error","12.3","2023-11-14T22:13:20.500Z","\'-32603","Internal ""x"" error"',
    );

    await rows().first().click();
    await expect.poll(() => s.page.getByTestId("detail-panel").count()).toBe(1);
    const [pair] = await Promise.all([s.page.waitForEvent("download"), s.page.keyboard.press("Control+e")]);
    expect(pair.suggestedFilename()).toBe("trace-csv-1.mcp-trace");
    const lines = readFileSync((await pair.path())!, "utf8").split("\n");
    expect(lines).toHaveLength(4);
    expect(lines[3]).toBe("");
    expect(lines[0]).toMatch(/^\{"version":1,"session_id":"csv","exported_at":"[^"]+Z","trace_count":2\}$/);
    expect(lines[1]).toBe(JSON.stringify(s.serve.store[0]));
    expect(lines[2]).toBe(JSON.stringify(s.serve.store[1]));
  });

  it("keyboard map: arrows, Escape, Ctrl+, Ctrl+B, Ctrl+Shift+X, and no reload", async () => {
    s = await openPage(browser, site.url);
    await live();
    for (let i = 0; i < 3; i++) s.serve.capture(req(i === 2 ? "other" : "kb", String(i), 1_700_000_000 + i));
    await expect.poll(() => rows().count()).toBe(3);
    const selectedId = () => s.page.locator('[data-pair-id][aria-selected="true"]').getAttribute("data-pair-id").catch(() => null);
    await s.page.evaluate(() => ((window as unknown as { __marker: number }).__marker = 42));
    await s.page.keyboard.press("ArrowDown");
    await expect.poll(selectedId).toBe("kb:0");
    await s.page.keyboard.press("ArrowUp");
    await expect.poll(selectedId).toBe("other:2");
    await s.page.keyboard.press("ArrowDown");
    await expect.poll(selectedId).toBe("kb:0");
    await s.page.keyboard.press("Escape");
    await expect.poll(() => s.page.getByTestId("detail-panel").count()).toBe(0);
    await s.page.keyboard.press("F5");
    await s.page.keyboard.press("Control+r");
    await s.page.waitForTimeout(300);
    expect(await s.page.evaluate(() => (window as unknown as { __marker?: number }).__marker)).toBe(42);

    await s.page.getByTestId("sidebar").getByTitle("kb").click();
    await expect.poll(() => s.page.getByTestId("call-count").innerText()).toBe("2 / 3 calls");
    await s.page.keyboard.press("Control+Shift+X");
    await expect.poll(() => s.page.getByTestId("call-count").innerText()).toBe("3 / 3 calls");

    expect(await s.page.getByTestId("suite-panel").isVisible()).toBe(true);
    await s.page.keyboard.press("Control+b");
    await expect.poll(() => s.page.getByTestId("suite-panel").isVisible()).toBe(false);
    await s.page.keyboard.press("Control+,");
    await expect.poll(() => s.page.getByRole("dialog", { name: "Settings" }).count()).toBe(1);
    await s.page.keyboard.press("ArrowDown");
    expect(await s.page.locator('[data-pair-id][aria-selected="true"]').count()).toBe(0);
  });

  it("shows the back end's banners", async () => {
    s = await openPage(browser, site.url);
    await live();
    await expect.poll(() => s.calls.filter((c) => c.cmd === "plugin:event|listen").length).toBeGreaterThanOrEqual(2);
    await s.emit("sidecar-dead", { reason: "exit code 3", status: 3 });
    await expect.poll(() => s.page.getByTestId("sidecar-banner").innerText()).toContain(
      "Sidecar process stopped: exit code 3. Reopen the app to restart.",
    );
    await s.emit("update-available", { version: "0.4.0", notes: "javascript:alert(1)" });
    await expect.poll(() => s.page.getByTestId("update-banner").innerText()).toContain("v0.4.0 available");
    expect(await s.page.getByRole("button", { name: "What's new" }).count()).toBe(0);
    s.handlers.set("download_and_install_update", () => { throw "signature mismatch"; });
    await s.page.getByRole("button", { name: "Install now" }).click();
    await expect.poll(() => s.page.getByTestId("update-banner").innerText()).toContain("Install failed — try again or update manually.");
    expect(await s.page.getByRole("button", { name: "Retry" }).count()).toBe(1);
  });

  it("imports a trace file into its own session and deletes it without the store", async () => {
    s = await openPage(browser, site.url);
    await live();
    const file =
      '{"type":"crvd-meta-v1","version":1,"session_id":"x","exported_at":"2024-01-01T00:00:00.000Z","trace_count":2}\r\n' +
      JSON.stringify({ ...req("x", "1", 1_700_000_000), req_id: 9 }) + "\r\n" +
      JSON.stringify(resp("x", "1", 1_700_000_000.1)) + "\r\n\r\n";
    await s.page.getByTestId("import-input").setInputFiles({ name: "a.mcp-trace", mimeType: "application/jsonl", buffer: Buffer.from(file) });
    await expect.poll(() => s.page.getByRole("status").allInnerTexts()).toContain("Imported 2 traces");
    await expect.poll(() => rows().count()).toBe(1);
    expect(await s.page.getByTestId("sidebar").innerText()).toContain("import");
    expect(await chip().innerText()).toContain("Live: 0 traces");
    await s.page.getByTestId("sidebar").getByTitle("Delete session").click();
    await expect.poll(() => s.page.getByRole("status").allInnerTexts()).toContain("Session removed from view");
    expect(s.calls.some((c) => c.cmd === "delete_session")).toBe(false);
    expect(await rows().count()).toBe(0);
  });

  it("deletes a stored session through the back end", async () => {
    s = await openPage(browser, site.url);
    await live();
    s.serve.capture(req("stored", "1", 1_700_000_000));
    await expect.poll(() => rows().count()).toBe(1);
    await s.page.getByTestId("sidebar").getByTitle("Delete session").click();
    await expect.poll(() => s.page.getByRole("status").allInnerTexts()).toContain("Session deleted (3 traces)");
    expect(s.calls.find((c) => c.cmd === "delete_session")?.args).toEqual({ sessionId: "stored" });
    // A frame of the removed session does not bring it back.
    s.serve.capture(req("stored", "2", 1_700_000_001));
    await s.page.waitForTimeout(300);
    expect(await rows().count()).toBe(0);
  });

  it("renders the timeline (screenshot on request)", async () => {
    s = await openPage(browser, site.url);
    await live();
    await s.page.getByRole("button", { name: "Try demo" }).click();
    await expect.poll(() => rows().count()).toBe(8);
    await s.page.locator("[data-pair-id]").nth(2).click();
    if (process.env.CORVID_SHOT) await s.page.screenshot({ path: process.env.CORVID_SHOT });
  });
});
