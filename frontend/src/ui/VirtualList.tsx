// A list virtualised in a scrolling box of its own: rows of one height, of
// which only those in view (and a few beyond its edges) are drawn, whatever
// the count. The timeline's pairs and a long text's lines are drawn with it.
//
// The drawn rows stand in flow in one block placed over a spacer as tall as
// the list, so that scrolling moves the block, not every row. Past
// MAX_SCROLL_HEIGHT the spacer stops growing and the box's scroll range is
// spread over all the rows, a pixel of scrolling moving the list further
// than a pixel: engines cap an element's height at some millions of pixels,
// beyond which rows would be out of reach.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ComponentType, type CSSProperties, type Key, type ReactNode, type RefObject, type UIEvent } from "react";
import { flushSync } from "react-dom";

/** The most height the box's scrolled content takes. */
export const MAX_SCROLL_HEIGHT = 1 << 23;

/** A list as its box holds it: `count` rows of `rowHeight` in a view `view` pixels high. */
export interface ListSpan {
  count: number;
  rowHeight: number;
  view: number;
}

/** The box's scroll range and the list's, in the list's own pixels (equal unless spread). */
function ranges({ count, rowHeight, view }: ListSpan): { height: number; box: number; list: number } {
  const whole = count * rowHeight;
  const height = Math.min(whole, MAX_SCROLL_HEIGHT);
  return { height, box: Math.max(0, height - view), list: Math.max(0, whole - view) };
}

/** The box's scrolled content height. */
export const scrollHeightOf = (span: ListSpan) => ranges(span).height;

/** Where the box's top edge stands in the list, in the list's pixels, with the box scrolled to `scrollTop`. */
export function offsetAt(span: ListSpan, scrollTop: number): number {
  const r = ranges(span);
  const top = Math.min(Math.max(0, scrollTop), r.box);
  if (r.box === r.list) return top;
  return r.box > 0 ? (top * r.list) / r.box : 0;
}

/** The scroll offset that puts the box's top edge `offset` pixels into the list. */
export function scrollTopFor(span: ListSpan, offset: number): number {
  const r = ranges(span);
  const at = Math.min(Math.max(0, offset), r.list);
  if (r.box === r.list) return at;
  return r.list > 0 ? (at * r.box) / r.list : 0;
}

/**
 * The rows to draw, [first, last), with the box scrolled to `scrollTop`:
 * those in view and `overscan` more beyond each edge; `top` is where the
 * first of them stands in the box's content, `height` that content's height.
 */
export function rowsInView(span: ListSpan, scrollTop: number, overscan: number): { first: number; last: number; top: number; height: number } {
  const { count, rowHeight, view } = span;
  const { height, box } = ranges(span);
  const top = Math.min(Math.max(0, scrollTop), box);
  const at = offsetAt(span, top);
  const firstInView = Math.min(Math.max(0, count - 1), Math.floor(at / rowHeight));
  const first = Math.max(0, firstInView - overscan);
  const last = Math.min(count, firstInView + Math.ceil(view / rowHeight) + 1 + overscan);
  return { first, last, top: top - (at - first * rowHeight), height };
}

export interface VirtualListProps<P extends object> {
  count: number;
  rowHeight: number;
  /** Draws the row at `index` with `rowProps`; a row is drawn again only when one of those changes. */
  row: ComponentType<P & { index: number }>;
  rowProps: P;
  /** The view's height; without it the box takes the height its style gives it, measured as it changes. */
  height?: number;
  overscan?: number;
  /** The key of the row at an index, asked for each row drawn, lowest first (the index when absent). */
  rowKey?: (index: number) => Key;
  /** The rows [first, last) have been drawn. */
  onRowsDrawn?: (first: number, last: number) => void;
  className?: string;
  style?: CSSProperties;
  "data-testid"?: string;
}

/** The box's height as the page lays it out, where the caller does not set it. */
function useViewHeight(box: RefObject<HTMLDivElement | null>, fixed: number | undefined): number {
  const [measured, setMeasured] = useState(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (fixed !== undefined || !el) return;
    setMeasured(el.clientHeight);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      for (const e of entries) setMeasured(e.contentRect.height);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [box, fixed]);
  return fixed ?? measured;
}

export function VirtualList<P extends object>(props: VirtualListProps<P>) {
  const { count, rowHeight, rowProps, rowKey, onRowsDrawn } = props;
  const overscan = props.overscan ?? 4;
  const box = useRef<HTMLDivElement>(null);
  const view = useViewHeight(box, props.height);
  const [scrollTop, setScrollTop] = useState(0);
  const span = { count, rowHeight, view };
  const { first, last, top, height } = rowsInView(span, scrollTop, overscan);

  // The offset may have moved without a scroll event yet (a following list
  // put at its new end, a list that grew or shrank): the rows there are
  // drawn before the frame is.
  useLayoutEffect(() => {
    const t = box.current?.scrollTop ?? 0;
    setScrollTop((was) => (was === t ? was : t));
  }, [count, rowHeight, view]);
  // The rows in view are drawn in the frame that shows the scroll, not one after it.
  const onScroll = (e: UIEvent<HTMLDivElement>) => {
    const t = e.currentTarget.scrollTop;
    flushSync(() => setScrollTop(t));
  };
  useEffect(() => {
    if (last > first) onRowsDrawn?.(first, last);
  }, [first, last, onRowsDrawn]);

  const Row = useMemo(() => memo(props.row) as ComponentType<P & { index: number }>, [props.row]);
  const drawn = useMemo(() => {
    const out: ReactNode[] = [];
    for (let i = first; i < last; i++)
      out.push(
        <div key={rowKey ? rowKey(i) : i} role="listitem" aria-posinset={i + 1} aria-setsize={count} style={{ height: rowHeight }}>
          <Row {...rowProps} index={i} />
        </div>,
      );
    return out;
  }, [Row, rowProps, rowKey, first, last, count, rowHeight]);

  return (
    <div ref={box} role="list" className={props.className} style={{ position: "relative", overflowY: "auto", ...props.style, ...(props.height !== undefined ? { height: view } : null) }} onScroll={onScroll} data-testid={props["data-testid"]}>
      <div aria-hidden style={{ height }} />
      <div className="absolute right-0 left-0" style={{ top }}>
        {drawn}
      </div>
    </div>
  );
}
