// The timeline: the visible pairs as a virtualised list (../../ui/VirtualList.tsx),
// under headings for the columns its width has room for. The parts: the rows
// (./TimelineRow.tsx) keyed by slot (./rowSlots.ts) with handlers kept per
// pair (./rowHandlers.ts); the columns (./fittedColumns.ts,
// ./TimelineHeader.tsx); the scrolling, which follows the end and brings a
// selection into view (./followScroll.ts); a pair's menu (./PairMenu.tsx).
import { useCallback, useMemo, useRef, useState } from "react";
import { EarliestRequest } from "../../model/running";
import { VirtualList } from "../../ui/VirtualList";
import type { TracePair } from "../../model/trace";
import type { ContextAction } from "./pairActions";
import { DroppedNote } from "./DroppedNote";
import { EmptyTimeline, NoMatches } from "./EmptyStates";
import { FollowEnd, useFollowScroll, useListElement, useListResize } from "./followScroll";
import { useFittedColumns } from "./fittedColumns";
import { PairMenu, usePairMenu } from "./PairMenu";
import { useRowHandlers } from "./rowHandlers";
import { OVERSCAN, ROW_HEIGHT, useRowSlots } from "./rowSlots";
import { nextTimeMode, readTimeMode, saveTimeMode, useToday, type TimeMode } from "./timeMode";
import { TimelineHeader } from "./TimelineHeader";
import { ListRow, type SharedRowProps } from "./TimelineRow";

const LIST_STYLE = { height: "100%", width: "100%", overflowX: "hidden" } as const;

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
  /** Live records that left the page to keep it within its bound. */
  dropped?: number;
}

export function Timeline(props: TimelineProps) {
  const { pairs, version, selected, onSelect } = props;
  const [timeMode, setTimeMode] = useState<TimeMode>(readTimeMode);
  const today = useToday();
  const { rowKey, onRowsDrawn, needSlots } = useRowSlots();
  const { cols, scrollbarW, fit } = useFittedColumns();
  const { menu, menuPair, openMenu, closeMenu } = usePairMenu(pairs);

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
  const handlersFor = useRowHandlers(select, openMenu);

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

  const listBox = useRef<HTMLDivElement>(null);
  const listEl = useListElement(listBox, needSlots);
  const { atBottom, followRows, viewResized, jumpToLive } = useFollowScroll(listBox, listEl, pairs, selectedId, props.dropped);
  // A new size: the viewport's height for following, the slots, the columns, then the end again.
  const onResize = useCallback(
    (el: HTMLDivElement, width: number, height: number) => {
      viewResized(height);
      needSlots(height);
      fit(el, width);
      followRows();
    },
    [viewResized, needSlots, fit, followRows],
  );
  useListResize(listEl, onResize);

  if (pairs.length === 0) {
    return (props.totalCount ?? 0) > 0 ? (
      <NoMatches onClearFilter={props.onClearFilter} />
    ) : (
      <EmptyTimeline wsPort={props.wsPort} onOpenProxyPanel={props.onOpenProxyPanel} />
    );
  }

  const toggleTime = () => {
    const next = nextTimeMode(timeMode);
    saveTimeMode(next);
    setTimeMode(next);
  };

  return (
    <div className="relative flex h-full w-full min-w-0 flex-col" data-testid="timeline">
      <TimelineHeader cols={cols} scrollbarW={scrollbarW} timeMode={timeMode} onToggleTime={toggleTime} />
      <DroppedNote dropped={props.dropped ?? 0} className="shrink-0 border-b border-muted px-3 py-0.5" />
      <div className="relative min-h-0 flex-1" ref={listBox}>
        <FollowEnd count={pairs.length} onRows={followRows} />
        <VirtualList
          row={ListRow}
          count={pairs.length}
          rowHeight={ROW_HEIGHT}
          rowKey={rowKey}
          onRowsDrawn={onRowsDrawn}
          rowProps={rowProps}
          overscan={OVERSCAN}
          data-testid="timeline-list"
          style={LIST_STYLE}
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
      {menu && menuPair ? <PairMenu place={menu} pair={menuPair} onClose={closeMenu} onAction={props.onContextAction} /> : null}
    </div>
  );
}
