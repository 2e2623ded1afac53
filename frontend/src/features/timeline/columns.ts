// Which of the timeline's columns a width has room for. The full set is
// shown whenever it fits; a narrower list (the detail panel open, a small
// window) drops whole columns in a fixed order, and once only Method,
// Latency and nothing else is left, Method shrinks, its text cut with an
// ellipsis. So no cell is cut in the middle of its text and the rows never
// grow wider than the list.

export interface Columns {
  session: boolean;
  via: boolean;
  server: boolean;
  time: boolean;
}
export type DroppableColumn = keyof Columns;

export const COLUMN_WIDTHS = { method: 144, session: 56, via: 48, server: 128, time: 96 } as const;
/** The row's left border, in the status colour. */
export const ROW_BORDER = 3;
/** Room for "LATENCY", "1000ms" or "error". */
export const LATENCY_MIN = 56;
/** The order in which columns give way: the least needed first. */
export const DROP_ORDER: readonly DroppableColumn[] = ["via", "session", "server", "time"];

/**
 * The least width the frame leaves the timeline: Method and Latency whole,
 * and a scroll bar. The detail panel gives way below it.
 */
export const TIMELINE_MIN = 240;

export const ALL_COLUMNS: Columns = Object.freeze({ session: true, via: true, server: true, time: true });

/** The columns shown in a list `width` pixels wide (0 or less: not measured yet, the full set). */
export function columnsFor(width: number): Columns {
  if (!(width > 0)) return ALL_COLUMNS;
  const shown: Columns = { ...ALL_COLUMNS };
  let need = ROW_BORDER + COLUMN_WIDTHS.method + LATENCY_MIN;
  for (const k of DROP_ORDER) need += COLUMN_WIDTHS[k];
  for (const k of DROP_ORDER) {
    if (need <= width) break;
    shown[k] = false;
    need -= COLUMN_WIDTHS[k];
  }
  return shown;
}

/** A text that names the set, for telling sets apart cheaply. */
export const columnsKey = (c: Columns) => DROP_ORDER.filter((k) => c[k]).join(",");
