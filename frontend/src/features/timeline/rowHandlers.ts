// The handlers each row is drawn with, kept per pair.
import { useCallback, useRef, type MouseEvent } from "react";
import type { TracePair } from "../../model/trace";
import type { RowHandlers } from "./TimelineRow";

/**
 * Each pair keeps the same row handlers from update to update, so a row
 * whose pair did not change is not drawn again when more records arrive.
 * A click selects through the latest `select`.
 */
export function useRowHandlers(select: (p: TracePair) => void, openMenu: (p: TracePair, e: MouseEvent) => void): (p: TracePair) => RowHandlers {
  const latestSelect = useRef(select);
  latestSelect.current = select;
  const handlers = useRef(new WeakMap<TracePair, RowHandlers>());
  return useCallback((p: TracePair): RowHandlers => {
    let h = handlers.current.get(p);
    if (!h) {
      h = { onSelect: () => latestSelect.current(p), onContextMenu: (e: MouseEvent) => openMenu(p, e) };
      handlers.current.set(p, h);
    }
    return h;
  }, [openMenu]);
}
