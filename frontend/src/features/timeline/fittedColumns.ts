// The columns the list's width has room for (./columns.ts), and the width of
// its vertical scroll bar, which the header leaves free so that its headings
// stand over their cells.
import { useCallback, useRef, useState } from "react";
import { ALL_COLUMNS, columnsFor, columnsKey, type Columns } from "./columns";

export interface FittedColumns {
  cols: Columns;
  scrollbarW: number;
  /** Fits the columns to the list's new width; a set that is the same changes nothing. */
  fit: (listEl: HTMLDivElement, width: number) => void;
}

export function useFittedColumns(): FittedColumns {
  const colsKey = useRef(columnsKey(ALL_COLUMNS));
  const [cols, setCols] = useState<Columns>(ALL_COLUMNS);
  const [scrollbarW, setScrollbarW] = useState(0);
  const fit = useCallback((listEl: HTMLDivElement, width: number) => {
    const next = columnsFor(width);
    const key = columnsKey(next);
    if (key !== colsKey.current) {
      colsKey.current = key;
      setCols(next);
    }
    setScrollbarW(Math.max(0, listEl.offsetWidth - listEl.clientWidth));
  }, []);
  return { cols, scrollbarW, fit };
}
