// Each tab's copy of the settings, through its store: taken once they have
// loaded, when the tab was made while they were loading.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { Settings } from "../../../bridge";
import type { FakeBridge } from "../../../bridge/fake";
import { createClientsStore } from "../clients/clients";
import { createServerListStore } from "../servers/serverList";
import { closeStoreBridge, loadSettings as load, openStoreBridge, settle } from "./testing";

let bridge: FakeBridge;
beforeEach(() => ({ bridge } = openStoreBridge()));
afterEach(() => closeStoreBridge(bridge));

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
