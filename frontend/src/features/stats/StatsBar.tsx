// The strip under the header: every call captured so far, whatever the filter.
import { useMemo, useState } from "react";
import { useApp } from "../../store/state";
import { droppedShortText, droppedText } from "../timeline/DroppedNote";
import { percentile, formatStatLatency, methodsForTable, TOP_METHODS, type CallStats } from "./stats";
import { useCallStats } from "./useCallStats";

export function StatsBar() {
  return <StatsBarView stats={useCallStats()} dropped={useApp((s) => s.dropped)} />;
}

/** `dropped`: live records that left the page, which the figures no longer cover. */
export function StatsBarView({ stats, dropped = 0 }: { stats: CallStats; dropped?: number }) {
  const [open, setOpen] = useState(false);
  const methods = useMemo(() => (open ? methodsForTable(stats.methods) : []), [open, stats.methods]);
  if (stats.total === 0) return null;
  const rate = (stats.errors / stats.total) * 100;
  const lat = stats.latencies;
  return (
    <div className="shrink-0 border-b border-muted" data-testid="stats-bar">
      {/* One line whatever the figures: they give way (the cut-off notice first), Methods stays. */}
      <div className="flex h-7 items-center gap-3 px-4 font-mono text-[11px] whitespace-nowrap text-gray-400">
        <div className="flex min-w-0 flex-1 items-center gap-3 overflow-hidden">
          <span className="shrink-0" data-testid="stats-calls">
            <span className="text-gray-100">{stats.total}</span>
            {" calls"}
          </span>
          <span className={"shrink-0 " + (stats.errors > 0 ? "text-error" : "text-gray-500")} data-testid="stats-errors">
            {stats.errors + " err"} <span className="opacity-60">{"(" + rate.toFixed(1) + "%)"}</span>
          </span>
          {lat.length > 0 ? (
            <>
              <span className="shrink-0 text-gray-600">|</span>
              <span className="shrink-0" data-testid="stats-p50">{"P50 " + formatStatLatency(percentile(lat, 50))}</span>
              <span className="shrink-0" data-testid="stats-p95">{"P95 " + formatStatLatency(percentile(lat, 95))}</span>
              <span className="shrink-0" data-testid="stats-p99">{"P99 " + formatStatLatency(percentile(lat, 99))}</span>
            </>
          ) : null}
          {dropped > 0 ? (
            <span className="min-w-0 truncate text-[10px] text-gray-500" title={droppedText(dropped) ?? undefined} data-testid="dropped-note" data-dropped={dropped}>
              {droppedShortText(dropped)}
            </span>
          ) : null}
        </div>
        <button type="button" className="shrink-0 text-gray-400 hover:text-gray-100" onClick={() => setOpen((o) => !o)}>
          {"Methods " + (open ? "▴" : "▾")}
        </button>
      </div>
      {open ? (
        <div className="max-h-60 overflow-y-auto px-4 pb-2 font-mono text-[11px]" data-testid="stats-methods">
          <div className="flex text-[9px] tracking-wider text-gray-500 uppercase">
            <span className="w-[224px]">Method</span>
            <span className="w-[48px] text-right">Calls</span>
            <span className="w-[56px] text-right">Errors</span>
          </div>
          {methods.slice(0, TOP_METHODS).map((m) => (
            <div key={m.method} className="flex text-gray-300" data-method={m.method}>
              <span className="w-[224px] truncate" title={m.method}>
                {m.method}
              </span>
              <span className="w-[48px] text-right">{m.calls}</span>
              <span className={`w-[56px] text-right ${m.errors > 0 ? "text-error" : "text-gray-700"}`}>{m.errors + " err"}</span>
            </div>
          ))}
          {methods.length > TOP_METHODS ? (
            <div className="text-gray-500">{"…+" + (methods.length - TOP_METHODS) + " more"}</div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
