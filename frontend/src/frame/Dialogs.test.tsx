// Every dialog over the page as a modal: the focus goes into it and comes
// back, Tab stays inside, and no key reaches the page behind it: Escape
// closes only the dialogs that let it, and leaves the selection alone.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../bridge/fake";
import { defaultSettings } from "../store/slices/settings";
import type { TraceRecord } from "../model/trace";
import { closeDialog, openDialog, selectPair } from "../store/actions";
import { applyFeed } from "../store/feed";
import { app, change, resetApp } from "../store/state";
import { tabbable } from "../ui/Modal";
import { Dialogs } from "./Dialogs";
import { installKeyboard } from "./keyboard";

const rec = (ts: number, id: string, dir: "client->server" | "server->client"): TraceRecord => ({
  session_id: "s1", ts, direction: dir, transport: "stdio", method: dir === "client->server" ? "tools/list" : null, msg_id: id,
  params_json: dir === "client->server" ? "{}" : null, result_json: dir === "server->client" ? '{"tools":[]}' : null, error_json: null,
});

let bridge: FakeBridge;
let stopKeys: () => void;

beforeEach(() => {
  resetApp();
  change({ settings: defaultSettings, settingsLoading: false });
  bridge = installFakeBridge({
    list_db_sessions: () => ({ sessions: [] }),
    check_conformance: () => ({ errors: 0, warnings: 0, findings: [] }),
    oauth_get_status: () => ({ ok: false }),
  });
  stopKeys = installKeyboard(window);
  applyFeed({ type: "ADD_TRACES", traces: [rec(1, "1", "client->server"), rec(1.1, "1", "server->client"), rec(2, "2", "client->server")] });
  selectPair(app.get().pairs[0]);
});
afterEach(() => {
  cleanup();
  stopKeys();
  bridge.uninstall();
});

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

const openSettingsWizard = async () => {
  openDialog({ kind: "settings" });
  await settle();
  fireEvent.click(screen.getByRole("button", { name: /Set up Team Aggregator/ }));
};

// [dialog, how it opens, its name, whether Escape closes it]
const rows: [string, () => void | Promise<void>, string, boolean][] = [
  ["settings", () => openDialog({ kind: "settings" }), "Settings", true],
  ["aggregator wizard (Escape closes settings with it)", openSettingsWizard, "Set up Team Aggregator", true],
  ["conformance", () => openDialog({ kind: "conformance" }), "Conformance", false],
  ["pair comparison", () => openDialog({ kind: "compare-pairs", left: app.get().pairs[0], right: app.get().pairs[1] }), "Compare pairs", false],
  ["session comparison", () => openDialog({ kind: "compare-sessions" }), "Compare sessions", false],
  ["OAuth debugger", () => openDialog({ kind: "oauth" }), "OAuth 2.0 Debugger", false],
];

describe("each dialog", () => {
  it.each(rows)("%s", async (_, open, name, escapeCloses) => {
    render(
      <>
        <button type="button">behind</button>
        <Dialogs />
      </>,
    );
    const behind = screen.getByRole("button", { name: "behind" });
    behind.focus();
    await act(async () => void (await open()));
    await settle();
    const box = screen.getByRole("dialog", { name });
    expect(box.contains(document.activeElement)).toBe(true);

    // Tab goes round inside.
    const items = tabbable(box);
    items[items.length - 1].focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(items[items.length - 1]);

    // The page's keys do nothing behind it.
    const selected = app.get().selectedId;
    const { suiteShown } = app.get();
    for (const key of [{ key: "ArrowDown" }, { key: "b", ctrlKey: true }, { key: "d", ctrlKey: true }, { key: ",", ctrlKey: true }]) {
      fireEvent.keyDown(document.activeElement!, key);
    }
    expect(app.get().suiteShown).toBe(suiteShown);
    expect(app.get().selectedId).toBe(selected);
    expect(screen.getByRole("dialog", { name })).toBe(box);

    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await settle();
    expect(app.get().selectedId).toBe(selected);
    expect(screen.queryByRole("dialog") !== null).toBe(!escapeCloses);
    if (!escapeCloses) act(() => closeDialog());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(behind);
  });
});
