// The list's rows: their height, how many are drawn beyond the view, and the
// keys that let a moving list reuse its rows' elements.
import { useCallback, useMemo, useState } from "react";

export const ROW_HEIGHT = 32;
export const OVERSCAN = 8;

export interface RowSlots {
  /** The key of the row at an index; undefined until the list's height is known. */
  rowKey: ((index: number) => number) | undefined;
  /** react-window's report of the rows drawn: more slots when it drew more rows than there are. */
  onRowsRendered: (visible: unknown, all: { startIndex: number; stopIndex: number }) => void;
  /** Enough slots for a list of this height. */
  needSlots: (height: number) => void;
}

/**
 * Rows are keyed by a slot that a row gives up when it scrolls out and the
 * next row to come in takes over, so the rows' elements are reused rather
 * than made again when the list moves (a following list moves on every batch).
 * There must be at least as many slots as rows the list draws at once.
 */
export function useRowSlots(): RowSlots {
  const [slots, setSlots] = useState(0);
  const needSlots = useCallback((height: number) => {
    const n = Math.ceil(height / ROW_HEIGHT) + 2 + 2 * OVERSCAN;
    setSlots((s) => (n > s ? n : s));
  }, []);
  const rowKey = useMemo(() => (slots > 0 ? (index: number) => index % slots : undefined), [slots]);
  const onRowsRendered = useCallback(
    (_: unknown, all: { startIndex: number; stopIndex: number }) => {
      const drawn = all.stopIndex - all.startIndex + 1;
      setSlots((s) => (s > 0 && drawn > s ? drawn : s));
    },
    [],
  );
  return { rowKey, onRowsRendered, needSlots };
}
