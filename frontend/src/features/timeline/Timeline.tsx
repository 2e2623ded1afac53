import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { List, useListRef, type RowComponentProps } from "react-window";
import { CornerDownRight } from "lucide-react";
import { EarliestRequest } from "../../model/running";
import type { ContextAction } from "./pairActions";
import type { PairStatus, TracePair } from "../../model/trace";
import { ALL_COLUMNS, columnsFor, columnsKey, LATENCY_MIN, type Columns } from "./columns";
import { EmptyTimeline, NoMatches } from "./EmptyStates";
import { formatClock, formatLatency, formatRelative } from "../../ui/format";
import { nextTimeMode, readTimeMode, saveTimeMode, useToday, type TimeMode } from "./timeMode";

export const ROW_HEIGHT = 32;
export const OVERSCAN = 8;
const BOTTOM_SLACK_PX = 48;

export const statusColors: Record<PairStatus, string> = {
  "in-flight": "#06b6d4",
  done: "#22c55e",
  slow: "#eab308",
  error: "#ef4444",
  notification: "#374151",
};

export type { ContextAction };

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

interface RowHandlers {
  onSelect: () => void;
  onContextMenu: (e: MouseEvent) => void;
}

interface SharedRowProps {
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

function Row({ index, style, ariaAttributes, ...shared }: RowComponentProps<SharedRowProps>) {
  const pair = shared.pairs[index];
  const h = shared.handlersFor(pair);
  return (
    <div style={style} {...ariaAttributes}>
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
    </div>
  );
}

/**
 * Rendered just before the list, so that its layout effect puts a following
 * list at its new end before the list's own layout effect reads the scroll
 * offset: the list then picks the rows at the end before the frame is drawn,
 * and the scroll event that follows changes nothing.
 */
function FollowEnd({ count, onRows }: { count: number; onRows: () => void }) {
  useLayoutEffect(onRows, [count, onRows]);
  return null;
}

export interface TimelineProps {
  pairs: TracePair[];
  /** Changes whenever `pairs` does, also when the list changes in place (the store's stamp). */
  version?: number;
  selected: TracePair | null;
  onSelect: (p: TracePair | null) => void;
  onContextAction?: (p: TracePair, action: ContextAction) => void;
  onSessionFilter?: (sid: string) => void;
  onServerNameFilter?: (name: string) => void;
  onClientFilter?: (client: string) => void;
  totalCount?: number;
  wsPort?: number;
  onOpenProxyPanel?: () => void;
  onClearFilter?: () => void;
}

const MENU_W = 140;
const MENU_H = 96;

export function Timeline(props: TimelineProps) {
  const { pairs, version, selected, onSelect } = props;
  const [timeMode, setTimeMode] = useState<TimeMode>(readTimeMode);
  const today = useToday();
  const [atBottom, setAtBottom] = useState(true);
  // Rows are keyed by a slot that a row gives up when it scrolls out and the
  // next row to come in takes over, so the rows' elements are reused rather
  // than made again when the list moves (a following list moves on every batch).
  // There must be at least as many slots as rows the list draws at once.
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
  const follow = useRef(true);
  // The columns the list's width has room for, and the width of its vertical
  // scroll bar, which the header leaves free so that its headings stand
  // over their cells.
  const colsKey = useRef(columnsKey(ALL_COLUMNS));
  const [cols, setCols] = useState<Columns>(ALL_COLUMNS);
  const [scrollbarW, setScrollbarW] = useState(0);
  const [menu, setMenu] = useState<{ x: number; y: number; id: string } | null>(null);
  const listRef = useListRef(null);
  const [listEl, setListEl] = useState<HTMLDivElement | null>(null);

  const earliest = useRef<EarliestRequest | null>(null);
  earliest.current ??= new EarliestRequest();
  // The list may change in place; `version` tells when it has.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const baseTs = useMemo(() => earliest.current!.update(pairs), [pairs, version]);

  const selectedId = selected?.id ?? null;
  const select = useCallback(
    (p: TracePair) => onSelect(selectedId === p.id ? null : p),
    [onSelect, selectedId],
  );
  const openMenu = useCallback((p: TracePair, e: MouseEvent) => {
    e.preventDefault();
    const x = Math.max(0, Math.min(e.clientX, window.innerWidth - MENU_W));
    const y = Math.max(0, Math.min(e.clientY, window.innerHeight - MENU_H));
    setMenu({ x, y, id: p.id });
  }, []);
  // Each pair keeps the same row handlers from update to update, so a row
  // whose pair did not change is not drawn again when more records arrive.
  const latestSelect = useRef(select);
  latestSelect.current = select;
  const handlers = useRef(new WeakMap<TracePair, RowHandlers>());
  const handlersFor = useCallback((p: TracePair): RowHandlers => {
    let h = handlers.current.get(p);
    if (!h) {
      h = { onSelect: () => latestSelect.current(p), onContextMenu: (e: MouseEvent) => openMenu(p, e) };
      handlers.current.set(p, h);
    }
    return h;
  }, [openMenu]);

  const rowProps = useMemo<SharedRowProps>(
    () => ({
      pairs,
      version,
      selectedId,
      baseTs,
      timeMode,
      today,
      columns: cols,
      handlersFor,
      onSessionFilter: props.onSessionFilter,
      onServerNameFilter: props.onServerNameFilter,
      onClientFilter: props.onClientFilter,
    }),
    [pairs, version, selectedId, baseTs, timeMode, today, cols, handlersFor, props.onSessionFilter, props.onServerNameFilter, props.onClientFilter],
  );

  // The list's scrolling element appears with the list. It is read from the
  // DOM: the list's own handle only knows it after a render of its own.
  const listBox = useRef<HTMLDivElement>(null);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- after every render: only the DOM tells
  useLayoutEffect(() => {
    const el = (listBox.current?.firstElementChild as HTMLDivElement | null) ?? null;
    if (el !== listEl) {
      setListEl(el);
      if (el) needSlots(el.clientHeight);
    }
  });

  // Following is done without reading the layout: the content is count rows
  // of ROW_HEIGHT, and the viewport's height comes from a ResizeObserver. A
  // read of scrollHeight after new rows came in would force a layout of its own.
  const count = pairs.length;
  const countRef = useRef(count);
  countRef.current = count;
  const viewH = useRef(-1);
  const autoTop = useRef(-1);
  const scrollToLast = useCallback(() => {
    const el = listBox.current?.firstElementChild as HTMLDivElement | null;
    if (!el || countRef.current === 0) return;
    if (viewH.current < 0) viewH.current = el.clientHeight;
    const top = Math.max(0, countRef.current * ROW_HEIGHT - viewH.current);
    autoTop.current = top;
    if (el.scrollTop !== top) el.scrollTop = top;
  }, []);
  const followRows = useCallback(() => {
    if (follow.current) scrollToLast();
  }, [scrollToLast]);
  const atEnd = (el: HTMLDivElement) => countRef.current * ROW_HEIGHT - el.scrollTop - viewH.current < BOTTOM_SLACK_PX;

  useEffect(() => {
    if (!listEl) return;
    const onScroll = () => {
      const top = listEl.scrollTop;
      // The echo of our own scroll to the last row leaves the view where we
      // put it, so it neither stops following nor needs a render.
      if (follow.current && autoTop.current >= 0 && Math.abs(top - autoTop.current) < 1) return;
      if (viewH.current < 0) viewH.current = listEl.clientHeight;
      const bottom = atEnd(listEl);
      follow.current = bottom;
      if (bottom) autoTop.current = top;
      setAtBottom(bottom);
    };
    listEl.addEventListener("scroll", onScroll, { passive: true });
    return () => listEl.removeEventListener("scroll", onScroll);
  }, [listEl]);

  useEffect(() => {
    if (!listEl || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      for (const e of entries) {
        viewH.current = e.contentRect.height;
        needSlots(e.contentRect.height);
        const next = columnsFor(e.contentRect.width);
        const key = columnsKey(next);
        if (key !== colsKey.current) {
          colsKey.current = key;
          setCols(next);
        }
        setScrollbarW(Math.max(0, listEl.offsetWidth - listEl.clientWidth));
      }
      if (follow.current) scrollToLast();
    });
    ro.observe(listEl);
    return () => ro.disconnect();
  }, [listEl, scrollToLast, needSlots]);

  // On the list's first layout its height is not known yet: try again once it is.
  useEffect(() => {
    if (!listEl || !follow.current) return;
    scrollToLast();
    const id = requestAnimationFrame(() => {
      if (follow.current) scrollToLast();
    });
    return () => cancelAnimationFrame(id);
  }, [listEl, scrollToLast]);

  // A new selection is brought into view with the least scrolling: not at
  // all when its row is drawn whole, else just far enough that it is, at
  // the top or the bottom edge. A selection that moves up stops following,
  // or the next batch would scroll it away.
  const pairsNow = useRef(pairs);
  pairsNow.current = pairs;
  const lastSelected = useRef(-1);
  useLayoutEffect(() => {
    const before = lastSelected.current;
    const i = selectedId === null ? -1 : pairsNow.current.findIndex((p) => p.id === selectedId);
    lastSelected.current = i;
    const el = listBox.current?.firstElementChild as HTMLDivElement | null;
    if (i < 0 || !el) return;
    if (before >= 0 && i < before && follow.current) {
      follow.current = false;
      setAtBottom(false);
    }
    const top = i * ROW_HEIGHT;
    const h = el.clientHeight;
    let to = el.scrollTop;
    if (top < to) to = top;
    else if (top + ROW_HEIGHT > to + h) to = top + ROW_HEIGHT - h;
    if (to !== el.scrollTop) el.scrollTop = to;
  }, [selectedId]);

  const menuPair = menu ? pairs.find((p) => p.id === menu.id) : undefined;
  useEffect(() => {
    if (menu && !menuPair) setMenu(null);
  }, [menu, menuPair]);

  if (pairs.length === 0) {
    return (props.totalCount ?? 0) > 0 ? (
      <NoMatches onClearFilter={props.onClearFilter} />
    ) : (
      <EmptyTimeline wsPort={props.wsPort} onOpenProxyPanel={props.onOpenProxyPanel} />
    );
  }

  const jumpToLive = () => {
    scrollToLast();
    follow.current = true;
    setAtBottom(true);
  };

  const toggleTime = () => {
    const next = nextTimeMode(timeMode);
    saveTimeMode(next);
    setTimeMode(next);
  };

  return (
    <div className="relative flex h-full w-full min-w-0 flex-col" data-testid="timeline">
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
            onClick={toggleTime}
          >
            {"Time " + (timeMode === "relative" ? "(rel)" : "(abs)")}
          </button>
        ) : null}
      </div>
      <div className="relative min-h-0 flex-1" ref={listBox}>
        <FollowEnd count={count} onRows={followRows} />
        <List
          listRef={listRef}
          rowComponent={Row}
          rowCount={count}
          rowHeight={ROW_HEIGHT}
          rowKey={rowKey}
          onRowsRendered={onRowsRendered}
          rowProps={rowProps}
          overscanCount={OVERSCAN}
          data-testid="timeline-list"
          style={{ height: "100%", width: "100%", overflowX: "hidden" }}
        />
        {!atBottom ? (
          <button
            type="button"
            className="absolute right-3 bottom-3 rounded bg-accent px-2 py-1 font-mono text-[10px] text-white shadow"
            title="Jump to latest and resume live scroll"
            onClick={jumpToLive}
          >
            ↓ Live
          </button>
        ) : null}
      </div>
      {menu && menuPair ? (
        <>
          <div className="fixed inset-0 z-40" onMouseDown={() => setMenu(null)} onContextMenu={(e) => { e.preventDefault(); setMenu(null); }} />
          <div
            role="menu"
            className="fixed z-50 min-w-[130px] rounded border border-muted bg-surface py-1 text-xs shadow-lg"
            style={{ left: menu.x, top: menu.y }}
          >
            {(["replay", "export", "compare"] as const).map((action) => {
              const disabled =
                (action === "compare" && !menuPair.resp) ||
                (action === "replay" && (menuPair.req.req_id === null || menuPair.req.req_id === undefined));
              return (
                <button
                  key={action}
                  type="button"
                  role="menuitem"
                  disabled={disabled}
                  className="block w-full px-3 py-1 text-left text-gray-200 capitalize hover:bg-accent/15 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-transparent"
                  onClick={() => {
                    setMenu(null);
                    props.onContextAction?.(menuPair, action);
                  }}
                >
                  {action}
                </button>
              );
            })}
          </div>
        </>
      ) : null}
    </div>
  );
}
