// Modal dialogs: every dialog over the page is a `ModalFrame`, which gives it
// the behaviour of a modal. On opening it takes the focus (its first control,
// or the dialog box itself); Tab and Shift+Tab go round inside it; on closing
// the focus goes back to where it was. While one is open, key presses belong
// to it alone: the page's own keyboard map leaves them be (`keyForModal`),
// and Escape does what the dialog says (`onEscape`) and nothing else.
// Dialogs opened over a dialog stack: the last one opened holds the keys.
import { useEffect, useRef, type CSSProperties, type MouseEvent, type ReactNode, type RefObject } from "react";
import { X } from "lucide-react";

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

interface OpenModal {
  box: HTMLElement;
  /** Read at each press, so that a dialog's latest handler acts. */
  escape: RefObject<(() => void) | undefined>;
}

const open: OpenModal[] = [];
/** Key presses that reached the document while a dialog was open. */
const taken = new WeakSet<Event>();

/** True while a dialog is open, or when `e` is a key press one of them took. */
export function keyForModal(e?: Event): boolean {
  return open.length > 0 || (e !== undefined && taken.has(e));
}

/** The box's controls that Tab reaches, in document order. */
export function tabbable(box: HTMLElement): HTMLElement[] {
  // Without layout (a test's document) nothing has a box, so nothing counts as hidden.
  const laidOut = box.getClientRects().length > 0;
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) =>
      el.tabIndex >= 0 &&
      !(el as HTMLButtonElement).disabled &&
      !el.closest("[hidden], [inert], fieldset:disabled") &&
      (!laidOut || el.getClientRects().length > 0),
  );
}

function focusInto(box: HTMLElement, last = false): void {
  const items = tabbable(box);
  const target = items.length === 0 ? box : last ? items[items.length - 1] : items[0];
  target.focus();
}

function onKeyDown(e: KeyboardEvent): void {
  const top = open[open.length - 1];
  if (!top) return;
  taken.add(e);
  if (e.key === "Escape") {
    const escape = top.escape.current;
    if (escape) {
      e.preventDefault();
      escape();
    }
    return;
  }
  if (e.key !== "Tab" || e.ctrlKey || e.altKey || e.metaKey) return;
  const items = tabbable(top.box);
  if (items.length === 0) {
    e.preventDefault();
    top.box.focus();
    return;
  }
  const at = items.indexOf(document.activeElement as HTMLElement);
  const first = items[0];
  const last = items[items.length - 1];
  if (at < 0) {
    // The focus is on the box itself, or was lost to the page (a click on the backdrop).
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && at === 0) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && at === items.length - 1) {
    e.preventDefault();
    first.focus();
  }
}

/** Focus that lands outside the top dialog (a script's, or the page's) is taken back into it. */
function onFocusIn(e: FocusEvent): void {
  const top = open[open.length - 1];
  if (!top || !(e.target instanceof Node) || top.box.contains(e.target)) return;
  focusInto(top.box);
}

function push(entry: OpenModal): void {
  if (open.length === 0) {
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("focusin", onFocusIn);
  }
  open.push(entry);
}

function remove(entry: OpenModal): void {
  const i = open.indexOf(entry);
  if (i >= 0) open.splice(i, 1);
  if (open.length === 0) {
    document.removeEventListener("keydown", onKeyDown);
    document.removeEventListener("focusin", onFocusIn);
  }
}

/**
 * Makes the element behind `box` a modal dialog for as long as the calling
 * component is mounted. `onEscape`: what Escape does; without it Escape does
 * nothing (the dialog's close button is its way out).
 */
export function useModal(box: RefObject<HTMLElement | null>, onEscape?: () => void): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const entry: OpenModal = { box: el, escape };
    push(entry);
    // A control that took the focus as it mounted (autoFocus) keeps it.
    if (!el.contains(document.activeElement)) focusInto(el);
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      remove(entry);
      document.body.style.overflow = overflow;
      // Back to where the focus was, unless it has gone with the dialog
      // (a control of a dialog below that closed with this one).
      if (before && before.isConnected && before !== document.body) before.focus();
    };
  }, [box]);
}

export interface ModalFrameProps {
  /** The dialog's accessible name. */
  label: string;
  /** What Escape does; none: Escape does nothing. */
  onEscape?: () => void;
  /** What a click on the backdrop does; none: the backdrop is inert. */
  onBackdrop?: () => void;
  /** The backdrop's classes (position, tint, stacking). */
  backdropClassName?: string;
  /** The dialog box's classes and style. */
  className?: string;
  style?: CSSProperties;
  backdropTestId?: string;
  children?: ReactNode;
}

const BACKDROP = "fixed inset-0 z-[100] flex items-center justify-center bg-black/60";

/** The backdrop and the dialog box, with the behaviour of a modal. */
export function ModalFrame(props: ModalFrameProps) {
  const box = useRef<HTMLDivElement>(null);
  useModal(box, props.onEscape);
  const onBackdrop = props.onBackdrop;
  const click = onBackdrop
    ? (e: MouseEvent) => {
        // Clicks inside the box do not count.
        if (e.target === e.currentTarget) onBackdrop();
      }
    : undefined;
  return (
    <div className={props.backdropClassName ?? BACKDROP} data-testid={props.backdropTestId} onClick={click}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        tabIndex={-1}
        className={"outline-none " + (props.className ?? "")}
        style={props.style}
      >
        {props.children}
      </div>
    </div>
  );
}

/** A plain dialog: a title, a close button and a body. */
export function Modal(props: { title: string; onClose: () => void; onEscape?: () => void; children?: ReactNode }) {
  return (
    <ModalFrame label={props.title} onEscape={props.onEscape} className="w-[560px] max-w-[90vw] rounded-lg border border-muted bg-surface p-4 shadow-xl">
      <div className="mb-3 flex items-center justify-between">
        <h2 className="text-sm font-semibold text-gray-100">{props.title}</h2>
        <button type="button" title="Close" className="text-gray-500 hover:text-gray-200" onClick={props.onClose}>
          <X size={14} />
        </button>
      </div>
      {props.children}
    </ModalFrame>
  );
}
