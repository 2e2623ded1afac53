// The page's own tooltips, for elements that can go away under a still mouse
// (a deleted session's row, a menu that closes after its action). A native
// `title` tooltip is drawn by the web view's toolkit, which keeps it on screen
// until the mouse moves again, after its element is gone; this one is part of
// the page and goes the moment its element leaves the document.
import { useEffect, useState } from "react";

/** The attribute that gives an element its tooltip's text. */
const TIP = "data-tip";
/** How long the pointer rests on an element before its tooltip shows. */
export const TIP_DELAY_MS = 500;

/** The props that give an element the page's tooltip. */
export function tip(text: string): { [TIP]: string } {
  return { [TIP]: text };
}

interface Shown {
  text: string;
  x: number;
  y: number;
}

function tipped(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? (target.closest(`[${TIP}]`) as HTMLElement | null) : null;
}

function place(el: HTMLElement): Shown {
  const r = el.getBoundingClientRect();
  return { text: el.getAttribute(TIP) ?? "", x: Math.max(4, Math.min(r.left, window.innerWidth - 260)), y: r.bottom + 4 };
}

/** The one tooltip of the page: shown for the element under the pointer or with the keyboard's focus. */
export function TipLayer() {
  const [shown, setShown] = useState<Shown | null>(null);
  useEffect(() => {
    let current: HTMLElement | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const hide = () => {
      clearTimeout(timer);
      current = null;
      setShown(null);
    };
    const showSoon = (el: HTMLElement, delay: number) => {
      if (el === current) return;
      hide();
      current = el;
      timer = setTimeout(() => {
        if (current === el && el.isConnected && el.getAttribute(TIP)) setShown(place(el));
      }, delay);
    };
    const over = (e: PointerEvent) => {
      const el = tipped(e.target);
      if (el) showSoon(el, TIP_DELAY_MS);
      else if (current) hide();
    };
    const out = (e: PointerEvent) => {
      if (current && !(e.relatedTarget instanceof Node && current.contains(e.relatedTarget))) hide();
    };
    const focus = (e: FocusEvent) => {
      const el = tipped(e.target);
      if (el && el.matches(":focus-visible")) showSoon(el, 0);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") hide();
    };
    // The element gone or its text changed: the tooltip follows at once.
    const watch = new MutationObserver(() => {
      const el = current;
      if (!el) return;
      if (!el.isConnected || !el.getAttribute(TIP)) hide();
      else setShown((s) => (s ? place(el) : s));
    });
    watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: [TIP] });
    const listening: [EventTarget, string, EventListener, boolean][] = [
      [document, "pointerover", over as EventListener, false],
      [document, "pointerout", out as EventListener, false],
      [document, "pointerdown", hide, true],
      [document, "focusin", focus as EventListener, false],
      [document, "focusout", hide, false],
      [document, "keydown", key as EventListener, false],
      [window, "scroll", hide, true],
      [window, "blur", hide, false],
    ];
    for (const [target, type, fn, capture] of listening) target.addEventListener(type, fn, capture);
    return () => {
      clearTimeout(timer);
      watch.disconnect();
      for (const [target, type, fn, capture] of listening) target.removeEventListener(type, fn, capture);
    };
  }, []);
  if (!shown) return null;
  return (
    <div
      role="tooltip"
      data-testid="tip"
      className="pointer-events-none fixed z-[300] max-w-[256px] rounded border border-muted bg-bg px-2 py-1 text-[11px] break-words whitespace-pre-line text-gray-200 shadow-lg"
      style={{ left: shown.x, top: shown.y }}
    >
      {shown.text}
    </div>
  );
}
