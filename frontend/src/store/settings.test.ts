// Settings saves: one field's save never undoes another's, and saves reach the
// back end one after another.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/fake";
import { app, change, resetApp } from "./state";
import { saveSettingsPatch } from "../features/suite/shared/settings";
import { applySettingsChange, resetSettings, saveSettings, updateSettings } from "./settings";

let bridge: FakeBridge;
const base = { ws_port: 8765, theme: "dark" as const, auto_replay: false };

function deferred() {
  let resolve!: (v: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const sent = () => bridge.calls.filter((c) => c.cmd === "set_settings").map((c) => c.args.settings);
const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  resetApp();
  change({ settings: { ...base, scan_folders: ["/a"] } });
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

describe("updateSettings", () => {
  it("keeps both fields of two quick changes and sends them one after another", async () => {
    const replies: ReturnType<typeof deferred>[] = [];
    bridge.handle("set_settings", () => {
      const d = deferred();
      replies.push(d);
      return d.promise;
    });
    const first = updateSettings({ server_api_keys: { s1: "k" } });
    const second = updateSettings((s) => ({ ...s, scan_folders: [...(s.scan_folders ?? []), "/b"] }));
    await tick();
    // The second save waits for the first.
    expect(sent()).toEqual([{ ...base, scan_folders: ["/a"], server_api_keys: { s1: "k" } }]);
    replies[0].resolve(null);
    await first;
    await tick();
    expect(sent()[1]).toEqual({ ...base, scan_folders: ["/a", "/b"], server_api_keys: { s1: "k" } });
    replies[1].resolve(null);
    await second;
    expect(app.get().settings).toEqual({ ...base, scan_folders: ["/a", "/b"], server_api_keys: { s1: "k" } });
  });

  it("a refused change leaves the shared value, and the next change does not carry it", async () => {
    let n = 0;
    bridge.handle("set_settings", () => {
      if (n++ === 0) throw "ws_port: out of range";
      return null;
    });
    const bad = updateSettings({ ws_port: 70000 });
    const good = updateSettings({ aggregator_url: "http://h:8800" });
    await expect(bad).rejects.toBe("ws_port: out of range");
    expect(app.get().settings.ws_port).toBe(8765);
    await good;
    expect(sent()[1]).toEqual({ ...base, scan_folders: ["/a"], aggregator_url: "http://h:8800" });
    expect(app.get().settings).toEqual({ ...base, scan_folders: ["/a"], aggregator_url: "http://h:8800" });
  });

  it("the suite tabs' saves close together both stand", async () => {
    const replies: ((v: unknown) => void)[] = [];
    bridge.handle("set_settings", () => new Promise((r) => replies.push(r)));
    saveSettingsPatch({ server_api_keys: { s1: "k" } });
    saveSettingsPatch({ scan_folders: ["/a", "/b"] });
    await tick();
    replies[0](null);
    await tick();
    replies[1](null);
    await tick();
    expect(app.get().settings).toEqual({ ...base, scan_folders: ["/a", "/b"], server_api_keys: { s1: "k" } });
  });

  it("a whole-record save and the reset wait their turn too", async () => {
    bridge.handle("set_settings", () => null);
    const a = updateSettings({ db_path: "/x/mcp-traces.db" });
    const r = resetSettings();
    const b = saveSettings({ ...base, theme: "light" });
    await Promise.all([a, r, b]);
    expect(sent()).toEqual([{ ...base, scan_folders: ["/a"], db_path: "/x/mcp-traces.db" }, base, { ...base, theme: "light" }]);
    expect(app.get().settings).toEqual({ ...base, theme: "light" });
  });

  it("a field set to undefined is left out of the record", () => {
    const s = applySettingsChange({ ...base, aggregator_url: "u", aggregator_api_key: "k" }, { aggregator_api_key: undefined });
    expect(s).toEqual({ ...base, aggregator_url: "u" });
    expect("aggregator_api_key" in s).toBe(false);
  });
});
