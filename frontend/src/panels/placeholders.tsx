// The frame's places for the panels that arrive later. Each keeps the size
// and position the frame gives it and shows what it can with the props the
// frame already hands it.
import type { ReactNode } from "react";
import { Trash2, X } from "lucide-react";
import type { TracePair, TraceFilter } from "../model/trace";
import { displayName, type Labels } from "../sessions/useSessionLabels";

export function Sidebar(props: {
  /** Records per session, in the order the sessions first appeared. */
  counts: ReadonlyMap<string, number>;
  filter: TraceFilter;
  onFilter: (f: TraceFilter) => void;
  labels: Labels;
  onLabelChange: (sid: string, text: string) => void;
  onDeleteSession: (sid: string) => void;
}) {
  return (
    <aside className="flex w-[224px] shrink-0 flex-col border-r border-muted bg-surface/40" data-testid="sidebar">
      <div className="px-3 pt-3 pb-1 text-[10px] font-semibold tracking-wider text-gray-500 uppercase">Sessions</div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2">
        {[...props.counts].map(([sid, n]) => (
          <div
            key={sid}
            data-session={sid}
            className={`group flex items-center gap-1 rounded px-2 py-1 font-mono text-[11px] ${
              props.filter.session === sid ? "bg-accent/15 text-accent" : "text-gray-300 hover:bg-white/5"
            }`}
          >
            <button type="button" className="min-w-0 flex-1 truncate text-left" title={sid} onClick={() => props.onFilter({ ...props.filter, session: sid })}>
              {displayName(props.labels, sid)}
            </button>
            <span className="text-gray-500">{n}</span>
            <button
              type="button"
              title="Delete session"
              className="text-gray-600 hover:text-error"
              onClick={() => props.onDeleteSession(sid)}
            >
              <Trash2 size={11} />
            </button>
          </div>
        ))}
      </div>
    </aside>
  );
}

export function StatsBar(props: { calls: number; errors: number }) {
  return (
    <div className="flex h-7 shrink-0 items-center gap-4 border-b border-muted px-4 font-mono text-[10px] text-gray-400" data-testid="stats-bar">
      <span>
        Calls <b className="text-gray-200">{props.calls}</b>
      </span>
      <span>
        Errors <b className="text-error">{props.errors}</b>
      </span>
    </div>
  );
}

export function McpSuitePanel(props: { hidden: boolean; expand: boolean; onClose: () => void }) {
  return (
    <section
      data-testid="suite-panel"
      hidden={props.hidden}
      className={`${props.expand ? "min-h-0 flex-1" : "h-40 shrink-0"} border-b border-muted bg-surface/30`}
    >
      <div className="flex items-center justify-between px-4 py-2 text-xs text-gray-300">
        <span className="font-semibold">ROR Udore</span>
        <button type="button" title="Close" className="text-gray-500 hover:text-gray-200" onClick={props.onClose}>
          <X size={12} />
        </button>
      </div>
    </section>
  );
}

export function ErrorSummary(props: { pairs: TracePair[]; onSearch: (message: string) => void }) {
  void props.onSearch;
  return (
    <div className="shrink-0 border-b border-error/30 bg-error/5 px-4 py-1 font-mono text-[10px] text-error">
      {props.pairs.filter((p) => p.status === "error").length} errors
    </div>
  );
}

export function DetailPanel(props: {
  pair: TracePair;
  onClose: () => void;
  onReplay?: () => void;
  isReplaying: boolean;
  onCompare: () => void;
  searchTerm?: string;
}) {
  const { pair } = props;
  return (
    <div className="flex h-full flex-col overflow-hidden bg-surface" data-testid="detail-panel">
      <div className="flex items-center gap-2 border-b border-muted px-3 py-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-gray-100">{pair.req.method ?? "(notification)"}</span>
        <span className="font-mono text-[10px] text-gray-400">{pair.status}</span>
        <button type="button" title="Close" className="text-gray-500 hover:text-gray-200" onClick={props.onClose}>
          <X size={12} />
        </button>
      </div>
    </div>
  );
}

export function Modal(props: { title: string; onClose: () => void; children?: ReactNode }) {
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60" role="dialog" aria-label={props.title}>
      <div className="w-[560px] max-w-[90vw] rounded-lg border border-muted bg-surface p-4 shadow-xl">
        <div className="mb-3 flex items-center justify-between">
          <h2 className="text-sm font-semibold text-gray-100">{props.title}</h2>
          <button type="button" title="Close" className="text-gray-500 hover:text-gray-200" onClick={props.onClose}>
            <X size={14} />
          </button>
        </div>
        {props.children}
      </div>
    </div>
  );
}
