import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../../../bridge";
import type { HttpInterceptEntry } from "../../../bridge/commands";
import { installFakeBridge, type FakeBridge } from "../../../bridge/fake";
import { change, resetApp } from "../../../store/state";
import { ApiKeyEditor } from "./ApiKeyEditor";
import { keyName, proxyPort } from "./intercepts";
import { ClientsTab } from "./ClientsTab";
import { folderName } from "./ProjectFolders";
import { deferred, flush, server } from "../shared/testing";

let bridge: FakeBridge;
let saved: Settings[];
let listed: HttpInterceptEntry[];
const base: Settings = { ws_port: 8765, theme: "dark", auto_replay: false };

function load(settings: Partial<Settings> = {}) {
  change({ settings: { ...base, ...settings }, settingsLoading: false });
}

const entry = (name: string, original_url: string, source = "cursor"): HttpInterceptEntry => ({
  server_name: name,
  source,
  config_path: null,
  proxy_url: "http://127.0.0.1:40001/mcp",
  original_url,
  client_label: "Cursor",
});

beforeEach(() => {
  resetApp();
  saved = [];
  listed = [];
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge({
    set_settings: (a) => {
      saved.push(a.settings as Settings);
      return null;
    },
    list_http_intercepts: () => listed,
    http_intercept_start: (a) => ({ ok: true, message: "patched " + a.serverName, proxy_url: "http://127.0.0.1:40123/mcp", config_path: "/c.json" }),
    http_intercept_stop: (a) => ({ message: "stopped " + a.key }),
  });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const click = async (name: string | RegExp) => {
  fireEvent.click(screen.getByRole("button", { name }));
  await flush();
};

async function scanned(config: unknown[], folder: unknown[] = [], settings: Partial<Settings> = {}) {
  load(settings);
  bridge.handle("mcp_scan", () => ({ ok: true, config_servers: config, folder_servers: folder, scan_ms: 7 }));
  render(<ClientsTab wsPort={8765} />);
  await flush();
  await click("Scan clients");
}

describe("small helpers", () => {
  it.each([
    ["cursor:files", "files"],
    ["C:\\x\\mcp.json|files", "files"],
    ["/a/b.json|ns:tool", "tool"],
  ])("keyName(%s) = %s", (key, name) => expect(keyName(key)).toBe(name));
  it.each([
    ["/home/me/proj", "proj"],
    ["C:\\work\\repo", "repo"],
    ["/home/me/proj/", ""],
  ])("folderName(%s) = %j", (p, n) => expect(folderName(p)).toBe(n));
  it.each([
    ["http://127.0.0.1:40123/mcp", 40123],
    ["http://127.0.0.1:40123", 40123],
    ["", 0],
    [null, 0],
  ])("proxyPort(%j) = %d", (u, n) => expect(proxyPort(u)).toBe(n));
});

describe("the Clients tab", () => {
  it("reads the intercepts at mount and every 3,000 ms while shown", async () => {
    vi.useFakeTimers();
    load();
    const view = render(<ClientsTab wsPort={8765} />);
    await flush();
    expect(callsOf("list_http_intercepts")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2999);
    });
    expect(callsOf("list_http_intercepts")).toHaveLength(1);
    listed = [entry("late", "http://localhost:3000/mcp")];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(callsOf("list_http_intercepts")).toHaveLength(2);
    expect(screen.getByTitle("cursor:late").textContent).toBe("late");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(callsOf("list_http_intercepts")).toHaveLength(3);
    view.unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(9000);
    });
    expect(callsOf("list_http_intercepts")).toHaveLength(3);
  });

  it.each([
    ["a restarted proxy", { restarts: 2, last_exit: "exit code none, signal 9" }, "restarted", "Proxy restarted 2 times (last ended: exit code none, signal 9)"],
    ["a restarted proxy (once)", { restarts: 1, last_exit: null }, "restarted", "Proxy restarted once"],
    [
      "a proxy given up on",
      { restarts: 1, last_exit: "exit code none, signal 9", stopped: "port 9001 was taken by another program — Cursor's config put back" },
      "stopped",
      "Proxy stopped: port 9001 was taken by another program — Cursor's config put back",
    ],
  ])("the row of %s says so", async (_, life, kind, text) => {
    listed = [{ ...entry("p", "https://p.example/mcp"), ...life }];
    await scanned([server({ name: "p", url: "http://127.0.0.1:40001/mcp", is_intercepted: true, original_url: "https://p.example/mcp" })]);
    const note = document.querySelector(`[data-proxy-note]`);
    expect(note?.getAttribute("data-proxy-note")).toBe(kind);
    expect(note?.textContent).toBe(text);
    expect(!!document.querySelector('[title^="HTTP proxy active"]')).toBe(kind !== "stopped");
  });

  it("scans with {} without folders and with {folders} when there are some", async () => {
    await scanned([]);
    expect(callsOf("mcp_scan")).toEqual([{}]);
    expect(screen.getByText("No client configs found")).toBeTruthy();
    cleanup();
    bridge.calls.length = 0;
    await scanned([], [], { scan_folders: ["/p"] });
    expect(callsOf("mcp_scan")).toEqual([{ folders: ["/p"] }]);
  });

  it.each([
    ["ok false", () => ({ ok: false }), "Scan failed"],
    ["a rejection", () => Promise.reject("sidecar unreachable"), "sidecar unreachable"],
  ])("shows a failed scan (%s) and keeps the earlier results", async (_, reply, text) => {
    await scanned([server({ name: "files", url: "http://h/mcp" })]);
    bridge.handle("mcp_scan", reply);
    await click("Scan clients");
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText("files")).toBeTruthy();
  });

  it("re-starts a patched server the back end does not list, with its original url", async () => {
    listed = [entry("listed", "http://localhost:1/mcp")];
    const patched = (name: string) =>
      server({ name, url: "http://127.0.0.1:40001/mcp", is_intercepted: true, original_url: "https://" + name + ".example/mcp" });
    await scanned([patched("listed"), patched("missing"), server({ name: "plain", url: "http://p/mcp" })]);
    expect(callsOf("http_intercept_start")).toEqual([
      { serverName: "missing", url: "https://missing.example/mcp", source: "cursor", configPath: null, wsPort: 8765 },
    ]);
    expect(screen.getByTestId("clients-scan-summary").textContent).toBe("3 found · 7ms");
    // Each stays with its own client, at its own address.
    expect([...document.querySelectorAll("[data-group]")].map((g) => g.getAttribute("data-group"))).toEqual(["cursor"]);
    const rows = [...document.querySelectorAll("[data-group='cursor'] [data-server-id]")].map((r) => r.textContent);
    expect(rows).toEqual([
      expect.stringContaining("https://listed.example/mcp"),
      expect.stringContaining("https://missing.example/mcp"),
      expect.stringContaining("http://p/mcp"),
    ]);
  });

  it("a stop shows the server at its own address with its intercept button, under its client, without a scan", async () => {
    listed = [{ ...entry("p", "https://p.example/mcp", "claude_code"), client_label: "Claude Code" }];
    await scanned([
      server({ name: "p", source: "claude_code", source_label: "Claude Code", url: "http://127.0.0.1:9001/mcp", is_intercepted: true, original_url: "https://p.example/mcp" }),
    ]);
    const row = () => document.querySelector("[data-group='claude_code'] [data-server-id='claude_code:p']") as HTMLElement;
    expect(row().textContent).toContain("https://p.example/mcp");
    expect(row().textContent).not.toContain("9001");
    expect(within(row()).getByTitle("HTTP proxy active: http://127.0.0.1:40001/mcp")).toBeTruthy();
    fireEvent.click(within(row()).getByTitle("Stop intercept — revert config"));
    await flush();
    expect(callsOf("http_intercept_stop")).toEqual([{ key: "claude_code:p" }]);
    expect(callsOf("mcp_scan")).toHaveLength(1);
    expect(row().textContent).toContain("https://p.example/mcp");
    expect(within(row()).getByTitle("Intercept: start proxy + patch client config")).toBeTruthy();
  });

  it("toggles a patched row with its original url, and stops an active one with its key", async () => {
    await scanned([server({ name: "p", url: "http://127.0.0.1:40001/mcp", is_intercepted: true, original_url: "https://p.example/mcp" })]);
    expect(callsOf("http_intercept_start")).toEqual([
      { serverName: "p", url: "https://p.example/mcp", source: "cursor", configPath: null, wsPort: 8765 },
    ]);
    fireEvent.click(screen.getByTitle("Stop intercept — revert config"));
    await flush();
    expect(callsOf("http_intercept_stop")).toEqual([{ key: "cursor:p" }]);
    expect(screen.getByTestId("intercept-message").textContent).toContain("p: stopped cursor:p");
    fireEvent.click(screen.getByTitle("Intercept: start proxy + patch client config"));
    await flush();
    expect(callsOf("http_intercept_start").at(-1)!.url).toBe("https://p.example/mcp");
  });

  it("shows a started intercept's line, and a failed start's message in grey", async () => {
    bridge.handle("http_intercept_start", (a) =>
      a.serverName === "bad" ? Promise.reject("Sidecar not found: x") : { ok: true, message: "Patched", proxy_url: "http://127.0.0.1:40123/mcp", config_path: "/c.json" },
    );
    await scanned([
      server({ name: "good", url: "http://localhost:3000/mcp", config_path: "/c.json" }),
      server({ name: "bad", url: "http://localhost:3001/mcp", config_path: "/c.json" }),
    ]);
    for (const b of screen.getAllByTitle("Intercept: start proxy + patch client config")) fireEvent.click(b);
    await flush();
    const line = screen.getByTestId("active-intercept");
    expect(line.textContent).toContain("good→http://127.0.0.1:40123/mcpPatched");
    expect(within(line).getByTitle("/c.json|good")).toBeTruthy();
    expect(screen.getByTestId("intercept-message").textContent).toBe("bad: Sidecar not found: x✕");
    expect(screen.getByTestId("intercept-message").title).toBe("/c.json|bad");
  });

  it.each([
    ["http://localhost:3000/mcp", false],
    ["http://127.0.0.1:9000/mcp", false],
    ["http://[::1]:9000/mcp", false],
    ["http://localhost.example.com/mcp", true],
    ["https://localhost:3000/mcp", true],
    ["https://api.example.com/mcp", true],
    ["http://10.0.0.5:3000/mcp", true],
  ])("the external warning for %s: %s", async (url, warned) => {
    listed = [entry("s", url)];
    load();
    render(<ClientsTab wsPort={8765} />);
    await flush();
    expect(screen.queryAllByText("⚠ External server — auth headers (Bearer tokens, API keys) are visible in traces")).toHaveLength(warned ? 1 : 0);
  });

  it("Trace All is disabled without http servers", async () => {
    await scanned([server({ name: "s", type: "stdio", cmd: "x" })]);
    expect(screen.getByRole("button", { name: "Trace All" })).toHaveProperty("disabled", true);
    expect(screen.getByTitle("Scan clients first — no HTTP servers found")).toBeTruthy();
  });

  it("Trace All with nothing new (a row's start landed just before the click): the message and no command", async () => {
    const d = deferred<unknown>();
    bridge.handle("http_intercept_start", () => d.promise);
    await scanned([server({ name: "one", url: "http://one/mcp" })]);
    const traceAll = screen.getByRole("button", { name: "Trace All (1)" });
    fireEvent.click(screen.getByTitle("Intercept: start proxy + patch client config"));
    await act(async () => {
      d.resolve({ ok: true, message: "m", proxy_url: "http://127.0.0.1:1/mcp", config_path: null });
      await d.promise;
      await Promise.resolve();
      traceAll.click();
    });
    await flush();
    expect(callsOf("http_intercept_start")).toHaveLength(1);
    expect(screen.getByTestId("bulk-message").textContent).toBe("No new HTTP servers to trace.✕");
  });

  it("Trace All starts every http server and names each client once", async () => {
    await scanned([
      server({ name: "one", url: "http://one/mcp" }),
      server({ name: "std", type: "stdio", cmd: "x" }),
      server({ name: "two", url: "http://two/mcp" }),
    ]);
    expect(screen.getByTitle("Start a proxy for all 2 HTTP servers")).toBeTruthy();
    await click("Trace All (2)");
    expect(callsOf("http_intercept_start").map((a) => a.serverName)).toEqual(["one", "two"]);
    expect(screen.getByTestId("bulk-message").textContent).toBe(
      "Traced 2 HTTP servers across 1 client — restart Cursor to route through the corvid.✕",
    );
  });

  it("Trace All with every start failing points at the messages", async () => {
    bridge.handle("http_intercept_start", () => ({ ok: false, message: "port busy" }));
    await scanned([server({ name: "one", url: "http://one/mcp" })]);
    await click("Trace All (1)");
    expect(screen.getByTestId("bulk-message").textContent).toBe("Could not start any proxies — see per-server messages below.✕");
    expect(screen.getByTestId("intercept-message").textContent).toBe("one: port busy✕");
  });

  it.each([
    [1, "Stopped 1 proxy and reverted configs — restart your clients to reconnect directly.✕"],
    [3, "Stopped 3 proxies and reverted configs — restart your clients to reconnect directly.✕"],
  ])("Stop All with %d", async (n, text) => {
    listed = Array.from({ length: n }, (_, i) => entry("s" + i, "http://localhost/mcp"));
    load();
    render(<ClientsTab wsPort={8765} />);
    await flush();
    listed = [];
    await click(`Stop All (${n})`);
    expect(callsOf("http_intercept_stop")).toEqual(Array.from({ length: n }, (_, i) => ({ key: "cursor:s" + i })));
    expect(screen.getByTestId("bulk-message").textContent).toBe(text);
    expect(screen.queryAllByTestId("active-intercept")).toHaveLength(0);
  });

  it("Stop All keeps a proxy whose stop failed, and reads the list again", async () => {
    listed = [entry("ok", "http://localhost/mcp"), entry("stuck", "http://localhost/mcp")];
    bridge.handle("http_intercept_stop", (a) => (a.key === "cursor:stuck" ? Promise.reject("kill failed") : { message: "stopped" }));
    load();
    render(<ClientsTab wsPort={8765} />);
    await flush();
    const reads = callsOf("list_http_intercepts").length;
    listed = [entry("stuck", "http://localhost/mcp")];
    await click("Stop All (2)");
    expect(callsOf("list_http_intercepts").length).toBe(reads + 1);
    expect(screen.getByTestId("bulk-message").textContent).toContain("Stopped 1 proxy");
    expect(screen.getAllByTestId("active-intercept").map((e) => e.textContent)).toEqual([expect.stringContaining("stuck")]);
    expect(console.error).toHaveBeenCalledWith("stop-all:", "kill failed");
  });

  it("filters on name or url, hides empty groups and restores them", async () => {
    await scanned([
      server({ name: "alpha", url: "http://a/mcp" }),
      server({ name: "beta", source: "vscode", source_label: "VS Code", url: "http://needle/mcp" }),
    ]);
    const groups = () => [...document.querySelectorAll("[data-group]")].map((g) => g.getAttribute("data-group"));
    expect(groups()).toEqual(["cursor", "vscode"]);
    fireEvent.change(screen.getByPlaceholderText("Filter…"), { target: { value: "NEEDLE" } });
    expect(groups()).toEqual(["vscode"]);
    expect(screen.getByRole("button", { name: "Trace All (2)" })).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Clear filter"));
    expect(groups()).toEqual(["cursor", "vscode"]);
  });

  it("gives folder groups the project folder colours", async () => {
    await scanned([], [server({ name: "f", source: "/repo/.mcp.json", source_label: "repo", type: "stdio", cmd: "node x" })]);
    const badge = screen.getByText("repo");
    expect(badge.getAttribute("data-source")).toBe("project_folder");
  });

  it("asks before running a folder's stdio command, not a client's", async () => {
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    await scanned(
      [server({ id: "c", name: "client-cmd", type: "stdio", cmd: "node ok.js" })],
      [server({ id: "f", name: "folder-cmd", source: "/repo/.mcp.json", source_label: "repo", type: "stdio", cmd: "node repo.js" })],
    );
    fireEvent.click(screen.getByText("folder-cmd"));
    await flush();
    expect(callsOf("mcp_discover")).toEqual([]);
    await click("Connect");
    expect(callsOf("mcp_discover")).toEqual([{ cmd: "node repo.js", wsPort: 8765 }]);
    fireEvent.click(screen.getByText("client-cmd"));
    await flush();
    expect(callsOf("mcp_discover").at(-1)).toEqual({ cmd: "node ok.js", wsPort: 8765 });
  });
});

describe("API keys", () => {
  it("applies a stored key before drawing and running, saves changes, and drops the field with the last key", async () => {
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    await scanned([server({ id: "h", name: "h", url: "http://h/mcp" })], [], { server_api_keys: { h: "old" } });
    expect(screen.getByTitle("API key configured")).toBeTruthy();
    fireEvent.click(screen.getByText("h"));
    await flush();
    expect(callsOf("mcp_discover")).toEqual([{ url: "http://h/mcp", apiKey: "old", wsPort: 8765 }]);
    fireEvent.click(screen.getByRole("button", { name: "••••••" }));
    const field = screen.getByPlaceholderText("api key…");
    fireEvent.change(field, { target: { value: " new " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(saved.at(-1)!.server_api_keys).toEqual({ h: "new" });
    // A new key starts the runner afresh.
    expect(callsOf("mcp_discover").at(-1)).toEqual({ url: "http://h/mcp", apiKey: "new", wsPort: 8765 });
    fireEvent.click(screen.getAllByRole("button", { name: "✕" }).at(-1)!);
    await flush();
    expect(Object.hasOwn(saved.at(-1)!, "server_api_keys")).toBe(false);
    expect(screen.queryByTitle("API key configured")).toBeNull();
    expect(callsOf("mcp_discover").at(-1)).toEqual({ url: "http://h/mcp", wsPort: 8765 });
  });
});

describe("ApiKeyEditor", () => {
  it.each([
    ["Enter sends the trimmed entry", (f: HTMLElement) => fireEvent.keyDown(f, { key: "Enter" }), ["k1"]],
    ["leaving the field sends it", (f: HTMLElement) => fireEvent.blur(f), ["k1"]],
    [
      "Escape drops it, also when the field loses the focus after",
      (f: HTMLElement) => {
        fireEvent.keyDown(f, { key: "Escape" });
        fireEvent.blur(f);
      },
      [],
    ],
    [
      "✕ drops it although the field loses the focus first",
      (f: HTMLElement) => {
        const cancel = screen.getByRole("button", { name: "✕" });
        if (fireEvent.mouseDown(cancel)) fireEvent.blur(f);
        fireEvent.click(cancel);
      },
      [],
    ],
  ])("%s", (_, act, sent) => {
    const got: string[] = [];
    render(<ApiKeyEditor value="" onChange={(k) => got.push(k)} />);
    fireEvent.click(screen.getByRole("button", { name: "+ api key" }));
    const field = screen.getByPlaceholderText("api key…");
    expect(document.activeElement).toBe(field);
    expect((field as HTMLInputElement).type).toBe("password");
    fireEvent.change(field, { target: { value: " k1 " } });
    act(field);
    expect(got).toEqual(sent);
    expect(screen.queryByPlaceholderText("api key…")).toBeNull();
  });

  it("with a key shows 🔑, edits it, and ✕ removes it", () => {
    const got: string[] = [];
    render(<ApiKeyEditor value="stored" onChange={(k) => got.push(k)} />);
    expect(screen.getByText("🔑")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "✕" }));
    expect(got).toEqual([""]);
    fireEvent.click(screen.getByRole("button", { name: "••••••" }));
    expect((screen.getByPlaceholderText("api key…") as HTMLInputElement).value).toBe("stored");
  });
});

describe("ProjectFolders", () => {
  it("adds picked folders, ignores duplicates and cancels, removes, and saves each change", async () => {
    const picks: unknown[] = ["/home/me/proj/", "/home/me/proj/", null, "", "C:\\work\\repo"];
    bridge.handle("plugin:dialog|open", (a) => {
      expect(a).toEqual({ options: { directory: true, multiple: false } });
      return picks.shift();
    });
    load();
    render(<ClientsTab wsPort={8765} />);
    await flush();
    for (let i = 0; i < 5; i++) await click("+ Add project folder");
    expect(saved.map((s) => s.scan_folders)).toEqual([["/home/me/proj/"], ["/home/me/proj/", "C:\\work\\repo"]]);
    expect(screen.getByTitle("/home/me/proj/").textContent).toBe("");
    expect(screen.getByTitle("C:\\work\\repo").textContent).toBe("repo");
    const row = screen.getByTitle("C:\\work\\repo").parentElement!;
    fireEvent.click(within(row).getByTitle("Remove"));
    await flush();
    expect(saved.at(-1)!.scan_folders).toEqual(["/home/me/proj/"]);
  });
});
