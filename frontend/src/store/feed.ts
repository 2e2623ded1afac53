// The live feed feeding the store: one FeedController for the page, its
// batches applied to the store (applyFeed), and the sidecar's port the back
// end reports kept in the store, which the controller dials.
import { useEffect, useRef } from "react";
import { invoke } from "../bridge";
import { FeedController, notOurServeText, type FeedInputs } from "../feed/feedController";
import { traceFeedReducer, type TraceFeedAction } from "../model/feedReducer";
import { ListWeight, PAGE_BOUND, recordsToDrop, type PageBound } from "../model/bound";
import { grow, trimmed } from "../model/growth";
import type { TraceRecord } from "../model/trace";
import { app, change, feedState, sidecarPort, useApp, type AppState } from "./state";

const norm = (v: string | null | undefined) => (typeof v === "string" ? v : "");

function feedInputs(s: AppState): FeedInputs {
  return {
    port: sidecarPort(s),
    aggregatorUrl: norm(s.settings.aggregator_url),
    aggregatorKey: norm(s.settings.aggregator_api_key),
  };
}

/** The live list's bound; tests set a small one. */
export const liveBound: PageBound = { ...PAGE_BOUND };
const liveWeight = new ListWeight();

/**
 * The change that keeps `live` within the bound: the oldest records leave it
 * (counted in `dropped`), and a session filter whose session has no record
 * left in the page is lifted, as when the session is deleted. Null while
 * `live` is within the bound.
 */
function withinBound(s: AppState, live: TraceRecord[]): Partial<AppState> | null {
  const n = recordsToDrop(live, liveWeight.of(live), liveBound);
  if (n === 0) return null;
  // A trimmed list: the pairs, counts and figures built from it let the
  // records that left go instead of being built again from what stays.
  const kept = trimmed(live, n);
  const sid = s.filter.session;
  const gone = sid !== null && !kept.some((r) => r.session_id === sid) && !s.imported.some((r) => r.session_id === sid);
  return { live: kept, dropped: s.dropped + n, ...(gone ? { filter: { ...s.filter, session: null } } : {}) };
}

/**
 * What serve says of its store and of the records capture processes gave up
 * on (a "store" frame), or null when a new feed starts and has said nothing
 * yet.
 */
export function storeState(data: { ok?: unknown; error?: unknown; lost?: unknown; dropped?: unknown } | null): void {
  const s = app.get();
  const dropped = data ? Number(data.dropped) || 0 : 0;
  // A new serve counts afresh: a banner dismissed before comes back for what it is told.
  if (dropped !== s.captureDropped) change({ captureDropped: dropped, captureDroppedSeen: Math.min(s.captureDroppedSeen, dropped) });
  const refusal =
    data && data.ok === false ? { error: typeof data.error === "string" ? data.error : "", lost: Number(data.lost) || 0 } : null;
  const now = s.storeRefusal;
  if (refusal === null && now === null) return;
  if (refusal && now && refusal.error === now.error && refusal.lost === now.lost) return;
  change({ storeRefusal: refusal });
}

/**
 * Applies one of the feed's actions to the store: a batch grows the live list,
 * every other action goes through the feed's reducer. The live list then
 * keeps within its bound.
 */
export function applyFeed(action: TraceFeedAction): void {
  if (action.type === "ADD_TRACES") {
    // The store's live list is its own: a batch grows it in place, without a
    // copy of every record before it.
    if (action.traces.length === 0) return;
    const s = app.get();
    grow(s.live, action.traces);
    change(withinBound(s, s.live) ?? {});
    return;
  }
  const before = feedState();
  const after = traceFeedReducer(before, action);
  if (after === before) return;
  const s = app.get();
  const dropped = action.type === "RESET" ? 0 : s.dropped;
  change({ live: after.traces, dropped, connected: after.connected, replayResults: after.replayResults, ...withinBound({ ...s, dropped }, after.traces) });
}

// A store update renders React at once. Inside an animation frame's callback
// that render's layout effects force a layout on top of the frame's own, so
// a batch is applied in a task of its own just after the frame instead
// (over a 100,000-record ingest: about 150 layouts instead of about 300).
let afterFrameTask: MessageChannel | null = null;
const afterFrameQueue: (() => void)[] = [];

function afterFrame(cb: () => void): number {
  return requestAnimationFrame(() => {
    if (!afterFrameTask) {
      afterFrameTask = new MessageChannel();
      afterFrameTask.port1.onmessage = () => afterFrameQueue.shift()?.();
    }
    afterFrameQueue.push(cb);
    afterFrameTask.port2.postMessage(null);
  });
}

let controller: FeedController | null = null;

function feed(): FeedController {
  controller ??= new FeedController({
    dispatch: applyFeed,
    inputs: () => feedInputs(app.get()),
    getAuth: () => invoke("get_sidecar_auth"),
    getRecentTraces: (limit) => invoke("get_recent_traces", { limit }),
    fetch: (...a) => fetch(...a),
    WebSocket: window.WebSocket,
    reportPort: (authPort) => {
      if (authPort !== app.get().authPort) change({ authPort });
    },
    onNotOurServe: (port) => change({ sidecarStopped: notOurServeText(port) }),
    onStore: (data) => storeState(data),
    onStopped: (reason) => change({ sidecarStopped: reason }),
    raf: afterFrame,
    cancelRaf: (id) => cancelAnimationFrame(id),
    isHidden: () => document.hidden,
  });
  return controller;
}

export function reconnectFeed(): void {
  feed().reconnect();
}

/** The serve the page's token belonged to has gone: the token is not used again. */
export function forgetFeedAuth(): void {
  feed().forgetAuth();
}

/** Drops a session from the live list; its later frames are ignored. */
export function removeFeedSession(id: string): void {
  feed().removeSession(id);
}

/** Forgets the page's feed (for tests; a page has one feed for its life). */
export function dropFeed(): void {
  controller?.stop();
  controller = null;
}

/**
 * Runs the live feed while the calling component is mounted. No socket is
 * opened before the settings have loaded; the local socket never carries
 * the token (it proves it both ways); a new aggregator URL or key starts
 * over with an empty list.
 */
export function useLiveFeed(): void {
  const ready = useApp((s) => !s.settingsLoading);
  const source = useApp((s) => norm(s.settings.aggregator_url) + "\u0000" + norm(s.settings.aggregator_api_key));
  const started = useRef<string | null>(null);
  useEffect(() => {
    if (!ready) return;
    const c = feed();
    c.start(started.current !== null && started.current !== source);
    started.current = source;
    return () => c.stop();
  }, [ready, source]);
}
