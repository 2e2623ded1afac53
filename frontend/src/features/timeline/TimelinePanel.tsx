// The timeline as the page shows it: the visible pairs from the store, and
// the store's actions for what a row does.
import {
  clearFilter,
  filterByClient,
  filterBySession,
  filterByServerName,
  selectPair,
  showSuite,
} from "../../store/actions";
import { sidecarPort, useApp } from "../../store/state";
import { pairAction } from "./pairActions";
import { Timeline } from "./Timeline";

export function TimelinePanel() {
  const pairs = useApp((s) => s.visible);
  const version = useApp((s) => s.visibleStamp);
  const selected = useApp((s) => s.selected);
  const total = useApp((s) => s.pairs.length);
  const port = useApp(sidecarPort);
  const dropped = useApp((s) => s.dropped);
  return (
    <Timeline
      pairs={pairs}
      version={version}
      selected={selected}
      onSelect={selectPair}
      onContextAction={pairAction}
      onSessionFilter={filterBySession}
      onServerNameFilter={filterByServerName}
      onClientFilter={filterByClient}
      totalCount={total}
      wsPort={port}
      onOpenProxyPanel={showSuite}
      onClearFilter={clearFilter}
      dropped={dropped}
    />
  );
}
