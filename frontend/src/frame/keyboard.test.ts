import { describe, expect, it } from "vitest";
import { decideKey, moveSelection, type KeyInput } from "./keyboard";

const input = document.createElement("input");
const textarea = document.createElement("textarea");
const select = document.createElement("select");
const div = document.createElement("div");

type Row = [string, Partial<KeyInput>, { hasSelection?: boolean; dialogOpen?: boolean }, string | null, boolean?];
const k = (key: string, mods: Partial<KeyInput> = {}): Partial<KeyInput> => ({ key, ...mods });
const ctrl = { ctrlKey: true };

describe("decideKey", () => {
  const rows: Row[] = [
    ["Ctrl+, opens settings, also while typing", { ...k(","), ...ctrl, target: input }, {}, "open-settings", true],
    ["Cmd+, opens settings", { ...k(","), metaKey: true }, {}, "open-settings", true],
    ["Ctrl+b toggles the suite while typing", { ...k("b"), ...ctrl, target: textarea }, {}, "toggle-suite", true],
    ["Ctrl+Shift+B is not the suite", { ...k("B"), ...ctrl, shiftKey: true }, {}, null],
    ["Ctrl+B under Caps Lock toggles the suite", { ...k("B"), ...ctrl }, {}, "toggle-suite", true],
    ["Ctrl+f focuses the search", { ...k("f"), ...ctrl }, {}, "focus-search", true],
    ["Ctrl+f is left alone in a text field", { ...k("f"), ...ctrl, target: input }, {}, null],
    ["Ctrl+Shift+X clears the filter", { ...k("X"), ...ctrl, shiftKey: true }, {}, "clear-filter", true],
    ["Ctrl+Shift+X is left alone in a text field", { ...k("X"), ...ctrl, shiftKey: true, target: input }, {}, null],
    ["Escape clears the selection without preventing", k("Escape"), {}, "clear-selection", false],
    ["Escape in a text field is left alone", { ...k("Escape"), target: input }, {}, null],
    ["Ctrl+e downloads the selected pair", { ...k("e"), ...ctrl }, { hasSelection: true }, "download-pair", true],
    ["Ctrl+e without selection is not handled", { ...k("e"), ...ctrl }, {}, null],
    ["Ctrl+r replays the selected pair", { ...k("r"), ...ctrl }, { hasSelection: true }, "replay-pair", true],
    ["Ctrl+r without selection never reloads", { ...k("r"), ...ctrl }, {}, "none", true],
    ["Ctrl+r in a text field never reloads", { ...k("r"), ...ctrl, target: input }, { hasSelection: true }, "none", true],
    ["F5 never reloads", k("F5"), {}, "none", true],
    ["Ctrl+d compares the pair with itself", { ...k("d"), ...ctrl }, { hasSelection: true }, "compare-pair", true],
    ["ArrowDown moves the selection", { ...k("ArrowDown"), target: div }, {}, "select-next", true],
    ["ArrowUp moves the selection", k("ArrowUp"), {}, "select-prev", true],
    ["arrows in a text field are left alone", { ...k("ArrowDown"), target: input }, {}, null],
    ["arrows on a select are left alone", { ...k("ArrowDown"), target: select }, {}, null],
    ["arrows while a dialog is open are left alone", k("ArrowDown"), { dialogOpen: true }, null],
    ["Escape while a dialog is open leaves the selection", k("Escape"), { dialogOpen: true, hasSelection: true }, null],
    ["Ctrl+, while a dialog is open is left to it", { ...k(","), ...ctrl }, { dialogOpen: true }, null],
    ["Ctrl+b while a dialog is open toggles nothing", { ...k("b"), ...ctrl }, { dialogOpen: true }, null],
    ["Ctrl+d while a dialog is open compares nothing", { ...k("d"), ...ctrl }, { dialogOpen: true, hasSelection: true }, null],
    ["Ctrl+r while a dialog is open still never reloads", { ...k("r"), ...ctrl }, { dialogOpen: true, hasSelection: true }, "none", true],
    ["plain letters are left alone", k("e"), { hasSelection: true }, null],
  ];
  it.each(rows)("%s", (_name, e, ctx, action, prevent) => {
    const d = decideKey(
      { key: "", ctrlKey: false, metaKey: false, shiftKey: false, target: div, ...e },
      { hasSelection: false, dialogOpen: false, ...ctx },
    );
    if (action === null) expect(d).toBeNull();
    else expect(d).toEqual({ action, preventDefault: prevent });
  });
});

describe("moveSelection", () => {
  it.each([
    [-1, 5, true, 0],
    [4, 5, true, 0],
    [1, 5, true, 2],
    [-1, 5, false, 4],
    [0, 5, false, 4],
    [3, 5, false, 2],
    [-1, 0, true, -1],
  ])("from %i of %i (down %s) → %i", (i, n, down, want) => expect(moveSelection(i, n, down)).toBe(want));
});
