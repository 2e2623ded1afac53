import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from "vitest";
import type { Browser } from "playwright-core";
import { FakeServe, Stranger } from "./fakeServe";
import { launchChromium, openPage, servePage, type Session } from "./harness";
import { SIDECAR } from "./serve";

const EVERYTHING = join(import.meta.dirname, "..", "..", "sidecar", "tests", "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");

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

/** The first session's "Delete", confirmed. */
async function deleteFromSidebar() {
  const bar = s.page.getByTestId("sidebar");
  await bar.getByLabel("Session actions").first().click();
  await bar.getByRole("button", { name: "Delete", exact: true }).click();
  await bar.getByRole("button", { name: "Yes", exact: true }).click();
}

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
    s.serve.captureAll(Array.from({ length: 120 }, (_, i) => req("live-1", String(i), t + i)));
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

    await s.page.getByTestId("sidebar").getByRole("button", { name: "kb", exact: true }).click();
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

  it("never puts the token on the wire to a listener that cannot prove it, and says another program holds the port", async () => {
    const stranger = new Stranger();
    const t = await openPage(browser, site.url, { serve: stranger });
    s = t as unknown as Session;
    await expect.poll(() => s.page.getByTestId("sidecar-banner").count(), { timeout: 15000 }).toBe(1);
    expect(await s.page.getByTestId("sidecar-banner").innerText()).toContain(
      `Live feed not connected: port ${stranger.port} is held by a program that is not Corvid's serve. Choose another port in Settings.`,
    );
    expect(await chip().innerText()).not.toMatch(/Live:/);
    const seen = stranger.received.toString("latin1");
    expect(seen).toContain("GET /ws HTTP/1.1");
    expect(seen).not.toContain("token=");
    expect(seen).not.toContain(stranger.token);
    // Each attempt asked the back end afresh and sent only its hello: no
    // answer (nor the token) to a challenge that did not prove the token.
    expect(s.calls.filter((c) => c.cmd === "get_sidecar_auth").length).toBeGreaterThanOrEqual(2);
    expect(stranger.messages.length).toBeGreaterThanOrEqual(2);
    for (const m of stranger.messages) {
      expect(m).not.toContain(stranger.token);
      expect(Object.keys(JSON.parse(m) as object)).toEqual(["type", "nonce"]);
      expect((JSON.parse(m) as { type: string }).type).toBe("hello");
    }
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
    await deleteFromSidebar();
    await expect.poll(() => s.page.getByRole("status").allInnerTexts()).toContain("Session removed from view");
    expect(s.calls.some((c) => c.cmd === "delete_session")).toBe(false);
    expect(await rows().count()).toBe(0);
  });

  it("a session's tooltip goes with its row when the session is deleted under a still mouse", async () => {
    s = await openPage(browser, site.url);
    await live();
    s.serve.capture(req("stored", "1", 1_700_000_000));
    const bar = s.page.getByTestId("sidebar");
    const name = bar.locator('[data-session="stored"] button').first();
    await name.hover();
    const tooltip = s.page.getByRole("tooltip");
    await expect.poll(() => tooltip.innerText()).toContain("stored");
    // No native title is left for the web view to keep on screen.
    expect(await name.getAttribute("title")).toBeNull();
    // Deleted without moving the mouse: the clicks are sent to the elements.
    await bar.getByLabel("Session actions").first().dispatchEvent("click");
    await bar.getByRole("button", { name: "Delete", exact: true }).dispatchEvent("click");
    await bar.getByRole("button", { name: "Yes", exact: true }).dispatchEvent("click");
    await expect.poll(() => bar.locator('[data-session="stored"]').count()).toBe(0);
    expect(await tooltip.count()).toBe(0);
  });

  it("deletes a stored session through the back end", async () => {
    s = await openPage(browser, site.url);
    await live();
    s.serve.capture(req("stored", "1", 1_700_000_000));
    await expect.poll(() => rows().count()).toBe(1);
    await deleteFromSidebar();
    await expect.poll(() => s.page.getByRole("status").allInnerTexts()).toContain("Session deleted (3 traces)");
    expect(s.calls.find((c) => c.cmd === "delete_session")?.args).toEqual({ sessionId: "stored" });
    // A frame of the removed session does not bring it back.
    s.serve.capture(req("stored", "2", 1_700_000_001));
    await s.page.waitForTimeout(300);
    expect(await rows().count()).toBe(0);
  });

  // The ROR Udore panel, with the back end's scans and one-shot runs answered by the test.
  describe("the ROR Udore panel", () => {
    const srv = (name: string, port: number) => ({
      id: "probe:" + name, name, type: "http", url: `http://127.0.0.1:${port}/mcp`, source: "http_probe",
      source_label: "HTTP", has_env_secrets: false, env_keys: [],
    });
    const tools = [
      { name: "echo", description: "Echoes back", inputSchema: { type: "object", properties: { message: { type: "string" } }, required: ["message"] } },
      { name: "add", inputSchema: { type: "object", properties: { a: { type: "number" }, b: { type: "number" } } } },
      { name: "now" },
    ];

    it("Ctrl+B hides and shows it with every tab's state kept", async () => {
      s = await openPage(browser, site.url);
      await live();
      s.handlers.set("mcp_scan", (a) =>
        a.wsPort ? { ok: true, http_servers: [], scan_ms: 3 } : { ok: true, config_servers: [srv("cfg", 3100)], folder_servers: [], scan_ms: 5 },
      );
      const panel = s.page.getByTestId("suite-panel");
      await panel.getByRole("button", { name: "Scan clients" }).click();
      await expect.poll(() => panel.getByText("1 found · 5ms").count()).toBe(1);
      await panel.getByRole("tab", { name: "Servers" }).click();
      await panel.getByRole("button", { name: "Scan servers" }).click();
      await expect.poll(() => panel.getByText("No HTTP servers found").count()).toBe(1);
      await panel.getByPlaceholder("command...").fill("node srv.js");
      await panel.getByRole("tab", { name: "HTTP Proxy" }).click();
      await panel.getByRole("spinbutton").fill("1234");
      await panel.getByRole("tab", { name: "Stdio proxy" }).click();
      const stdio = panel.getByPlaceholder("e.g. npx @modelcontextprotocol/server-github");
      await stdio.fill("npx x");
      // Also while the focus is in a text field.
      await s.page.keyboard.press("Control+b");
      await expect.poll(() => panel.isVisible()).toBe(false);
      await s.page.keyboard.press("Control+b");
      await expect.poll(() => panel.isVisible()).toBe(true);
      expect(await stdio.inputValue()).toBe("npx x");
      expect(await panel.getByTestId("stdio-line").innerText()).toBe("corvid-sidecar stdio --cmd 'npx x' --ws-port " + s.serve.port);
      await panel.getByRole("tab", { name: "HTTP Proxy" }).click();
      expect(await panel.getByRole("spinbutton").inputValue()).toBe("1234");
      await panel.getByRole("tab", { name: "Servers" }).click();
      expect(await panel.getByPlaceholder("command...").inputValue()).toBe("node srv.js");
      expect(await panel.getByText("No HTTP servers found").count()).toBe(1);
      await panel.getByRole("tab", { name: "Clients" }).click();
      expect(await panel.getByText("1 found · 5ms").count()).toBe(1);
    });

    it("the Stdio proxy tab's line, run by a shell as pasted, relays the server and its calls reach the timeline", async () => {
      s = await openPage(browser, site.url);
      await live();
      s.handlers.set("get_sidecar_path", () => ({ path: SIDECAR }));
      const panel = s.page.getByTestId("suite-panel");
      await panel.getByRole("tab", { name: "Stdio proxy" }).click();
      await panel.getByPlaceholder("e.g. npx @modelcontextprotocol/server-github").fill(`node ${EVERYTHING} stdio`);
      const line = await panel.getByTestId("stdio-line").innerText();
      expect(line).toBe(`${SIDECAR} stdio --cmd 'node ${EVERYTHING} stdio' --ws-port ${s.serve.port}`);

      // The AI client: it starts the line and says hello.
      const client = spawn("sh", ["-c", line], { stdio: ["pipe", "pipe", "ignore"] });
      try {
        let out = "";
        client.stdout.setEncoding("utf8");
        client.stdout.on("data", (c: string) => (out += c));
        const hello = { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "pasted", version: "1" } };
        client.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: hello }) + "\n");
        await expect.poll(() => out, { timeout: 20000 }).toContain('"serverInfo"');
        await expect.poll(() => rows().filter({ hasText: "initialize" }).count(), { timeout: 10000 }).toBe(1);
      } finally {
        client.kill();
      }
    });

    it("shows probes under way as Connecting…, then the running servers; a tool executes to Result", async () => {
      s = await openPage(browser, site.url);
      await live();
      let release!: () => void;
      const gate = new Promise<void>((r) => (release = r));
      s.handlers.set("mcp_scan", () => ({ ok: true, scan_ms: 4, http_servers: [srv("b", 3001), srv("a", 3002)] }));
      s.handlers.set("mcp_discover", async (a) => {
        if (a.wsPort === undefined) await gate;
        return { ok: true, server_info: { name: String(a.url).includes("3001") ? "b-srv" : "a-srv", version: "1.0.0" }, tools };
      });
      s.handlers.set("mcp_call_tool", (a) => ({ ok: true, result: { content: [{ type: "text", text: "Echo: " + (a.arguments as { message: string }).message }] } }));
      const panel = s.page.getByTestId("suite-panel");
      await panel.getByRole("tab", { name: "Servers" }).click();
      await panel.getByRole("button", { name: "Scan servers" }).click();
      await expect.poll(() => panel.getByText("Connecting…").count()).toBe(1);
      expect(await panel.getByText("Running MCP").count()).toBe(0);
      release();
      await expect.poll(() => panel.getByText("Running MCP").count()).toBe(1);
      const rows = panel.getByTestId("probed-servers").locator("[data-server-id]");
      expect(await rows.evaluateAll((els) => els.map((e) => e.querySelector("span")?.textContent))).toEqual(["a-srv", "b-srv"]);
      expect(await panel.getByText("3t").count()).toBe(2);
      expect(await panel.getByText("2 up · 4ms").count()).toBe(1);

      await panel.getByText("a-srv").click();
      await expect.poll(() => panel.getByTestId("runner-title").innerText()).toBe("a-srv v1.0.0");
      await panel.getByRole("button", { name: /^echo/ }).click();
      await panel.getByPlaceholder("required").fill("hello");
      await panel.getByRole("button", { name: "Execute" }).click();
      await expect.poll(() => panel.getByTestId("call-result").innerText()).toContain("Result");
      expect(await panel.getByTestId("call-result").innerText()).toContain("Echo: hello");
      if (process.env.CORVID_SHOT_SUITE) await s.page.screenshot({ path: process.env.CORVID_SHOT_SUITE });
      expect(s.calls.filter((c) => c.cmd === "mcp_call_tool").map((c) => c.args)).toEqual([
        { url: "http://127.0.0.1:3002/mcp", toolName: "echo", arguments: { message: "hello" }, wsPort: s.serve.port },
      ]);
    });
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

describe("the settings dialog in Chromium", () => {
  const dialog = () => s.page.getByRole("dialog", { name: "Settings" });
  const saved = () => s.calls.filter((c) => c.cmd === "set_settings").map((c) => c.args.settings);

  async function openSettings() {
    s = await openPage(browser, site.url);
    await live();
    s.handlers.set("set_settings", () => null);
    await s.page.keyboard.press("Control+,");
    await expect.poll(() => dialog().count()).toBe(1);
  }

  it("Ctrl+, opens it and Escape closes it, also from a field", async () => {
    await openSettings();
    await dialog().getByPlaceholder("Default (app data dir)").click();
    await s.page.keyboard.press("Escape");
    await expect.poll(() => dialog().count()).toBe(0);
    await s.page.keyboard.press("Control+,");
    await expect.poll(() => dialog().count()).toBe(1);
    await s.page.keyboard.press("Escape");
    await expect.poll(() => dialog().count()).toBe(0);
    expect(saved()).toEqual([]);
  });

  it("Light and Save & Close store the theme while the page stays dark", async () => {
    await openSettings();
    await dialog().getByRole("button", { name: "Light" }).click();
    await dialog().getByRole("button", { name: "Save & Close" }).click();
    await expect.poll(() => dialog().count()).toBe(0);
    expect(saved()).toHaveLength(1);
    expect(saved()[0]).toMatchObject({ theme: "light", ws_port: 8765 });
    expect(await s.page.locator("#root > div").first().getAttribute("class")).toContain("dark");
    expect(await s.page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(10, 10, 15)");
  });

  it("Browse stores the chosen folder's database file", async () => {
    await openSettings();
    s.handlers.set("plugin:dialog|open", () => "/srv/traces");
    await dialog().getByTitle("Browse").click();
    await expect.poll(() => dialog().getByPlaceholder("Default (app data dir)").inputValue()).toBe("/srv/traces/mcp-traces.db");
    await dialog().getByRole("button", { name: "Save & Close" }).click();
    await expect.poll(() => saved().length).toBe(1);
    expect(saved()[0]).toMatchObject({ db_path: "/srv/traces/mcp-traces.db" });
  });

  it("Reset to Defaults, confirmed, sends the three keys", async () => {
    await openSettings();
    const asked: string[] = [];
    s.page.on("dialog", (d) => {
      asked.push(d.message());
      void d.accept();
    });
    await dialog().getByRole("button", { name: "Reset to Defaults" }).click();
    await expect.poll(() => saved().length).toBe(1);
    expect(asked).toEqual(["Reset all settings to defaults? This cannot be undone."]);
    expect(saved()[0]).toEqual({ ws_port: 8765, theme: "dark", auto_replay: false });
    await expect.poll(() => dialog().getByText("Settings reset to defaults").count()).toBe(1);
  });
});

describe("the aggregator wizard and the OAuth debugger in Chromium", () => {
  // A local address: the window's policy admits only local hosts, so the feed's team socket to a
  // LAN aggregator would be refused.
  it("connects to an existing aggregator and saves it over the stored settings", async () => {
    s = await openPage(browser, site.url, { settings: { scan_folders: ["/p"] } });
    await live();
    s.handlers.set("set_settings", () => null);
    s.handlers.set("aggregator_health", () => true);
    await s.page.getByTitle("Settings (Ctrl+,)").click();
    await s.page.getByRole("button", { name: "Set up Team Aggregator…" }).click();
    const wizard = s.page.getByRole("dialog", { name: "Set up Team Aggregator" });
    await wizard.getByRole("button", { name: /^Connect to an existing aggregator/ }).click();
    await wizard.getByPlaceholder("http://192.168.1.10:8800").fill("http://localhost:9");
    await wizard.getByRole("button", { name: "Test" }).click();
    await expect.poll(() => wizard.getByText("Reachable.").count()).toBe(1);
    await wizard.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => wizard.count()).toBe(0);
    const saved = s.calls.filter((c) => c.cmd === "set_settings").map((c) => c.args.settings);
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ scan_folders: ["/p"], aggregator_url: "http://localhost:9" });
    expect(saved[0]).not.toHaveProperty("aggregator_api_key");
    await expect.poll(() => chip().innerText()).toContain("Team · localhost:9");
    expect(await s.page.getByRole("dialog", { name: "Settings" }).getByPlaceholder("http://192.168.1.10:8800").inputValue()).toBe(
      "http://localhost:9",
    );
  });

  it("the OAuth debugger configures the client and opens the browser", async () => {
    s = await openPage(browser, site.url);
    await live();
    s.handlers.set("oauth_get_status", () => ({ ok: true, status: { has_token: false } }));
    s.handlers.set("oauth_configure", () => ({ ok: true, auth_url: "https://auth.test/oauth/authorize?state=1" }));
    s.handlers.set("oauth_open_browser", () => null);
    await s.page.getByTitle("OAuth 2.0 Debugger").click();
    const d = s.page.getByRole("dialog", { name: "OAuth 2.0 Debugger" });
    await d.getByPlaceholder("your-client-id").fill("app");
    await d.getByPlaceholder("https://auth.example.com/oauth/authorize").fill("https://auth.test/oauth/authorize");
    await d.getByPlaceholder("https://auth.example.com/oauth/token").fill("https://auth.test/oauth/token");
    await d.getByRole("button", { name: "Authorize" }).click();
    await expect.poll(() => s.calls.filter((c) => c.cmd === "oauth_open_browser").map((c) => c.args)).toEqual([
      { url: "https://auth.test/oauth/authorize?state=1" },
    ]);
    await expect.poll(() => d.getByText("Browser opened.", { exact: false }).count()).toBe(1);
    await d.getByRole("button", { name: "Close" }).last().click();
    await expect.poll(() => d.count()).toBe(0);
    const n = s.calls.filter((c) => c.cmd === "oauth_get_status").length;
    await s.page.waitForTimeout(2500);
    expect(s.calls.filter((c) => c.cmd === "oauth_get_status").length).toBe(n);
  });
});

describe("the detail panel, sidebar, comparison and conformance in Chromium", () => {
  const answered = (sid: string, id: string, ts: number, method: string, result: unknown) => [
    req(sid, id, ts, method),
    { ...resp(sid, id, ts + 0.02), result_json: JSON.stringify(result) },
  ];

  it("Ctrl+F focuses the content search and selects its text", async () => {
    s = await openPage(browser, site.url);
    await live();
    const search = s.page.getByTestId("content-search");
    await search.fill("needle");
    await s.page.locator("body").click();
    await s.page.keyboard.press("Control+f");
    await expect.poll(() => search.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await search.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, 6]);
  });

  it("keeps labels and presets across a reload", async () => {
    s = await openPage(browser, site.url);
    await live();
    await s.serve.capture(req("labelled-session", "1", 1_700_000_000));
    const bar = s.page.getByTestId("sidebar");
    await bar.getByText("labelled").dblclick();
    await bar.getByLabel("Session name").fill("my run");
    await bar.getByLabel("Session name").press("Enter");
    await bar.getByText("Errors only").click();
    await bar.getByText("+ Save").click();
    await bar.getByPlaceholder("Preset name…").fill("errors");
    await bar.getByPlaceholder("Preset name…").press("Enter");
    await s.page.reload();
    await live();
    await expect.poll(() => bar.getByText("my run").count()).toBe(1);
    expect(await bar.getByRole("button", { name: "errors", exact: true }).count()).toBe(1);
    expect(await bar.getByRole("checkbox").isChecked()).toBe(false);
    await bar.getByRole("button", { name: "errors", exact: true }).click();
    expect(await bar.getByRole("checkbox").isChecked()).toBe(true);
  });

  it("replays from the detail panel: Running…, then Replayed with the result", async () => {
    const fake = await openPage(browser, site.url, { serve: new FakeServe() });
    s = fake as unknown as Session;
    await live();
    const t = 1_700_000_000;
    const serve = fake.serve;
    serve.broadcast({ type: "trace", data: { ...req("rp", "1", t), req_id: 41, params_json: '{"name":"echo"}' } });
    serve.broadcast({ type: "trace", data: { ...resp("rp", "1", t + 0.01), req_id: 42 } });
    await rows().first().click();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    s.handlers.set("replay_trace", async (a) => {
      await held;
      serve.broadcast({ type: "replay_result", data: { trace_id: a.traceId, latency_ms: 12.34, result_json: '{"echoed":"hi"}', error_json: null } });
      return { ok: true, trace_id: a.traceId };
    });
    const button = s.page.getByTestId("replay-button");
    await button.click();
    await expect.poll(() => button.innerText()).toBe("Running…");
    release();
    await expect.poll(() => button.innerText()).toBe("Replayed");
    await expect.poll(() => s.page.getByText("replay result (12.3ms)").count()).toBe(1);
    expect(await s.page.getByTestId("detail-panel").innerText()).toContain('"hi"');
    expect(s.calls.find((c) => c.cmd === "replay_trace")?.args).toEqual({ traceId: 41 });
  });

  it("past the page's bound: the statistics bar keeps Methods on its one line, and the sessions list says whose counts it shows", async () => {
    const fake = await openPage(browser, site.url, { serve: new FakeServe() });
    s = fake as unknown as Session;
    await live();
    await s.page.setViewportSize({ width: 1000, height: 700 });
    const t = 1_700_000_000;
    // Long-running sessions: their figures as wide as they get, the pairs past the page's bound.
    for (let i = 0; i < 13_000; i++) {
      const sid = "sess-" + (i % 3);
      fake.serve.broadcast({ type: "trace", data: req(sid, String(100_000 + i), t + i) });
      fake.serve.broadcast({ type: "trace", data: { ...resp(sid, String(100_000 + i), t + i + 123.456), error_json: i % 7 ? null : '{"code":-1}' } });
    }
    const note = s.page.getByTestId("stats-bar").getByTestId("dropped-note");
    await expect.poll(() => note.count(), { timeout: 30000 }).toBe(1);
    const place = () =>
      s.page.evaluate(() => {
        const bar = document.querySelector('[data-testid="stats-bar"]')!.firstElementChild!.getBoundingClientRect();
        const methods = [...document.querySelectorAll('[data-testid="stats-bar"] button')].find((b) => b.textContent?.startsWith("Methods"))!;
        const m = methods.getBoundingClientRect();
        const calls = document.querySelector('[data-testid="stats-calls"]')!.getBoundingClientRect();
        return { barRight: bar.right, methodsRight: m.right, methodsTop: m.top, callsTop: calls.top, barHeight: bar.height, scroll: bar.width };
      });
    const p = await place();
    expect(p.methodsRight).toBeLessThanOrEqual(p.barRight);
    expect(Math.abs(p.methodsTop - p.callsTop)).toBeLessThan(4);
    expect(await note.getAttribute("title")).toMatch(/^Older records are not loaded: [\d,]+ dropped from the page; they stay in the store$/);
    await s.page.getByTestId("stats-bar").getByRole("button", { name: /^Methods/ }).click();
    await expect.poll(() => s.page.getByTestId("stats-methods").count()).toBe(1);
    expect(await s.page.getByTestId("page-counts-note").innerText()).toMatch(/^Counts of the records loaded here; [\d,]+ older ones are only in the store$/);
    if (process.env.CORVID_SHOT_STATS) await s.page.screenshot({ path: process.env.CORVID_SHOT_STATS });
  });

  // A million lines are taller than an element may be: the box's scroll is
  // spread over them, and its end still shows the last line. Eight megabytes
  // to carry and lay out into lines: a busy machine takes half a minute.
  it("shows the last of a million lines when the text's box is scrolled to its end", { timeout: 120_000 }, async () => {
    s = await openPage(browser, site.url);
    await live();
    const text = Array.from({ length: 1_000_000 }, (_, i) => "line " + i).join("\n");
    await s.serve.capture({ ...req("long", "1", 1_700_000_000), params_json: JSON.stringify({ text }) });
    await expect.poll(() => rows().count(), { timeout: 60_000 }).toBe(1);
    await rows().first().click();
    await s.page.getByTestId("detail-panel").getByRole("button", { name: /^Show all/ }).first().click();
    await expect.poll(() => s.page.getByTestId("text-pieces").getAttribute("data-lines"), { timeout: 60_000 }).toBe("1000000");
    const box = s.page.getByTestId("pieces-box");
    await box.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    const lastDrawn = () =>
      box.evaluate((el) => {
        const line = [...el.querySelectorAll("[data-line]")].at(-1)!;
        const r = line.getBoundingClientRect();
        const b = el.getBoundingClientRect();
        return { line: line.getAttribute("data-line"), text: line.textContent, inside: r.top >= b.top && r.bottom <= b.top + el.clientHeight + 0.5 };
      });
    await expect.poll(lastDrawn).toEqual({ line: "999999", text: "line 999999", inside: true });
  });

  it("copies the request and the pair to the clipboard", async () => {
    s = await openPage(browser, site.url);
    await s.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(site.url).origin });
    await live();
    await s.serve.capture(req("cp", "7", 1_700_000_000));
    await rows().first().click();
    const clip = () => s.page.evaluate(() => navigator.clipboard.readText());
    await s.page.getByTitle("Copy as JSON-RPC request").click();
    await expect.poll(clip).toBe(JSON.stringify({ jsonrpc: "2.0", method: "tools/call", params: {}, id: "7" }, null, 2));
    await s.page.getByTitle("Copy all").click();
    await expect.poll(async () => Object.keys(JSON.parse(await clip()))).toEqual(["id", "status", "req"]);
  });

  it("compares the page's sessions when list_db_sessions fails, and a tool only on the right shows as added", async () => {
    s = await openPage(browser, site.url);
    s.handlers.set("list_db_sessions", () => { throw "sidecar unreachable"; });
    await live();
    const t = 1_700_000_000;
    for (const r of [
      ...answered("left-sess", "1", t, "tools/list", { tools: [{ name: "echo" }] }),
      ...answered("right-sess", "2", t + 1, "tools/list", { tools: [{ name: "echo" }, { name: "add" }] }),
    ]) await s.serve.capture(r);
    await s.page.getByTitle("Compare two sessions (tool schemas + capabilities)").click();
    const dialog = s.page.getByRole("dialog", { name: "Compare sessions" });
    await expect.poll(() => dialog.getByLabel("Left session").locator("option").allInnerTexts()).toEqual(["left-ses", "right-se"]);
    await expect.poll(() => dialog.locator('[data-path="root.add"]').getAttribute("data-status")).toBe("added");
    expect(await dialog.locator('[data-path="root.echo"]').getAttribute("data-status")).toBe("unchanged");
    expect(await dialog.innerText()).toContain("No initialize captured in either session.");
  });

  it("checks conformance over all sessions first, and shows only the new selection's report after a switch", async () => {
    s = await openPage(browser, site.url);
    s.handlers.set("list_db_sessions", () => ({ sessions: [{ session_id: "stored-1", has_tools: false, has_caps: false }] }));
    const pending: ((v: unknown) => void)[] = [];
    s.handlers.set("check_conformance", () => new Promise((r) => pending.push(r)));
    await live();
    await s.page.getByTitle("Check JSON-RPC / MCP conformance").click();
    const dialog = s.page.getByRole("dialog", { name: "Conformance" });
    await expect.poll(() => pending.length).toBe(1);
    expect(s.calls.filter((c) => c.cmd === "check_conformance").map((c) => c.args)).toEqual([{ sessionId: "" }]);
    expect(await dialog.innerText()).toContain("Checking…");
    await dialog.getByLabel("Session").selectOption("stored-1");
    await expect.poll(() => pending.length).toBe(2);
    pending[1]({ passed: true, error_count: 0, warning_count: 0, findings: [], skipped: 0 });
    await expect.poll(() => dialog.innerText()).toContain("Passed — no errors");
    pending[0]({ passed: false, error_count: 3, warning_count: 0, findings: [], skipped: 0 });
    await s.page.waitForTimeout(200);
    expect(await dialog.innerText()).not.toContain("3 errors");
    expect(s.calls.filter((c) => c.cmd === "check_conformance").map((c) => c.args)).toEqual([{ sessionId: "" }, { sessionId: "stored-1" }]);
  });
});

describe("dialogs as modals in Chromium", () => {
  const inDialog = (name: string) => s.page.evaluate((n) => !!document.activeElement?.closest(`[role="dialog"][aria-label="${n}"]`), name);
  const focusedText = () => s.page.evaluate(() => document.activeElement?.getAttribute("title") || document.activeElement?.getAttribute("placeholder") || document.activeElement?.textContent || "");

  it("Ctrl+, opens Settings with the focus inside, Tab goes round within it, and closing gives the focus back", async () => {
    s = await openPage(browser, site.url);
    await live();
    const search = s.page.getByTestId("sidebar").getByRole("textbox").first();
    await search.click();
    const before = await focusedText();
    await s.page.keyboard.press("Control+,");
    const dialog = s.page.getByRole("dialog", { name: "Settings" });
    await expect.poll(() => dialog.count()).toBe(1);
    await expect.poll(() => inDialog("Settings")).toBe(true);
    const first = await focusedText();
    const count = await dialog.evaluate(
      (box) => Array.from(box.querySelectorAll<HTMLElement>("button, input, select, textarea")).filter((e) => !(e as HTMLButtonElement).disabled).length,
    );
    const seen: string[] = [];
    for (let i = 0; i < count; i++) {
      await s.page.keyboard.press("Tab");
      expect(await inDialog("Settings")).toBe(true);
      seen.push(await focusedText());
    }
    // Once round: back on the first control.
    expect(seen[seen.length - 1]).toBe(first);
    await s.page.keyboard.press("Shift+Tab");
    expect(await inDialog("Settings")).toBe(true);
    expect(await focusedText()).toBe(seen[seen.length - 2]);
    await s.page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await focusedText()).toBe(before);
    expect(await search.evaluate((e) => e === document.activeElement)).toBe(true);
  });

  it("Escape in the Conformance dialog leaves the timeline selection alone; its close button gives the focus back", async () => {
    s = await openPage(browser, site.url);
    await live();
    for (let i = 0; i < 2; i++) s.serve.capture(req("mod", String(i), 1_700_000_000 + i));
    await expect.poll(() => rows().count()).toBe(2);
    await s.page.keyboard.press("ArrowDown");
    await expect.poll(() => s.page.getByTestId("detail-panel").count()).toBe(1);
    const opener = s.page.getByTitle("Check JSON-RPC / MCP conformance");
    await opener.focus();
    await s.page.keyboard.press("Enter");
    const dialog = s.page.getByRole("dialog", { name: "Conformance" });
    await expect.poll(() => dialog.count()).toBe(1);
    await expect.poll(() => inDialog("Conformance")).toBe(true);
    for (const key of ["Escape", "ArrowDown", "Control+b", "Tab", "Tab", "Shift+Tab", "Escape"]) {
      await s.page.keyboard.press(key);
      expect(await inDialog("Conformance")).toBe(true);
    }
    await s.page.waitForTimeout(200);
    expect(await dialog.count()).toBe(1);
    expect(await s.page.locator('[data-pair-id][aria-selected="true"]').getAttribute("data-pair-id")).toBe("mod:0");
    expect(await s.page.getByTestId("detail-panel").count()).toBe(1);
    expect(await s.page.getByTestId("suite-panel").isVisible()).toBe(true);
    await dialog.getByTitle("Close").click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await opener.evaluate((e) => e === document.activeElement)).toBe(true);
  });
});
