// The page's keyboard map: which action a key-down asks for (a pure decision,
// so that it can be tested), and a table from each action to the store's
// action that carries it out.
import {
  clearFilter,
  clearSelection,
  openDialog,
  selectNext,
  toggleSuite,
} from "../store/actions";
import { onSelected } from "../features/timeline/pairActions";
import { app, dialogOpen } from "../store/state";
import { keyForModal } from "../ui/Modal";

export { moveSelection } from "../store/actions";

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
  /** A dialog is open (or took this key): the page leaves every key to it. */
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

  // A reload would lose imported traces, hidden sessions and the filter.
  const reload = key === "F5" || (mod && key === "r");
  // While a dialog is open the keys are its own: nothing acts on the page behind it.
  if (ctx.dialogOpen) return reload ? act("none") : null;
  if (mod && key === ",") return act("open-settings");
  if (mod && key === "b" && !e.shiftKey) return act("toggle-suite");
  if (!typing) {
    if (mod && key === "f") return act("focus-search");
    if (mod && e.shiftKey && key === "x") return act("clear-filter");
    if (key === "Escape") return act("clear-selection", false);
    if (ctx.hasSelection && mod && key === "e") return act("download-pair");
    if (ctx.hasSelection && mod && key === "r") return act("replay-pair");
    if (ctx.hasSelection && mod && key === "d") return act("compare-pair");
    if ((key === "ArrowDown" || key === "ArrowUp") && !isSelect(e.target)) {
      return act(key === "ArrowDown" ? "select-next" : "select-prev");
    }
  }
  if (reload) return act("none");
  return null;
}

/** What each action does. */
export const keyActions: Record<KeyAction, () => void> = {
  "open-settings": () => openDialog({ kind: "settings" }),
  "toggle-suite": toggleSuite,
  "focus-search": () => window.dispatchEvent(new Event("focus-search")),
  "clear-filter": clearFilter,
  "clear-selection": clearSelection,
  "download-pair": () => onSelected("export"),
  "replay-pair": () => onSelected("replay"),
  "compare-pair": () => onSelected("compare"),
  "select-next": () => selectNext(true),
  "select-prev": () => selectNext(false),
  none: () => {},
};

/** Listens for the keyboard on `target`; returns the function that stops listening. */
export function installKeyboard(target: Window = window): () => void {
  const onKey = (e: KeyboardEvent) => {
    const s = app.get();
    // A dialog that closed on this very key (Escape) has taken it too.
    const d = decideKey(e, { hasSelection: s.selected !== null, dialogOpen: dialogOpen(s) || keyForModal(e) });
    if (!d) return;
    if (d.preventDefault) e.preventDefault();
    keyActions[d.action]();
  };
  target.addEventListener("keydown", onKey);
  return () => target.removeEventListener("keydown", onKey);
}
