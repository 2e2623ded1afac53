// The Clients tab's store on its own, without React: what its actions leave
// behind when a command fails or the folder picker gives nothing new.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Settings } from "../../../bridge";
import type { HttpInterceptEntry } from "../../../bridge/commands";
import type { FakeBridge } from "../../../bridge/fake";
import type { ScannedServer } from "../shared/servers";
import { closeStoreBridge, loadSettings as load, openStoreBridge, server, settle } from "../shared/testing";
import { createClientsStore } from "./clients";

let bridge: FakeBridge;
let saved: Settings[];
beforeEach(() => ({ bridge, saved } = openStoreBridge()));
afterEach(() => closeStoreBridge(bridge));

const entry = (name: string): HttpInterceptEntry => ({
  server_name: name,
  source: "cursor",
  config_path: null,
  proxy_url: "http://127.0.0.1:40001/mcp",
  original_url: "http://localhost:3000/mcp",
  client_label: "Cursor",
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
