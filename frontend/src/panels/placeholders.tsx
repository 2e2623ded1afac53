// The frame's places for the panels that arrive later. Each keeps the size
// and position the frame gives it and shows what it can from the store; a
// panel's issue replaces it with its feature folder.
import { Trash2, X } from "lucide-react";
import { displayName } from "../model/labels";
import { clearSelection, deleteSession, refineFilter } from "../store/actions";
import { useApp } from "../store/state";

export function Sidebar() {
  const counts = useApp((s) => s.sessionCounts);
  const session = useApp((s) => s.filter.session);
  const labels = useApp((s) => s.labels);
  return (
    <aside className="flex w-[224px] shrink-0 flex-col border-r border-muted bg-surface/40" data-testid="sidebar">
      <div className="px-3 pt-3 pb-1 text-[10px] font-semibold tracking-wider text-gray-500 uppercase">Sessions</div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2">
        {[...counts].map(([sid, n]) => (
          <div
            key={sid}
            data-session={sid}
            className={`group flex items-center gap-1 rounded px-2 py-1 font-mono text-[11px] ${
              session === sid ? "bg-accent/15 text-accent" : "text-gray-300 hover:bg-white/5"
            }`}
          >
            <button type="button" className="min-w-0 flex-1 truncate text-left" title={sid} onClick={() => refineFilter({ session: sid })}>
              {displayName(labels, sid)}
            </button>
            <span className="text-gray-500">{n}</span>
            <button
              type="button"
              title="Delete session"
              className="text-gray-600 hover:text-error"
              onClick={() => void deleteSession(sid)}
            >
              <Trash2 size={11} />
            </button>
          </div>
        ))}
      </div>
    </aside>
  );
}

export function StatsBar() {
  const calls = useApp((s) => s.pairs.length);
  const errors = useApp((s) => s.errorCount);
  return (
    <div className="flex h-7 shrink-0 items-center gap-4 border-b border-muted px-4 font-mono text-[10px] text-gray-400" data-testid="stats-bar">
      <span>
        Calls <b className="text-gray-200">{calls}</b>
      </span>
      <span>
        Errors <b className="text-error">{errors}</b>
      </span>
    </div>
  );
}

/** Shown while the filter keeps errors only; its messages will search for themselves (`searchFor`). */
export function ErrorSummary() {
  const pairs = useApp((s) => (s.filter.errorOnly ? s.visible : null));
  if (pairs === null) return null;
  return (
    <div className="shrink-0 border-b border-error/30 bg-error/5 px-4 py-1 font-mono text-[10px] text-error">
      {pairs.filter((p) => p.status === "error").length} errors
    </div>
  );
}

/** The selected pair; replay (`replayPair`, `replaying`) and compare (`comparePair`) come with the panel. */
export function DetailPanel() {
  const pair = useApp((s) => s.selected);
  if (!pair) return null;
  return (
    <div className="flex h-full flex-col overflow-hidden bg-surface" data-testid="detail-panel">
      <div className="flex items-center gap-2 border-b border-muted px-3 py-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-gray-100">{pair.req.method ?? "(notification)"}</span>
        <span className="font-mono text-[10px] text-gray-400">{pair.status}</span>
        <button type="button" title="Close" className="text-gray-500 hover:text-gray-200" onClick={clearSelection}>
          <X size={12} />
        </button>
      </div>
    </div>
  );
}
