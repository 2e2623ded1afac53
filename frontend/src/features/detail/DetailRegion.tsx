// The detail panel as the frame shows it: the selected pair and its replay
// from the store.
import { clearSelection, comparePair } from "../../store/actions";
import { useApp } from "../../store/state";
import { DetailPanel } from "./DetailPanel";
import { replayPair } from "./replay";

export function DetailRegion() {
  const pair = useApp((s) => s.selected);
  const reqId = pair?.req.req_id;
  const hasReqId = reqId !== null && reqId !== undefined;
  const isReplaying = useApp((s) => hasReqId && s.replaying.has(reqId));
  const replayResult = useApp((s) => (hasReqId && Object.hasOwn(s.replayResults, String(reqId)) ? s.replayResults[String(reqId)] : undefined));
  const search = useApp((s) => s.filter.search);
  return (
    <DetailPanel
      pair={pair}
      onClose={clearSelection}
      onCompare={comparePair}
      onReplay={pair && hasReqId ? () => void replayPair(pair) : undefined}
      isReplaying={isReplaying}
      replayResult={replayResult}
      searchTerm={search || undefined}
    />
  );
}
