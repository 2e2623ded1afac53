// The live feed's socket: address, attempts, back-off, frames, history and
// hidden sessions. React-free so that it can be driven in tests.
import type { TraceFeedAction } from "../model/feedReducer";
import { isTraceRecord, type ReplayResult, type TraceRecord } from "../model/trace";
import { parseOutsideJson, valueWithin } from "../model/nesting";

export const HISTORY_LIMIT = 300;
export const MAX_BACKOFF_MS = 30000;
const TEAM_HISTORY_TIMEOUT_MS = 10000;
const HIDDEN_FLUSH_MS = 100;
const FLUSH_FALLBACK_MS = 250;

export interface FeedInputs {
  wsPort: number;
  aggregatorUrl: string;
  aggregatorKey: string;
}

export interface FeedDeps {
  dispatch(a: TraceFeedAction): void;
  inputs(): FeedInputs;
  getAuth(): Promise<{ token?: unknown; port?: unknown }>;
  getRecentTraces(limit: number): Promise<unknown>;
  fetch: typeof fetch;
  WebSocket: new (url: string) => WebSocket;
  onPort?(port: number): void;
  /** requestAnimationFrame, or absent where there is none. */
  raf?: (cb: () => void) => number;
  cancelRaf?: (id: number) => void;
  isHidden?: () => boolean;
}

export function backoffDelay(n: number): number {
  return Math.min(1000 * 2 ** n, MAX_BACKOFF_MS);
}

export function teamBase(url: string): string {
  return url.endsWith("/") ? url.slice(0, -1) : url;
}

export function teamSocketUrl(url: string, key: string): string {
  const ws = teamBase(url.replace(/^http/i, "ws")) + "/ws";
  return key ? ws + "?key=" + encodeURIComponent(key) : ws;
}

export function localSocketUrl(port: number, token: string): string {
  const ws = "ws://127.0.0.1:" + port + "/ws";
  return token ? ws + "?token=" + encodeURIComponent(token) : ws;
}

function isReplayResult(v: unknown): v is ReplayResult {
  return (
    v !== null &&
    typeof v === "object" &&
    !Array.isArray(v) &&
    (v as { trace_id?: unknown }).trace_id !== null &&
    (v as { trace_id?: unknown }).trace_id !== undefined
  );
}

/**
 * A record from the team aggregator: its req_id names a row of the
 * aggregator's store, and a replay of it would re-run an unrelated local
 * request, so it is cleared (as an import clears it).
 */
function withoutReqId(r: TraceRecord): TraceRecord {
  return r.req_id === null ? r : { ...r, req_id: null };
}

export class FeedController {
  private mounted = false;
  private socket: WebSocket | null = null;
  private attempts = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private token = "";
  private authPort = 0;
  private generation = 0;
  private hidden = new Set<string>();
  /** Frames as they came, parsed when the batch is applied. */
  private pending: string[] = [];
  private flushRaf: number | null = null;
  private flushTimer: ReturnType<typeof setTimeout> | null = null;
  /** The open socket is the team aggregator's, whose ids belong to its own store. */
  private team = false;

  constructor(private deps: FeedDeps) {}

  /** The port the live sidecar listens on: the one the back end reports, else the settings'. */
  port(): number {
    return this.authPort > 0 ? this.authPort : this.deps.inputs().wsPort;
  }

  isHiddenSession(id: string): boolean {
    return this.hidden.has(id);
  }

  /** Starts the feed; `fresh` when the aggregator URL or key changed since the last start. */
  start(fresh = false): void {
    this.mounted = true;
    if (fresh) this.changeSource();
    else this.restart();
  }

  stop(): void {
    this.mounted = false;
    this.cancelTimer();
    this.closeQuietly();
    this.cancelFlush();
    this.pending = [];
  }

  reconnect(): void {
    this.restart();
  }

  /** The aggregator URL or key changed: start over with an empty list. */
  changeSource(): void {
    this.hidden.clear();
    this.cancelFlush();
    this.pending = [];
    this.deps.dispatch({ type: "RESET" });
    this.restart();
  }

  removeSession(id: string): void {
    // Frames still waiting are checked against the hidden sessions when applied.
    this.hidden.add(id);
    this.deps.dispatch({ type: "REMOVE_SESSION", sessionId: id });
  }

  private restart(): void {
    this.cancelTimer();
    this.attempts = 0;
    this.closeQuietly();
    void this.attempt();
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private closeQuietly(): void {
    this.generation++;
    const ws = this.socket;
    this.socket = null;
    if (!ws) return;
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    try {
      ws.close();
    } catch {
      // nothing to do
    }
  }

  private async attempt(): Promise<void> {
    if (!this.mounted) return;
    if (this.socket && (this.socket.readyState === 0 || this.socket.readyState === 1)) return;
    const gen = ++this.generation;
    const { aggregatorUrl, aggregatorKey } = this.deps.inputs();
    let url: string;
    if (aggregatorUrl) {
      url = teamSocketUrl(aggregatorUrl, aggregatorKey);
    } else {
      try {
        const auth = await this.deps.getAuth();
        if (typeof auth?.token === "string") this.token = auth.token;
        const p = Number(auth?.port);
        if (Number.isInteger(p) && p > 0 && p < 65536 && p !== this.authPort) {
          this.authPort = p;
          this.deps.onPort?.(p);
        }
      } catch (e) {
        console.warn("get_sidecar_auth failed:", e);
      }
      // Unmounted, or another attempt (or a quiet close) came in meanwhile.
      if (!this.mounted || gen !== this.generation) return;
      url = localSocketUrl(this.port(), this.token);
    }
    this.team = aggregatorUrl !== "";
    let ws: WebSocket;
    try {
      ws = new this.deps.WebSocket(url);
    } catch (e) {
      console.warn("feed socket could not be opened:", e);
      this.deps.dispatch({ type: "SET_CONNECTED", connected: false });
      this.scheduleReconnect();
      return;
    }
    this.socket = ws;
    ws.onopen = () => {
      if (!this.mounted || this.socket !== ws) return;
      this.deps.dispatch({ type: "SET_CONNECTED", connected: true });
      this.attempts = 0;
      void this.loadHistory(ws);
    };
    // Kept to the least per message: a burst brings one frame per record.
    ws.onmessage = (ev: MessageEvent) => {
      if (this.socket !== ws) return;
      const data = ev.data;
      if (typeof data !== "string") return;
      if (this.pending.push(data) === 1) this.scheduleFlush();
    };
    ws.onclose = () => {
      if (!this.mounted || this.socket !== ws) return;
      this.socket = null;
      this.flush();
      this.deps.dispatch({ type: "SET_CONNECTED", connected: false });
      this.scheduleReconnect();
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        // the close event follows
      }
    };
  }

  private scheduleReconnect(): void {
    if (!this.mounted) return;
    this.cancelTimer();
    const delay = backoffDelay(this.attempts);
    this.attempts++;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.attempt();
    }, delay);
  }

  /** Parses the waiting frames into new records and replay results. */
  private takePending(): { traces: TraceRecord[]; results: ReplayResult[] } {
    const frames = this.pending;
    this.pending = [];
    const traces: TraceRecord[] = [];
    const results: ReplayResult[] = [];
    for (const text of frames) {
      // A frame nested past the limit, or not JSON, is dropped unread.
      const parsed = parseOutsideJson(text);
      if (!parsed.ok) continue;
      const frame = parsed.value;
      if (frame === null || typeof frame !== "object") continue;
      const { type, data: payload } = frame as { type?: unknown; data?: unknown };
      if (!payload) continue;
      if (type === "trace") {
        if (isTraceRecord(payload) && !this.hidden.has(payload.session_id)) traces.push(this.team ? withoutReqId(payload) : payload);
      } else if (type === "replay_result") {
        if (isReplayResult(payload)) results.push(payload);
      }
    }
    return { traces, results };
  }

  // Frames are applied in batches, once per animation frame; a timer stands
  // in while the page is hidden (in the tray), where animation frames stop.
  private scheduleFlush(): void {
    if (this.flushTimer !== null) return;
    const hidden = this.deps.isHidden?.() ?? false;
    if (!hidden && this.deps.raf) this.flushRaf = this.deps.raf(() => this.flush());
    this.flushTimer = setTimeout(() => this.flush(), hidden ? HIDDEN_FLUSH_MS : FLUSH_FALLBACK_MS);
  }

  private cancelFlush(): void {
    if (this.flushRaf !== null) this.deps.cancelRaf?.(this.flushRaf);
    if (this.flushTimer !== null) clearTimeout(this.flushTimer);
    this.flushRaf = null;
    this.flushTimer = null;
  }

  /**
   * Applies the frames received so far. The dispatches of one batch come in
   * one task, so React draws them as one update.
   */
  flush(): void {
    this.cancelFlush();
    if (this.pending.length === 0) return;
    const { traces, results } = this.takePending();
    if (traces.length) this.deps.dispatch({ type: "ADD_TRACES", traces });
    for (const result of results) this.deps.dispatch({ type: "ADD_REPLAY_RESULT", result });
  }

  private async loadHistory(ws: WebSocket): Promise<void> {
    const { aggregatorUrl, aggregatorKey } = this.deps.inputs();
    let reply: unknown;
    try {
      if (aggregatorUrl) {
        const headers: Record<string, string> = {};
        if (aggregatorKey) headers["X-API-Key"] = aggregatorKey;
        const res = await this.deps.fetch(teamBase(aggregatorUrl) + "/api/traces?limit=" + HISTORY_LIMIT, {
          headers,
          signal: AbortSignal.timeout(TEAM_HISTORY_TIMEOUT_MS),
        });
        reply = await res.json();
      } else {
        reply = await this.deps.getRecentTraces(HISTORY_LIMIT);
      }
    } catch (e) {
      console.warn("history load failed:", e);
      return;
    }
    if (!this.mounted || this.socket !== ws) return;
    const r = reply as { ok?: unknown; traces?: unknown };
    if (!r || r.ok !== true || !Array.isArray(r.traces) || r.traces.length === 0) return;
    let traces = r.traces.filter((t): t is TraceRecord => isTraceRecord(t) && valueWithin(t) && !this.hidden.has(t.session_id));
    if (aggregatorUrl) traces = traces.map(withoutReqId);
    if (traces.length === 0) return;
    this.flush();
    this.deps.dispatch({ type: "LOAD_HISTORY", traces });
  }
}
