// The list's scrolling: its element, its size, following the end as records
// come in, and bringing a new selection into view.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { TracePair } from "../../model/trace";
import { offsetAt, scrollHeightOf, scrollTopFor, type ListSpan } from "../../ui/VirtualList";
import { ROW_HEIGHT } from "./rowSlots";

const BOTTOM_SLACK_PX = 48;

/** The list's scrolling element: the first child of the box the list is drawn in. */
const listIn = (listBox: RefObject<HTMLDivElement | null>) => (listBox.current?.firstElementChild as HTMLDivElement | null) ?? null;

/**
 * The list's scrolling element, which appears with the list. It is read from
 * the DOM: the list's own handle only knows it after a render of its own.
 * `onFound` gets the height of each new one.
 */
export function useListElement(listBox: RefObject<HTMLDivElement | null>, onFound: (height: number) => void): HTMLDivElement | null {
  const [listEl, setListEl] = useState<HTMLDivElement | null>(null);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- after every render: only the DOM tells
  useLayoutEffect(() => {
    const el = listIn(listBox);
    if (el !== listEl) {
      setListEl(el);
      if (el) onFound(el.clientHeight);
    }
  });
  return listEl;
}

/** Calls `onResize` with the list's size whenever it changes (where there is a ResizeObserver). */
export function useListResize(listEl: HTMLDivElement | null, onResize: (listEl: HTMLDivElement, width: number, height: number) => void): void {
  useEffect(() => {
    if (!listEl || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      for (const e of entries) onResize(listEl, e.contentRect.width, e.contentRect.height);
    });
    ro.observe(listEl);
    return () => ro.disconnect();
  }, [listEl, onResize]);
}

export interface FollowScroll {
  /** The view is at the end of the list (else the "Live" button shows). */
  atBottom: boolean;
  /** Puts a following list at its end (for <FollowEnd>, and after a resize). */
  followRows: () => void;
  /** The viewport's new height, as the ResizeObserver reports it. */
  viewResized: (height: number) => void;
  /** Scrolls to the end and follows it again. */
  jumpToLive: () => void;
}

/**
 * Following is done without reading the layout: the content is count rows
 * of ROW_HEIGHT, and the viewport's height comes from a ResizeObserver
 * (`viewResized`). A read of scrollHeight after new rows came in would force
 * a layout of its own. Offsets in the list are taken through the list's
 * spread (../../ui/VirtualList.tsx), which past some hundred thousand rows
 * moves the list further than the box scrolls.
 */
export function useFollowScroll(
  listBox: RefObject<HTMLDivElement | null>,
  listEl: HTMLDivElement | null,
  pairs: TracePair[],
  selectedId: string | null,
  dropped = 0,
): FollowScroll {
  const [atBottom, setAtBottom] = useState(true);
  const follow = useRef(true);
  const countRef = useRef(pairs.length);
  countRef.current = pairs.length;
  const viewH = useRef(-1);
  const autoTop = useRef(-1);
  /** The offset of the last scroll event: read before the list's new height can cut it short. */
  const scrolledTo = useRef(0);
  const span = useCallback((view: number): ListSpan => ({ count: countRef.current, rowHeight: ROW_HEIGHT, view }), []);
  const scrollToLast = useCallback(() => {
    const el = listIn(listBox);
    if (!el || countRef.current === 0) return;
    if (viewH.current < 0) viewH.current = el.clientHeight;
    const top = Math.max(0, scrollHeightOf(span(viewH.current)) - viewH.current);
    autoTop.current = top;
    if (el.scrollTop !== top) el.scrollTop = top;
  }, [listBox, span]);
  const followRows = useCallback(() => {
    if (follow.current) scrollToLast();
  }, [scrollToLast]);
  const viewResized = useCallback((height: number) => {
    viewH.current = height;
  }, []);

  useEffect(() => {
    if (!listEl) return;
    const atEnd = (el: HTMLDivElement) => countRef.current * ROW_HEIGHT - offsetAt(span(viewH.current), el.scrollTop) - viewH.current < BOTTOM_SLACK_PX;
    const onScroll = () => {
      const top = listEl.scrollTop;
      scrolledTo.current = top;
      // The echo of our own scroll to the last row leaves the view where we
      // put it, so it neither stops following nor needs a render.
      if (follow.current && autoTop.current >= 0 && Math.abs(top - autoTop.current) < 1) return;
      if (viewH.current < 0) viewH.current = listEl.clientHeight;
      const bottom = atEnd(listEl);
      follow.current = bottom;
      if (bottom) autoTop.current = top;
      setAtBottom(bottom);
    };
    listEl.addEventListener("scroll", onScroll, { passive: true });
    return () => listEl.removeEventListener("scroll", onScroll);
  }, [listEl, span]);

  // On the list's first layout its height is not known yet: try again once it is.
  useEffect(() => {
    if (!listEl || !follow.current) return;
    scrollToLast();
    const id = requestAnimationFrame(() => {
      if (follow.current) scrollToLast();
    });
    return () => cancelAnimationFrame(id);
  }, [listEl, scrollToLast]);

  // A new selection is brought into view with the least scrolling: not at
  // all when its row is drawn whole, else just far enough that it is, at
  // the top or the bottom edge. A selection that moves up stops following,
  // or the next batch would scroll it away.
  const pairsNow = useRef(pairs);
  pairsNow.current = pairs;
  const lastSelected = useRef(-1);
  useLayoutEffect(() => {
    const before = lastSelected.current;
    const i = selectedId === null ? -1 : pairsNow.current.findIndex((p) => p.id === selectedId);
    lastSelected.current = i;
    const el = listIn(listBox);
    if (i < 0 || !el) return;
    if (before >= 0 && i < before && follow.current) {
      follow.current = false;
      setAtBottom(false);
    }
    const top = i * ROW_HEIGHT;
    const h = el.clientHeight;
    const at = offsetAt(span(h), el.scrollTop);
    let to = at;
    if (top < to) to = top;
    else if (top + ROW_HEIGHT > to + h) to = top + ROW_HEIGHT - h;
    // A spread list moves on by more than a pixel a pixel scrolled: the whole pixel that keeps the row's edge in view.
    if (to !== at) el.scrollTop = to < at ? Math.floor(scrollTopFor(span(h), to)) : Math.ceil(scrollTopFor(span(h), to));
  }, [selectedId, listBox, span]);

  // When the oldest records leave the page, the pairs before the view go
  // with them: a list that is not following keeps the same pair at its top.
  const shownPairs = useRef(pairs);
  const lastDropped = useRef(dropped);
  useLayoutEffect(() => {
    const before = shownPairs.current;
    shownPairs.current = pairs;
    if (dropped === lastDropped.current) return;
    lastDropped.current = dropped;
    const el = listIn(listBox);
    if (!el || follow.current || before === pairs) return;
    if (viewH.current < 0) viewH.current = el.clientHeight;
    const view = viewH.current;
    const offset = offsetAt({ count: before.length, rowHeight: ROW_HEIGHT, view }, scrolledTo.current);
    const top = before[Math.floor(offset / ROW_HEIGHT)];
    const at = top ? pairs.findIndex((p) => p.id === top.id) : -1;
    if (at >= 0) el.scrollTop = scrollTopFor(span(view), at * ROW_HEIGHT + (offset % ROW_HEIGHT));
  });

  const jumpToLive = () => {
    scrollToLast();
    follow.current = true;
    setAtBottom(true);
  };

  return { atBottom, followRows, viewResized, jumpToLive };
}

/**
 * Rendered just before the list, so that its layout effect puts a following
 * list at its new end before the list's own layout effect reads the scroll
 * offset: the list then picks the rows at the end before the frame is drawn,
 * and the scroll event that follows changes nothing.
 */
export function FollowEnd({ count, onRows }: { count: number; onRows: () => void }) {
  useLayoutEffect(onRows, [count, onRows]);
  return null;
}
