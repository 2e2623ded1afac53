// The page's keyboard map, as a pure decision so that it can be tested.
export type KeyAction =
  | "open-settings"
  | "toggle-suite"
  | "focus-search"
  | "clear-filter"
  | "clear-selection"
  | "download-pair"
  | "replay-pair"
  | "compare-pair"
  | "select-next"
  | "select-prev"
  | "none";

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
}

export interface KeyContext {
  hasSelection: boolean;
  dialogOpen: boolean;
}

export interface KeyDecision {
  action: KeyAction;
  preventDefault: boolean;
}

function isTextField(t: EventTarget | null): boolean {
  return typeof HTMLElement !== "undefined" && (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement);
}
function isSelect(t: EventTarget | null): boolean {
  return typeof HTMLElement !== "undefined" && t instanceof HTMLSelectElement;
}

/** What a key-down does; null when the page leaves it alone. */
export function decideKey(e: KeyInput, ctx: KeyContext): KeyDecision | null {
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const typing = isTextField(e.target);
  const act = (action: KeyAction, preventDefault = true): KeyDecision => ({ action, preventDefault });

  if (mod && key === ",") return act("open-settings");
  if (mod && key === "b" && !e.shiftKey) return act("toggle-suite");
  if (!typing) {
    if (mod && key === "f") return act("focus-search");
    if (mod && e.shiftKey && key === "x") return act("clear-filter");
    if (key === "Escape") return act("clear-selection", false);
    if (ctx.hasSelection && mod && key === "e") return act("download-pair");
    if (ctx.hasSelection && mod && key === "r") return act("replay-pair");
    if (ctx.hasSelection && mod && key === "d") return act("compare-pair");
    if ((key === "ArrowDown" || key === "ArrowUp") && !ctx.dialogOpen && !isSelect(e.target)) {
      return act(key === "ArrowDown" ? "select-next" : "select-prev");
    }
  }
  // A reload would lose imported traces, hidden sessions and the filter.
  if (key === "F5" || (mod && key === "r")) return act("none");
  return null;
}

/** The index selected by an arrow key among n visible pairs, from index i (−1: none). */
export function moveSelection(i: number, n: number, down: boolean): number {
  if (n === 0) return -1;
  if (down) return i + 1 < n ? i + 1 : 0;
  return i > 0 ? i - 1 : n - 1;
}
