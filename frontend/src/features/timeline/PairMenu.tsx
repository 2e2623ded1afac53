// A pair's context menu: opened by a right click on its row, at the pointer
// (kept inside the window), and closed when its pair leaves the list.
import { useCallback, useEffect, useState, type MouseEvent } from "react";
import type { TracePair } from "../../model/trace";
import type { ContextAction } from "./pairActions";

const MENU_W = 140;
const MENU_H = 96;

export interface MenuPlace {
  x: number;
  y: number;
  id: string;
}

export interface PairMenuState {
  menu: MenuPlace | null;
  /** The pair the open menu is for, while it is in the list. */
  menuPair: TracePair | undefined;
  openMenu: (p: TracePair, e: MouseEvent) => void;
  closeMenu: () => void;
}

export function usePairMenu(pairs: TracePair[]): PairMenuState {
  const [menu, setMenu] = useState<MenuPlace | null>(null);
  const openMenu = useCallback((p: TracePair, e: MouseEvent) => {
    e.preventDefault();
    const x = Math.max(0, Math.min(e.clientX, window.innerWidth - MENU_W));
    const y = Math.max(0, Math.min(e.clientY, window.innerHeight - MENU_H));
    setMenu({ x, y, id: p.id });
  }, []);
  const closeMenu = useCallback(() => setMenu(null), []);
  const menuPair = menu ? pairs.find((p) => p.id === menu.id) : undefined;
  useEffect(() => {
    if (menu && !menuPair) setMenu(null);
  }, [menu, menuPair]);
  return { menu, menuPair, openMenu, closeMenu };
}

export function PairMenu({
  place,
  pair,
  onClose,
  onAction,
}: {
  place: MenuPlace;
  pair: TracePair;
  onClose: () => void;
  onAction?: (p: TracePair, action: ContextAction) => void;
}) {
  return (
    <>
      <div className="fixed inset-0 z-40" onMouseDown={onClose} onContextMenu={(e) => { e.preventDefault(); onClose(); }} />
      <div
        role="menu"
        className="fixed z-50 min-w-[130px] rounded border border-muted bg-surface py-1 text-xs shadow-lg"
        style={{ left: place.x, top: place.y }}
      >
        {(["replay", "export", "compare"] as const).map((action) => {
          const disabled =
            (action === "compare" && !pair.resp) ||
            (action === "replay" && (pair.req.req_id === null || pair.req.req_id === undefined));
          return (
            <button
              key={action}
              type="button"
              role="menuitem"
              disabled={disabled}
              className="block w-full px-3 py-1 text-left text-gray-200 capitalize hover:bg-accent/15 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-transparent"
              onClick={() => {
                onClose();
                onAction?.(pair, action);
              }}
            >
              {action}
            </button>
          );
        })}
      </div>
    </>
  );
}
