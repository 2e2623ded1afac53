// Helpers for the suite's tests.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { Settings } from "../../../bridge";
import { installFakeBridge, type FakeBridge } from "../../../bridge/fake";
import { change, resetApp } from "../../../store/state";
import type { ScannedServer } from "./servers";

/** Lets the pending replies of the fake bridge arrive. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

export function server(p: Partial<ScannedServer> & { name: string }): ScannedServer {
  return {
    id: p.source ? `${p.source}:${p.name}` : p.name,
    type: "http",
    source: "cursor",
    source_label: "Cursor",
    has_env_secrets: false,
    env_keys: [],
    ...p,
  };
}

/** A promise with its resolve and reject at hand. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const BASE_SETTINGS: Settings = { ws_port: 8765, theme: "dark", auto_replay: false };

/** Loads the settings a test starts from, with `settings` over them. */
export const loadSettings = (settings: Partial<Settings> = {}) => change({ settings: { ...BASE_SETTINGS, ...settings }, settingsLoading: false });

/** Lets the fake bridge's replies, and what the actions do with them, run. */
export const settle = () => new Promise((r) => setTimeout(r, 0));

/** A store's test begins: the page's state afresh, console.error quiet, and a fake bridge that keeps the
 * settings it is sent (`saved`) and lists no intercepts. */
export function openStoreBridge(): { bridge: FakeBridge; saved: Settings[] } {
  resetApp();
  const saved: Settings[] = [];
  vi.spyOn(console, "error").mockImplementation(() => {});
  const bridge = installFakeBridge({
    set_settings: (a) => {
      saved.push(a.settings as Settings);
      return null;
    },
    list_http_intercepts: () => [],
  });
  return { bridge, saved };
}

/** A store's test ends: the bridge goes, and the console is itself again. */
export function closeStoreBridge(bridge: FakeBridge): void {
  bridge.uninstall();
  vi.restoreAllMocks();
}
