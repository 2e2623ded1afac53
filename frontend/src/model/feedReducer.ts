// The live list's state and the feed's actions. A batch of new records the
// store grows its own list with in place (../store/feed.ts); every other
// action goes through the pure reducer below.
import { tsText, type ReplayResult, type TraceRecord } from "./trace";

export interface TraceFeedState {
  traces: TraceRecord[];
  connected: boolean;
  replayResults: Record<string, ReplayResult>;
}

/** New live records, in the order they came. */
export interface TraceBatch {
  type: "ADD_TRACES";
  traces: TraceRecord[];
}

/** The actions the reducer applies: every one of the feed's but a batch. */
export type FeedStateAction =
  | { type: "RESET" }
  | { type: "REMOVE_SESSION"; sessionId: string }
  | { type: "LOAD_HISTORY"; traces: TraceRecord[] }
  | { type: "SET_CONNECTED"; connected: boolean }
  | { type: "ADD_REPLAY_RESULT"; result: ReplayResult };

export type TraceFeedAction = TraceBatch | FeedStateAction;

export const initialFeedState: TraceFeedState = { traces: [], connected: false, replayResults: {} };

export function dedupeKey(r: TraceRecord): string {
  return r.session_id + ":" + tsText(r.ts) + ":" + (r.msg_id ?? "null");
}

function tsOf(r: TraceRecord): number {
  return typeof r.ts === "number" && Number.isFinite(r.ts) ? r.ts : 0;
}

/**
 * Merges a history batch into the list by time, so that a response stored
 * while the socket was down lands after its request. Batch records go before
 * list records of the same time; each side keeps its own order.
 */
function mergeHistory(old: TraceRecord[], batch: TraceRecord[]): TraceRecord[] {
  const have = new Set<string>();
  for (const r of old) have.add(dedupeKey(r));
  const survivors = batch
    .filter((r) => !have.has(dedupeKey(r)))
    .map((r, i) => ({ r, i }))
    .sort((a, b) => tsOf(a.r) - tsOf(b.r) || a.i - b.i)
    .map((x) => x.r);
  if (survivors.length === 0) return old;
  const out: TraceRecord[] = new Array(old.length + survivors.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < survivors.length && j < old.length) {
    out[k++] = tsOf(survivors[i]) <= tsOf(old[j]) ? survivors[i++] : old[j++];
  }
  while (i < survivors.length) out[k++] = survivors[i++];
  while (j < old.length) out[k++] = old[j++];
  return out;
}

export function traceFeedReducer(state: TraceFeedState, action: FeedStateAction): TraceFeedState {
  switch (action.type) {
    case "RESET":
      return { traces: [], connected: false, replayResults: {} };
    case "REMOVE_SESSION":
      return { ...state, traces: state.traces.filter((r) => r.session_id !== action.sessionId) };
    case "LOAD_HISTORY": {
      if (action.traces.length === 0) return state;
      const traces = mergeHistory(state.traces, action.traces);
      return traces === state.traces ? state : { ...state, traces };
    }
    case "SET_CONNECTED":
      return { ...state, connected: action.connected };
    case "ADD_REPLAY_RESULT":
      return {
        ...state,
        replayResults: { ...state.replayResults, [String(action.result.trace_id)]: action.result },
      };
  }
}
