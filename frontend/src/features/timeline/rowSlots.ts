// The list's rows: their height, how many are drawn beyond the view, and the
// keys that let a moving list reuse its rows' elements.
import { useCallback, useRef } from "react";

export const ROW_HEIGHT = 32;
export const OVERSCAN = 8;

/**
 * Keys for the rows as the list draws them (the list asks for the key of
 * each drawn index in turn, lowest first). A row keeps its key while it stays
 * drawn, and a row that comes into the drawn range takes the key of one that
 * has left it, so React updates that row's elements for it instead of making
 * new ones and dropping the old. A following list moves by many rows on every
 * batch: keyed by index (or by a fixed number of slots, of which those not
 * drawn have no elements) each row that comes in is made anew, a few thousand
 * elements a second over a long capture for the engine to collect.
 */
export class RowKeys {
  /** The keys of the rows drawn last, by index. */
  private drawn = new Map<number, number>();
  /** The keys given so far in this drawing, by index. */
  private current = new Map<number, number>();
  private taken = new Set<number>();
  /** Keys of rows drawn last that this drawing cannot reach: free to give. */
  private free: number[] = [];
  private lastIndex = -1;
  private rendered = false;
  private nextKey = 0;
  /** The most rows the list draws at once. */
  span = 0;

  key(index: number): number {
    if (this.rendered || index <= this.lastIndex || index > this.lastIndex + 1) this.begin(index);
    this.lastIndex = index;
    let k = this.drawn.get(index);
    if (k === undefined || this.taken.has(k)) {
      k = undefined;
      while (this.free.length > 0) {
        const f = this.free.pop()!;
        if (!this.taken.has(f)) {
          k = f;
          break;
        }
      }
      k ??= this.nextKey++;
    }
    this.taken.add(k);
    this.current.set(index, k);
    return k;
  }

  /** The list has drawn (its report): the next key asked for starts a new drawing. */
  renderedRows(drawnCount: number): void {
    this.rendered = true;
    if (drawnCount > this.span) this.span = drawnCount;
  }

  /**
   * A new drawing from `first` on: the last one is what is on screen. Its
   * rows before `first`, or a whole span or more after it, cannot be drawn
   * this time, so their keys are free.
   */
  private begin(first: number): void {
    if (this.current.size > 0) this.drawn = this.current;
    this.current = new Map();
    this.taken = new Set();
    this.free = [];
    const reach = first + Math.max(this.span, 1);
    for (const [i, k] of this.drawn) if (i < first || i >= reach) this.free.push(k);
    this.rendered = false;
  }
}

export interface RowSlots {
  /** The key of the row at an index. */
  rowKey: (index: number) => number;
  /** The list's report of the rows drawn, [first, last). */
  onRowsDrawn: (first: number, last: number) => void;
  /** The list's height: how many rows it can draw at once. */
  needSlots: (height: number) => void;
}

/** The list's row keys (`RowKeys`), for one list for its life. */
export function useRowSlots(): RowSlots {
  const keys = useRef<RowKeys | null>(null);
  keys.current ??= new RowKeys();
  const k = keys.current;
  const rowKey = useCallback((index: number) => k.key(index), [k]);
  const needSlots = useCallback(
    (height: number) => {
      const n = Math.ceil(height / ROW_HEIGHT) + 2 + 2 * OVERSCAN;
      if (n > k.span) k.span = n;
    },
    [k],
  );
  const onRowsDrawn = useCallback((first: number, last: number) => k.renderedRows(last - first), [k]);
  return { rowKey, onRowsDrawn, needSlots };
}
