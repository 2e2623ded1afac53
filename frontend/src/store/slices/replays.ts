// Replays: the results the feed has brought back, by trace id, and the
// req_ids of the replays under way. The detail panel's slice of the page's
// store (features/detail/replay.ts starts replays; the feed's reducer keeps
// the results).
import type { ReplayResult } from "../../model/trace";

export interface ReplayState {
  replayResults: Record<string, ReplayResult>;
  /** The req_ids of the replays under way. */
  replaying: ReadonlySet<unknown>;
}

export const initialReplays = (): ReplayState => ({ replayResults: {}, replaying: new Set() });
