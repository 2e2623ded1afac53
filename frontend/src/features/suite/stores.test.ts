// The suite's stores on their own, without React: what their actions leave
// behind when a command fails, when answers come out of order, and when the
// settings load after a tab was made.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../../bridge";
import type { HttpInterceptEntry, ProxyStatus } from "../../bridge/commands";
import { installFakeBridge, type FakeBridge } from "../../bridge/fake";
import { change, resetApp } from "../../store/state";
import { createClientsStore } from "./clients";
import { createProxyStore, NOT_RUNNING } from "./proxy";
import { createRunnerStore } from "./runner";
import { createServerListStore } from "./serverList";
import type { ScannedServer } from "./servers";
import { deferred, server } from "./testing";

let bridge: FakeBridge;
let saved: Settings[];
const base: Settings = { ws_port: 8765, theme: "dark", auto_replay: false };
const load = (settings: Partial<Settings> = {}) => change({ settings: { ...base, ...settings }, settingsLoading: false });
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
/** Lets the fake bridge's replies, and what the actions do with them, run. */
const settle = () => new Promise((r) => setTimeout(r, 0));

const entry = (name: string): HttpInterceptEntry => ({
  server_name: name,
  source: "cursor",
  config_path: null,
  proxy_url: "http://127.0.0.1:40001/mcp",
  original_url: "http://localhost:3000/mcp",
  client_label: "Cursor",
});

beforeEach(() => {
  resetApp();
  saved = [];
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge({
    set_settings: (a) => {
      saved.push(a.settings as Settings);
      return null;
    },
    list_http_intercepts: () => [],
  });
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe.each([
  {
    tab: "Clients",
    settings: (v: string): Partial<Settings> => ({ scan_folders: [v] }),
    open() {
      const s = createClientsStore();
      return { mount: s.start, read: () => s.get().folders };
    },
  },
  {
    tab: "Servers",
    settings: (v: string): Partial<Settings> => ({ manual_servers: [{ name: v, url: "http://x/mcp" }] }),
    open() {
      const s = createServerListStore();
      return { mount: s.start, read: () => s.get().external.map((m) => m.name) };
    },
  },
])("the $tab tab's copy of the settings", (t) => {
  // Each step: "make" the store, "mount" or "stop" it, or "load <name>" the settings.
  it.each([
    ["made while they load: taken when they have, and kept through later changes", "make mount load:first load:second", ["first"]],
    ["made once they have loaded: kept as made", "load:before make mount load:first", ["before"]],
    ["stopped before they load: nothing taken", "make mount stop load:first", []],
    ["mounted again after taking them: not taken again", "make mount load:first stop load:second mount", ["first"]],
  ])("%s", async (_, steps, kept) => {
    let store: ReturnType<typeof t.open> | undefined;
    const stops: (() => void)[] = [];
    for (const step of steps.split(" ")) {
      if (step === "make") store = t.open();
      else if (step === "mount") stops.push(store!.mount());
      else if (step === "stop") stops.at(-1)!();
      else load(t.settings(step.slice("load:".length)));
    }
    expect(store!.read()).toEqual(kept);
    for (const stop of stops) stop();
    await settle();
  });
});

describe("the Clients tab's store", () => {
  it("keeps the intercepts it has when reading them again fails", async () => {
    load();
    bridge.handle("list_http_intercepts", () => [entry("a")]);
    const store = createClientsStore();
    const stop = store.start();
    await settle();
    expect([...store.get().active.keys()]).toEqual(["cursor:a"]);
    bridge.handle("list_http_intercepts", () => Promise.reject("sidecar gone"));
    bridge.handle("mcp_scan", () => ({ ok: true, config_servers: [], folder_servers: [], scan_ms: 1 }));
    await store.scan(8765);
    expect([...store.get().active.keys()]).toEqual(["cursor:a"]);
    expect(console.error).toHaveBeenCalledWith("list_http_intercepts:", "sidecar gone");
    stop();
  });

  it.each([
    ["a new folder is added and saved", () => "/new", ["/a", "/new"]],
    ["a cancel adds nothing", () => null, ["/a"]],
    ["an empty answer adds nothing", () => "", ["/a"]],
    ["a folder already there adds nothing", () => "/a", ["/a"]],
    ["a failed picker adds nothing", () => Promise.reject("no portal"), ["/a"]],
  ])("the folder picker: %s", async (_, pick, folders) => {
    load({ scan_folders: ["/a"] });
    bridge.handle("plugin:dialog|open", pick);
    const store = createClientsStore();
    await store.addFolder();
    await settle();
    expect(store.get().folders).toEqual(folders);
    expect(saved.map((s) => s.scan_folders)).toEqual(folders.length > 1 ? [folders] : []);
  });

  const h = server({ id: "h", name: "h", url: "http://h/mcp" });
  const other = server({ id: "o", name: "o", url: "http://o/mcp" });
  it.each<[string, ScannedServer, string, string | undefined, Record<string, string>]>([
    ["a new key reaches the selected server, trimmed", h, " new ", "new", { h: "new", o: "ko" }],
    ["an emptied key leaves the selected server", h, "", undefined, { o: "ko" }],
    ["another server's key leaves the selection alone", other, "", "old", { h: "old" }],
  ])("API keys: %s", async (_, changed, text, selectedKey, keys) => {
    load({ server_api_keys: { h: "old", o: "ko" } });
    const store = createClientsStore();
    store.select(h);
    store.changeKey(changed.id, text);
    await settle();
    expect(store.get().selection?.server.api_key).toBe(selectedKey);
    expect(store.get().apiKeys).toEqual(keys);
    expect(saved.at(-1)!.server_api_keys).toEqual(keys);
  });
});

describe("the Servers tab's store", () => {
  const one = server({ id: "1", name: "one", url: "http://127.0.0.1:1/mcp" });
  const two = server({ id: "2", name: "two", url: "http://127.0.0.1:2/mcp" });

  it.each([
    ["servers", () => ({ ok: true, http_servers: [one], scan_ms: 5 })],
    ["ok false", () => ({ ok: false, error: "old failure" })],
    ["a rejection", () => Promise.reject("old rejection")],
  ])("an earlier scan answering last (%s) leaves the later one's result", async (_, firstReply) => {
    load();
    bridge.handle("mcp_discover", () => ({ ok: true, tools: [] }));
    const first = deferred<unknown>();
    const replies = [first.promise, Promise.resolve({ ok: true, http_servers: [two], scan_ms: 7 })];
    bridge.handle("mcp_scan", () => replies.shift());
    const store = createServerListStore();
    const earlier = store.scan(8765);
    await store.scan(8765);
    await settle();
    const later = store.get();
    Promise.resolve(firstReply()).then(first.resolve, first.reject);
    await earlier;
    await settle();
    expect(store.get()).toBe(later);
    expect(store.get().scan).toEqual({ kind: "done", servers: [two], ms: 7 });
    expect([...store.get().probes.keys()]).toEqual(["2"]);
  });

  it.each([
    ["a rejection is its text", () => Promise.reject("connection refused"), { kind: "error", text: "connection refused" }],
    ["ok false without a text", () => ({ ok: false, error: null }), { kind: "error", text: "Discovery failed" }],
    ["ok without tools or name", () => ({ ok: true }), { kind: "ok", name: undefined, toolCount: 0 }],
  ])("a probe's answer: %s", async (_, reply, probe) => {
    load();
    bridge.handle("mcp_scan", () => ({ ok: true, http_servers: [one] }));
    bridge.handle("mcp_discover", reply);
    const store = createServerListStore();
    await store.scan(8765);
    await settle();
    expect(store.get().probes.get("1")).toEqual(probe);
  });
});

describe("the tool runner's store", () => {
  const tool = { name: "echo", inputSchema: { type: "object", properties: { m: { type: "string" } } } };
  it.each<[string, ScannedServer, boolean]>([
    ["no tool chosen", server({ name: "h", url: "http://h/mcp" }), false],
    ["a stdio server without a command", server({ name: "s", type: "stdio", cmd: null }), true],
    ["an http server without a url", server({ name: "h", url: null }), true],
  ])("Execute sends nothing with %s", async (_, s, chosen) => {
    const runner = createRunnerStore(s, 8765, true);
    if (chosen) runner.choose(tool);
    await runner.execute(s, 8765);
    expect(callsOf("mcp_call_tool")).toEqual([]);
    expect(runner.get().executing).toBe(false);
    expect(runner.get().callResult).toBeNull();
  });
});

describe("the proxy mode's store", () => {
  const running: ProxyStatus = { running: true, mode: "http", summary: "u → :8080" };
  it.each([
    [
      "a failed launch keeps it stopped",
      async (p: ReturnType<typeof createProxyStore>) => {
        bridge.handle("start_http_proxy", () => Promise.reject("port in use"));
        await p.launch("http://localhost:3000", "8080");
      },
      { status: NOT_RUNNING, proxyUrl: null, error: "port in use", busy: false },
    ],
    [
      "a failed stop keeps it running, with its URL",
      async (p: ReturnType<typeof createProxyStore>) => {
        bridge.handle("start_http_proxy", () => running);
        bridge.handle("stop_proxy", () => Promise.reject("kill failed"));
        await p.launch("http://localhost:3000", "8080");
        await p.stop();
      },
      { status: running, proxyUrl: "http://127.0.0.1:8080", error: "kill failed", busy: false },
    ],
    [
      "a refused port sends nothing",
      async (p: ReturnType<typeof createProxyStore>) => {
        await p.launch("http://localhost:3000", "0");
        expect(callsOf("start_http_proxy")).toEqual([]);
      },
      { status: NOT_RUNNING, proxyUrl: null, error: "Error: Invalid port number", busy: false },
    ],
  ])("%s", async (_, run, state) => {
    const p = createProxyStore();
    await run(p);
    expect(p.get()).toEqual(state);
  });
});
