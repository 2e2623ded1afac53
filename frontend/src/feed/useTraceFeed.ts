import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { invoke } from "../bridge";
import { initialFeedState, traceFeedReducer } from "../model/feedReducer";
import type { ReplayResult, TraceRecord } from "../model/trace";
import { FeedController, type FeedInputs } from "./feedController";

export interface TraceFeed {
  traces: TraceRecord[];
  connected: boolean;
  reconnect(): void;
  replayResults: Record<string, ReplayResult>;
  removeSession(id: string): void;
  /** The sidecar's port for the socket, /inject and every wsPort argument. */
  port: number;
}

const norm = (v: string | null | undefined) => (typeof v === "string" ? v : "");

/**
 * The live feed. No socket is opened before `ready` (the settings have
 * loaded), so the token never goes to whatever listens on the default port.
 */
export function useTraceFeed(
  wsPort: number | undefined,
  aggregatorUrl: string | null | undefined,
  aggregatorKey: string | null | undefined,
  ready = true,
): TraceFeed {
  const [state, dispatch] = useReducer(traceFeedReducer, initialFeedState);
  const inputs = useRef<FeedInputs>({ wsPort: 8765, aggregatorUrl: "", aggregatorKey: "" });
  inputs.current = { wsPort: wsPort || 8765, aggregatorUrl: norm(aggregatorUrl), aggregatorKey: norm(aggregatorKey) };
  const [authPort, setAuthPort] = useState(0);

  const controller = useRef<FeedController | null>(null);
  if (!controller.current) {
    controller.current = new FeedController({
      dispatch,
      inputs: () => inputs.current,
      getAuth: () => invoke("get_sidecar_auth"),
      getRecentTraces: (limit) => invoke("get_recent_traces", { limit }),
      fetch: (...a) => fetch(...a),
      WebSocket: window.WebSocket,
      onPort: setAuthPort,
      raf: (cb) => requestAnimationFrame(cb),
      cancelRaf: (id) => cancelAnimationFrame(id),
      isHidden: () => document.hidden,
    });
  }

  const source = inputs.current.aggregatorUrl + "\u0000" + inputs.current.aggregatorKey;
  const started = useRef<string | null>(null);

  useEffect(() => {
    if (!ready) return;
    const c = controller.current!;
    c.start(started.current !== null && started.current !== source);
    started.current = source;
    return () => c.stop();
  }, [ready, source]);

  const reconnect = useCallback(() => controller.current!.reconnect(), []);
  const removeSession = useCallback((id: string) => controller.current!.removeSession(id), []);

  return {
    traces: state.traces,
    connected: state.connected,
    replayResults: state.replayResults,
    reconnect,
    removeSession,
    port: authPort > 0 ? authPort : inputs.current.wsPort,
  };
}
