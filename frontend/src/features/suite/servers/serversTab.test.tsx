import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../../../bridge";
import { installFakeBridge, type FakeBridge } from "../../../bridge/fake";
import { change, resetApp } from "../../../store/state";
import { addServerError, manualStdioServer } from "./serverList";
import { ServersTab } from "./ServersTab";
import { deferred, flush, server } from "../shared/testing";

let bridge: FakeBridge;
let saved: Settings[];
const base: Settings = { ws_port: 8765, theme: "dark", auto_replay: false };

function load(settings: Partial<Settings> = {}) {
  change({ settings: { ...base, ...settings }, settingsLoading: false });
}

beforeEach(() => {
  resetApp();
  saved = [];
  bridge = installFakeBridge({
    set_settings: (a) => {
      saved.push(a.settings as Settings);
      return null;
    },
  });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const scan = async () => {
  fireEvent.click(screen.getByRole("button", { name: "Scan servers" }));
  await flush();
};
const rowNames = (testId: string) =>
  [...screen.getByTestId(testId).querySelectorAll("[data-server-id] > button:first-child span:first-child")].map((e) => e.textContent);

describe("the Servers tab's scan", () => {
  it("scans with {wsPort}, probes every http server with a url at once, and lists the running ones by name", async () => {
    load();
    bridge.handle("mcp_scan", () => ({
      ok: true,
      scan_ms: 12,
      http_servers: [
        server({ id: "1", name: "one", url: "http://127.0.0.1:3001/mcp" }),
        server({ id: "2", name: "two", url: "http://127.0.0.1:3002/mcp", api_key: "k2" }),
        server({ id: "3", name: "nourl", url: null }),
        server({ id: "4", name: "dead", url: "http://127.0.0.1:3004/mcp" }),
      ],
    }));
    const probes = new Map<string, ReturnType<typeof deferred<unknown>>>();
    bridge.handle("mcp_discover", (a) => {
      const d = deferred<unknown>();
      probes.set(String(a.url), d);
      return d.promise;
    });
    render(<ServersTab wsPort={9100} onQuickProxy={() => {}} />);
    await scan();
    expect(callsOf("mcp_scan")).toEqual([{ wsPort: 9100 }]);
    expect(callsOf("mcp_discover")).toEqual([
      { url: "http://127.0.0.1:3001/mcp" },
      { url: "http://127.0.0.1:3002/mcp", apiKey: "k2" },
      { url: "http://127.0.0.1:3004/mcp" },
    ]);
    expect(screen.getByText("Connecting…")).toBeTruthy();
    expect(screen.getByText("3…")).toBeTruthy();
    probes.get("http://127.0.0.1:3001/mcp")!.resolve({ ok: true, server_info: { name: "b-srv" }, tools: [{}, {}, {}] });
    probes.get("http://127.0.0.1:3002/mcp")!.resolve({ ok: true, server_info: { name: "a-srv" }, tools: [{}] });
    probes.get("http://127.0.0.1:3004/mcp")!.resolve({ ok: false, error: null });
    await flush();
    expect(rowNames("probed-servers")).toEqual(["a-srv", "b-srv"]);
    expect(screen.getByText("3t")).toBeTruthy();
    expect(screen.getByTestId("servers-scan-summary").textContent).toBe("2 up · 12ms");
    expect(screen.queryByText("nourl")).toBeNull();
    expect(screen.queryByText("dead")).toBeNull();
    fireEvent.click(screen.getByText("Offline (1) ▾"));
    expect(screen.getByText("dead")).toBeTruthy();
    expect(screen.getByText("Discovery failed")).toBeTruthy();
  });

  it.each([
    ["ok false", () => ({ ok: false, error: null }), "Scan failed"],
    ["a rejection", () => Promise.reject("Sidecar not found: x"), "Sidecar not found: x"],
  ])("shows %s", async (_, reply, text) => {
    load();
    bridge.handle("mcp_scan", reply);
    render(<ServersTab wsPort={8765} onQuickProxy={() => {}} />);
    await scan();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("says No HTTP servers found for an empty scan", async () => {
    load();
    bridge.handle("mcp_scan", () => ({ ok: true }));
    render(<ServersTab wsPort={8765} onQuickProxy={() => {}} />);
    await scan();
    expect(screen.getByText("No HTTP servers found")).toBeTruthy();
    expect(screen.getByTestId("servers-scan-summary").textContent).toBe("0 up · 0ms");
  });

  it("drops the answers of an earlier scan's probes", async () => {
    load();
    bridge.handle("mcp_scan", () => ({ ok: true, http_servers: [server({ id: "s", name: "srv", url: "http://127.0.0.1:1/mcp" })] }));
    const first = deferred<unknown>();
    const answers = [first.promise, Promise.resolve({ ok: false, error: "connection refused" })];
    bridge.handle("mcp_discover", () => answers.shift());
    render(<ServersTab wsPort={8765} onQuickProxy={() => {}} />);
    await scan();
    await scan();
    first.resolve({ ok: true, server_info: { name: "ghost" }, tools: [] });
    await flush();
    expect(screen.queryByText("ghost")).toBeNull();
    expect(screen.getByText("Offline (1) ▾")).toBeTruthy();
  });

  it("hands a running server's url to the quick proxy", async () => {
    load();
    bridge.handle("mcp_scan", () => ({ ok: true, http_servers: [server({ id: "s", name: "srv", url: "http://127.0.0.1:5/mcp" })] }));
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    const onQuickProxy = vi.fn();
    render(<ServersTab wsPort={8765} onQuickProxy={onQuickProxy} />);
    await scan();
    fireEvent.click(screen.getByTitle("Set up HTTP proxy for this server"));
    expect(onQuickProxy).toHaveBeenCalledWith("http://127.0.0.1:5/mcp");
  });
});

describe("external servers", () => {
  it.each([
    ["", "https://x/mcp", "Name required"],
    ["dev", "ftp://x/mcp", "URL must start with http:// or https://"],
    ["dev", "localhost:3000", "URL must start with http:// or https://"],
    ["dev", "https://x/mcp", '"dev" already exists'],
    ["Dev", "https://x/mcp", null],
    ["new", "http://x/mcp", null],
  ])("%j %j → %j", (name, url, err) => {
    expect(addServerError([{ name: "dev", url: "https://d/mcp" }], name, url)).toBe(err);
  });

  it("adds trimmed, without an empty key, saves, clears the form; Remove saves the rest", async () => {
    load({ manual_servers: [{ name: "dev", url: "https://d/mcp" }] });
    render(<ServersTab wsPort={8765} onQuickProxy={() => {}} />);
    const name = screen.getByPlaceholderText("label (e.g. trader-dev)") as HTMLInputElement;
    const url = screen.getByPlaceholderText("https://api.example.com/mcp") as HTMLInputElement;
    fireEvent.change(name, { target: { value: " dev " } });
    fireEvent.change(url, { target: { value: "https://x/mcp" } });
    fireEvent.keyDown(url, { key: "Enter" });
    expect(screen.getByText('"dev" already exists')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("API key (optional)"), { target: { value: "  " } });
    expect(screen.getByText('"dev" already exists')).toBeTruthy();
    fireEvent.change(name, { target: { value: " Dev " } });
    expect(screen.queryByText('"dev" already exists')).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await flush();
    expect(saved.at(-1)!.manual_servers).toEqual([
      { name: "dev", url: "https://d/mcp" },
      { name: "Dev", url: "https://x/mcp" },
    ]);
    expect(name.value).toBe("");
    expect(url.value).toBe("");
    const list = screen.getByTestId("external-servers");
    expect(within(list).getByText("2")).toBeTruthy();
    fireEvent.click(within(list).getAllByTitle("Remove")[0]);
    await flush();
    expect(saved.at(-1)!.manual_servers).toEqual([{ name: "Dev", url: "https://x/mcp" }]);
  });

  it("keeps a key and selects an external server for the runner", async () => {
    load();
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    render(<ServersTab wsPort={8765} onQuickProxy={() => {}} />);
    fireEvent.change(screen.getByPlaceholderText("label (e.g. trader-dev)"), { target: { value: "saas" } });
    fireEvent.change(screen.getByPlaceholderText("https://api.example.com/mcp"), { target: { value: "https://s/mcp" } });
    fireEvent.change(screen.getByPlaceholderText("API key (optional)"), { target: { value: " sk-1 " } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await flush();
    expect(saved.at(-1)!.manual_servers).toEqual([{ name: "saas", url: "https://s/mcp", api_key: "sk-1" }]);
    fireEvent.click(screen.getByText("saas"));
    await flush();
    expect(callsOf("mcp_discover")).toEqual([{ url: "https://s/mcp", apiKey: "sk-1", wsPort: 8765 }]);
  });
});

describe("manual stdio", () => {
  it("builds the record from the trimmed command", () => {
    expect(manualStdioServer("  npx -y some-server ")).toEqual({
      id: "manual:npx -y some-server",
      name: "npx",
      source: "manual",
      source_label: "Manual",
      type: "stdio",
      cmd: "npx -y some-server",
      url: null,
      env_keys: [],
      has_env_secrets: false,
    });
  });

  it("Go selects it, keeps the text, and the runner replaces the explanation", async () => {
    load();
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    render(<ServersTab wsPort={8765} onQuickProxy={() => {}} />);
    expect(screen.getByText("What is this?")).toBeTruthy();
    const field = screen.getByPlaceholderText("command...") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Go" }));
    expect(screen.getByText("What is this?")).toBeTruthy();
    fireEvent.change(field, { target: { value: "  npx -y some-server " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(callsOf("mcp_discover")).toEqual([{ cmd: "npx -y some-server", wsPort: 8765 }]);
    expect(field.value).toBe("  npx -y some-server ");
    fireEvent.click(screen.getByRole("button", { name: "✕ disconnect" }));
    expect(screen.getByText("What is this?")).toBeTruthy();
  });
});
