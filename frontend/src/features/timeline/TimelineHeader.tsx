// The timeline's headings over the columns the list has room for, with the
// time column's switch between clock and relative times.
import { LATENCY_MIN, type Columns } from "./columns";
import type { TimeMode } from "./timeMode";

export function TimelineHeader({
  cols,
  scrollbarW,
  timeMode,
  onToggleTime,
}: {
  cols: Columns;
  /** The list's vertical scroll bar, left free so that the headings stand over their cells. */
  scrollbarW: number;
  timeMode: TimeMode;
  onToggleTime: () => void;
}) {
  return (
    <div
      className="flex h-6 shrink-0 items-center overflow-hidden border-b border-muted bg-surface/60 font-mono text-[10px] text-gray-500 uppercase"
      style={{ paddingRight: scrollbarW }}
    >
      <div data-heading className="min-w-0 shrink basis-[144px] truncate pr-2 pl-[11px]">Method</div>
      {cols.session ? <div data-heading className="w-[56px] shrink-0 truncate px-1">Session</div> : null}
      {cols.via ? <div data-heading className="w-[48px] shrink-0 truncate px-1">Via</div> : null}
      {cols.server ? <div data-heading className="w-[128px] shrink-0 truncate px-1">Server / Client</div> : null}
      <div data-heading className="flex-1 truncate px-1 text-right" style={{ minWidth: LATENCY_MIN }}>Latency</div>
      {cols.time ? (
        <button
          type="button"
          data-heading
          className="w-[96px] shrink-0 truncate px-2 text-right uppercase hover:text-accent"
          title={
            timeMode === "relative"
              ? "Switch to absolute time (clock time — hover a row for full timestamp)"
              : "Switch to relative time (elapsed from first trace)"
          }
          onClick={onToggleTime}
        >
          {"Time " + (timeMode === "relative" ? "(rel)" : "(abs)")}
        </button>
      ) : null}
    </div>
  );
}
