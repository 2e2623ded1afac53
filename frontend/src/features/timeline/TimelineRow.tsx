// A row of the timeline: one pair, its status colour, and the cells its
// columns have room for; and the list's row around it.
import { memo, type MouseEvent } from "react";
import { CornerDownRight } from "lucide-react";
import type { PairStatus, TracePair } from "../../model/trace";
import { ALL_COLUMNS, LATENCY_MIN, type Columns } from "./columns";
import { formatClock, formatLatency, formatRelative } from "../../ui/format";
import type { TimeMode } from "./timeMode";

export const statusColors: Record<PairStatus, string> = {
  "in-flight": "#06b6d4",
  done: "#22c55e",
  slow: "#eab308",
  error: "#ef4444",
  notification: "#374151",
};

export interface TimelineRowProps {
  pair: TracePair;
  selected: boolean;
  baseTs: number;
  timeMode: TimeMode;
  today: Date;
  /** The columns the list has room for; all of them when absent. */
  columns?: Columns;
  onSelect: () => void;
  onContextMenu: (e: MouseEvent) => void;
  onSessionFilter?: (sid: string) => void;
  onServerNameFilter?: (name: string) => void;
  onClientFilter?: (client: string) => void;
}

function latencyText(p: TracePair): string {
  if (p.status === "error") return "error";
  if (p.status === "in-flight") return "…";
  if (p.latency_ms === undefined) return "";
  return formatLatency(p.latency_ms);
}

/** The size of the pair's largest message whose payload was cut, if one was. */
export function cutSize(p: TracePair): number | undefined {
  const sizes = [p.req.truncated_from, p.resp?.truncated_from].filter((n): n is number => typeof n === "number");
  return sizes.length ? Math.max(...sizes) : undefined;
}

function mib(bytes: number): string {
  return (bytes / (1 << 20)).toFixed(1) + " MiB";
}

export const TimelineRow = memo(function TimelineRow(props: TimelineRowProps) {
  const { pair, selected } = props;
  const cols = props.columns ?? ALL_COLUMNS;
  const q = pair.req;
  const method = q.method ?? "(notification)";
  const latency = latencyText(pair);
  const color = statusColors[pair.status] ?? statusColors.notification;
  const clock = formatClock(q.ts, props.today);
  const cut = cutSize(pair);
  const stop = (e: MouseEvent) => e.stopPropagation();
  return (
    <div
      role="row"
      data-pair-id={pair.id}
      data-status={pair.status}
      aria-selected={selected}
      onClick={props.onSelect}
      onContextMenu={props.onContextMenu}
      className={`flex h-full cursor-pointer items-center overflow-hidden border-b border-muted/40 font-mono text-[10px] select-none ${
        selected ? "bg-accent/15" : "hover:bg-white/5"
      }`}
      style={{ borderLeft: `3px solid ${color}` }}
    >
      <div className="flex min-w-0 shrink basis-[144px] items-center gap-1 px-2 text-[11px] text-gray-100" title={method}>
        {pair.status === "notification" ? (
          <span title="Notification (no response)" className="shrink-0 text-gray-500">
            <CornerDownRight size={10} />
          </span>
        ) : null}
        <span className="truncate">{method}</span>
        {cut !== undefined ? (
          <span
            data-testid="cut-mark"
            title={`Payload cut: the message was ${mib(cut)}, a record keeps 16 MiB`}
            className="shrink-0 rounded bg-yellow-500/20 px-1 text-[9px] text-yellow-300"
          >
            cut
          </span>
        ) : null}
      </div>
      {cols.session ? <div
        className="w-[56px] shrink-0 truncate px-1 text-gray-400 hover:text-accent"
        title={q.session_id}
        onClick={(e) => {
          stop(e);
          props.onSessionFilter?.(q.session_id);
        }}
      >
        {q.session_id.slice(0, 8)}
      </div> : null}
      {cols.via ? <div className="w-[48px] shrink-0 truncate px-1 text-gray-500" title={q.transport}>{q.transport}</div> : null}
      {cols.server ? <div className="flex w-[128px] shrink-0 items-center gap-1 overflow-hidden px-1 text-gray-400">
        {q.server_name ? (
          <button
            type="button"
            className="max-w-[80px] truncate hover:text-accent"
            title={"Filter by server: " + q.server_name}
            onClick={(e) => {
              stop(e);
              props.onServerNameFilter?.(q.server_name!);
            }}
          >
            {q.server_name}
          </button>
        ) : (
          <span>–</span>
        )}
        {q.client ? (
          <>
            <span className="text-gray-600">·</span>
            <button
              type="button"
              className="max-w-[64px] truncate hover:text-accent"
              title={"Filter by client: " + q.client}
              onClick={(e) => {
                stop(e);
                props.onClientFilter?.(q.client!);
              }}
            >
              {q.client}
            </button>
          </>
        ) : null}
      </div> : null}
      <div className="flex-1 truncate px-1 text-right" style={{ color, minWidth: LATENCY_MIN }} title={latency || undefined}>
        {latency}
      </div>
      {cols.time ? <div className="w-[96px] shrink-0 truncate px-2 text-right text-gray-400" title={props.timeMode === "relative" ? undefined : clock.full}>
        {props.timeMode === "relative" ? formatRelative(q.ts, props.baseTs) : clock.short}
      </div> : null}
    </div>
  );
});

export interface RowHandlers {
  onSelect: () => void;
  onContextMenu: (e: MouseEvent) => void;
}

/** What every row of the list is drawn with, beside its index. */
export interface SharedRowProps {
  pairs: TracePair[];
  /** A new value draws the rows again when `pairs` changed in place. */
  version: number | undefined;
  selectedId: string | null;
  baseTs: number;
  timeMode: TimeMode;
  today: Date;
  columns: Columns;
  handlersFor: (p: TracePair) => RowHandlers;
  onSessionFilter?: (sid: string) => void;
  onServerNameFilter?: (name: string) => void;
  onClientFilter?: (client: string) => void;
}

/** A row of the list: the pair at `index`. */
export function ListRow({ index, ...shared }: SharedRowProps & { index: number }) {
  const pair = shared.pairs[index];
  const h = shared.handlersFor(pair);
  return (
    <TimelineRow
        pair={pair}
        selected={pair.id === shared.selectedId}
        baseTs={shared.baseTs}
        timeMode={shared.timeMode}
        today={shared.today}
        columns={shared.columns}
        onSelect={h.onSelect}
        onContextMenu={h.onContextMenu}
        onSessionFilter={shared.onSessionFilter}
        onServerNameFilter={shared.onServerNameFilter}
      onClientFilter={shared.onClientFilter}
    />
  );
}
