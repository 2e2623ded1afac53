// The features' data, without React: the slices the store is made of, and the
// stores the dialogs keep for themselves (their start and stop as a
// component's mount and unmount, strict mode's second mount included).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/fake";
import { createComparison } from "../features/compare/comparison";
import { createConformanceCheck } from "../features/conformance/check";
import { initialReplays } from "./slices/replays";
import { createOAuthDebugger, POLL_MS } from "../features/oauth/debugger";
import { createSettingsPanel } from "../features/settings/panel";
import { initialSettings } from "./slices/settings";
import { initialUpdate } from "./slices/update";
import { createWizard } from "../features/wizard/wizard";
import { labelMap } from "../model/labels";
import type { OwnStore } from "./createStore";
import { app, change, resetApp } from "./state";

let bridge: FakeBridge;
const settings = { ws_port: 8765, theme: "dark" as const, auto_replay: false };
const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd);

beforeEach(() => {
  vi.useFakeTimers();
  resetApp();
  change({ settings, settingsLoading: false });
  bridge = installFakeBridge();
});
afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

describe("the store's slices", () => {
  it("each starts with its own initial values, and a reset brings them back", () => {
    const initial = { ...initialSettings(), ...initialReplays(), ...initialUpdate() };
    resetApp();
    expect(app.get()).toMatchObject(initial);
    change({ settingsLoading: false, replaying: new Set([1]), updateOffer: { version: "9", notes: "" }, installFailed: true });
    resetApp();
    expect(app.get()).toMatchObject(initial);
  });
});

/** A store as the table drives it: what asks for the reply once started, and what the reply shows. */
interface Driven {
  own: OwnStore<object>;
  ask(): void;
  shown(): unknown;
}

const drive = <F extends OwnStore<object>>(own: F, shown: (f: F) => unknown, ask: (f: F) => void = () => {}): Driven => ({
  own,
  ask: () => ask(own),
  shown: () => shown(own),
});

// [store, the command whose reply it waits for, how many calls a strict mount makes]
const rows: [string, () => Driven, string, number][] = [
  ["conformance", () => drive(createConformanceCheck(), (c) => c.store.get().sessions), "list_db_sessions", 1],
  ["session comparison", () => drive(createComparison([], labelMap()), (c) => c.store.get().stored), "list_db_sessions", 1],
  ["OAuth debugger", () => drive(createOAuthDebugger(), (d) => d.store.get().status), "oauth_get_status", 2],
  ["aggregator wizard", () => drive(createWizard({ url: "", key: "" }), (w) => w.store.get().docker, (w) => w.goTo("docker-check")), "aggregator_docker_status", 1],
];

/** Holds every call of `cmd` until released, answering it `reply`. */
function hold(cmd: string, reply: unknown): () => Promise<void> {
  const pending: (() => void)[] = [];
  bridge.handle(cmd, () => new Promise((r) => pending.push(() => r(reply))));
  return async () => {
    for (const p of pending.splice(0)) p();
    await flush();
  };
}

const replies: Record<string, unknown> = {
  list_db_sessions: { sessions: [{ session_id: "s1", has_tools: true, has_caps: false }] },
  oauth_get_status: { ok: true, status: { has_token: true } },
  aggregator_docker_status: { installed: true, running: true, version: "27" },
};

describe("a dialog's own store", () => {
  it.each(rows)("%s: a reply that comes after the close is dropped", async (_name, make, cmd) => {
    const release = hold(cmd, replies[cmd]);
    const d = make();
    const stop = d.own.start();
    d.ask();
    const before = d.shown();
    stop();
    await release();
    expect(d.shown()).toBe(before);
  });

  it.each(rows)("%s: started, stopped and started again, it asks as often as a component did and shows the reply", async (_name, make, cmd, n) => {
    const release = hold(cmd, replies[cmd]);
    const d = make();
    d.own.start()();
    d.own.start();
    d.ask();
    await release();
    expect(calls(cmd)).toHaveLength(n);
    expect(d.shown()).toEqual(expect.anything());
  });

  it("the OAuth debugger started twice keeps one poll every 2 s, and none once stopped", async () => {
    bridge.handle("oauth_get_status", () => ({ ok: true }));
    const d = createOAuthDebugger();
    d.start()();
    const stop = d.start();
    const before = calls("oauth_get_status").length;
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(calls("oauth_get_status").length - before).toBe(3);
    stop();
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(calls("oauth_get_status").length - before).toBe(3);
  });

  it("the settings form stops following the shared settings once closed, and its notice timers go with it", async () => {
    bridge.handle("set_settings", () => {
      throw "read-only";
    });
    const p = createSettingsPanel();
    const stop = p.start();
    change({ settings: { ...settings, db_path: "/elsewhere" } });
    expect(p.store.get().form.db_path).toBe("/elsewhere");
    p.edit({ ws_port: 9000 });
    expect(await p.save()).toBe(false);
    expect(p.store.get()).toMatchObject({ saving: false, notice: { kind: "error", text: "Failed to save: read-only" } });
    expect(p.store.get().form.ws_port).toBe(9000);
    stop();
    change({ settings });
    await vi.advanceTimersByTimeAsync(10000);
    expect(p.store.get().form).toMatchObject({ db_path: "/elsewhere", ws_port: 9000 });
    expect(p.store.get().notice).not.toBeNull();
  });

  it("the wizard's database password goes to the deployment and nowhere in its state", async () => {
    bridge.handle("aggregator_deploy", (a) => ({ log: "", api_key: (a.config as { api_key: string }).api_key }));
    bridge.handle("aggregator_health", () => true);
    bridge.handle("aggregator_lan_ips", () => []);
    const w = createWizard({ url: "", key: "" });
    w.start();
    const done = w.deploy();
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    const password = (calls("aggregator_deploy")[0].args.config as { pg_password: string }).pg_password;
    expect(password).toMatch(/^[0-9a-f]{32}$/);
    expect(w.store.get().step).toBe("report");
    expect(JSON.stringify(w.store.get())).not.toContain(password);
  });
});
