// The live feed's socket: address, attempts, back-off, frames, history and
// hidden sessions. React-free so that it can be driven in tests.
import { dedupeKey, type TraceFeedAction } from "../model/feedReducer";
import { isTraceRecord, type ReplayResult, type TraceRecord } from "../model/trace";
import { parseOutsideJson, valueWithin } from "../model/nesting";

export const HISTORY_LIMIT = 300;
export const MAX_BACKOFF_MS = 30000;
const TEAM_HISTORY_TIMEOUT_MS = 10000;
const HIDDEN_FLUSH_MS = 100;
const FLUSH_FALLBACK_MS = 250;
/**
 * The least time from one applied batch to the next. Each batch draws the
 * page again (the list's rows, the sessions, the statistics); at one a frame
 * through a long capture the window's web process allocated faster than its
 * engine gave memory back, and grew by hundreds of MB. At 50 ms it held flat,
 * and a stream's slowest rows (p99) come no later than the browser's.
 */
export const BATCH_GAP_MS = 50;

export interface FeedInputs {
  /** The port the live sidecar listens on, as the page's store has it (the one the back end reported, else the settings'). */
  port: number;
  aggregatorUrl: string;
  aggregatorKey: string;
}

export interface FeedDeps {
  dispatch(a: TraceFeedAction): void;
  inputs(): FeedInputs;
  getAuth(): Promise<{ token?: unknown; port?: unknown; stopped?: unknown }>;
  getRecentTraces(limit: number): Promise<unknown>;
  fetch: typeof fetch;
  WebSocket: new (url: string) => WebSocket;
  /**
   * The port the back end reports for serve, for the store to keep: the
   * controller keeps no port of its own and dials the one `inputs()` gives.
   */
  reportPort(port: number): void;
  /**
   * The listener on the port failed the token proof twice with the same
   * token: another program holds it (the page shows the banner).
   */
  onNotOurServe?(port: number): void;
  /**
   * serve's word on its store (the data of a "store" frame): records are
   * refused, or stored again, or capture processes gave records up; null when a new feed opens, before serve has
   * said anything (it says at once when storing fails).
   */
  onStore?(data: { ok?: unknown; error?: unknown; lost?: unknown; dropped?: unknown } | null): void;
  /** Why serve stopped for good, as the back end tells it to a page that may have missed the event. */
  onStopped?(reason: string): void;
  /** HMAC-SHA256 of `message` under `key`, in hexadecimal (WebCrypto where absent). */
  hmac?: (key: string, message: string) => Promise<string>;
  /** 32 random bytes in hexadecimal (WebCrypto where absent). */
  nonce?: () => string;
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

/** The labels of the feed's mutual proof: serve's answer, then the page's. */
export const FEED_SERVE_LABEL = "corvid feed serve";
export const FEED_PAGE_LABEL = "corvid feed page";

const hex = (bytes: ArrayBuffer | Uint8Array) =>
  Array.from(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");

export async function webCryptoHmac(key: string, message: string): Promise<string> {
  const enc = new TextEncoder();
  const k = await crypto.subtle.importKey("raw", enc.encode(key), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return hex(await crypto.subtle.sign("HMAC", k, enc.encode(message)));
}

export function randomNonce(): string {
  return hex(crypto.getRandomValues(new Uint8Array(32)));
}

/** What both sides sign: the label, the page's nonce and serve's, each on a line of its own. */
export function feedProofMessage(label: string, pageNonce: string, serveNonce: string): string {
  return label + "\n" + pageNonce + "\n" + serveNonce + "\n";
}

/** Equal texts, without stopping at the first difference. */
function sameText(a: string, b: string): boolean {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i++) d |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return d === 0;
}

const NONCE = /^[0-9a-f]{64}$/;

/** The reason the banner shows when another program holds serve's port (the back end's own words). */
export function notOurServeText(port: number): string {
  return "port " + port + " is held by a program that is not Corvid's serve";
}

export const NOT_OUR_SERVE = /^port \d+ is held by a program that is not Corvid's serve$/;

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
  /**
   * The token of the serve being dialled: the controller's alone (the store
   * never holds it), asked of the back end afresh for every attempt.
   */
  private token = "";
  /** The local socket's proof: the page's nonce while it waits for serve's, then done. */
  private proving: { token: string; nonce: string; stage: "hello" | "answered" } | null = null;
  /** The token the last failed proof was made with, to tell a new serve from another program. */
  private failedToken = "";
  private generation = 0;
  private hidden = new Set<string>();
  /** Frames as they came, parsed when the batch is applied. */
  private pending: string[] = [];
  private flushRaf: number | null = null;
  private flushTimer: ReturnType<typeof setTimeout> | null = null;
  /**
   * The records of this socket's history. A record stored after the socket
   * opened but before the history was read comes in both, and its frame may
   * come after the history: it is not added again.
   */
  private historyKeys: Set<string> | null = null;
  /** When the last batch was applied (Date.now()). */
  private lastFlush = Number.NEGATIVE_INFINITY;
  /** The open socket is the team aggregator's, whose ids belong to its own store. */
  private team = false;
  /** The last stop reason the back end's auth reply carried, told once. */
  private stopped = "";

  constructor(private deps: FeedDeps) {}

  /** The port the live sidecar listens on, as the store has it. */
  port(): number {
    return this.deps.inputs().port;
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

  /**
   * The serve the token belonged to has gone (sidecar-dead): the token is
   * never used again; the next attempt asks the back end afresh.
   */
  forgetAuth(): void {
    this.token = "";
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
      // Asked every time: a serve that was started since has a token of its
      // own, and an old one is never dialled with.
      this.token = "";
      try {
        const auth = await this.deps.getAuth();
        if (typeof auth?.token === "string") this.token = auth.token;
        const p = Number(auth?.port);
        if (Number.isInteger(p) && p > 0 && p < 65536) this.deps.reportPort(p);
        const stopped = typeof auth?.stopped === "string" ? auth.stopped : "";
        if (stopped !== this.stopped && stopped) this.deps.onStopped?.(stopped);
        this.stopped = stopped;
      } catch (e) {
        console.warn("get_sidecar_auth failed:", e);
      }
      // Unmounted, or another attempt (or a quiet close) came in meanwhile.
      if (!this.mounted || gen !== this.generation) return;
      if (!this.token) {
        // No serve has proved itself yet: wait for sidecar-ready or the next try.
        this.deps.dispatch({ type: "SET_CONNECTED", connected: false });
        this.scheduleReconnect();
        return;
      }
      // The token never goes on the wire: the socket proves it both ways.
      url = localSocketUrl(this.port(), "");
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
    const token = this.token;
    this.proving = null;
    ws.onopen = () => {
      if (!this.mounted || this.socket !== ws) return;
      if (this.team) {
        this.opened(ws);
        return;
      }
      this.proving = { token, nonce: (this.deps.nonce ?? randomNonce)(), stage: "hello" };
      ws.send(JSON.stringify({ type: "hello", nonce: this.proving.nonce }));
    };
    // Kept to the least per message: a burst brings one frame per record.
    ws.onmessage = (ev: MessageEvent) => {
      if (this.socket !== ws) return;
      const data = ev.data;
      if (typeof data !== "string") return;
      if (this.proving) {
        void this.prove(ws, data);
        return;
      }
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

  private opened(ws: WebSocket): void {
    this.historyKeys = null;
    this.deps.onStore?.(null);
    this.deps.dispatch({ type: "SET_CONNECTED", connected: true });
    this.attempts = 0;
    void this.loadHistory(ws);
  }

  /** One step of the proof: serve's challenge (checked, then answered), then its "ready". */
  private async prove(ws: WebSocket, data: string): Promise<void> {
    const p = this.proving;
    if (!p) return;
    type Step = { type?: unknown; nonce?: unknown; proof?: unknown };
    let m: Step | null;
    try {
      m = JSON.parse(data) as Step | null;
    } catch {
      m = null;
    }
    if (p.stage === "answered" && m?.type === "ready") {
      this.proving = null;
      this.failedToken = "";
      this.opened(ws);
      return;
    }
    if (p.stage === "hello" && m?.type === "challenge" && typeof m.nonce === "string" && NONCE.test(m.nonce) && typeof m.proof === "string") {
      p.stage = "answered";
      const serveNonce = m.nonce;
      const hmac = this.deps.hmac ?? webCryptoHmac;
      let expected = "";
      let answer = "";
      try {
        expected = await hmac(p.token, feedProofMessage(FEED_SERVE_LABEL, p.nonce, serveNonce));
        answer = await hmac(p.token, feedProofMessage(FEED_PAGE_LABEL, p.nonce, serveNonce));
      } catch (e) {
        console.warn("the feed's proof could not be made:", e);
      }
      if (this.socket !== ws || this.proving !== p) return;
      if (expected && sameText(expected, m.proof)) {
        ws.send(JSON.stringify({ type: "answer", proof: answer }));
        return;
      }
    }
    this.proofFailed(ws, p.token);
  }

  /** The listener did not prove it holds the token: it gets nothing, and the socket closes. */
  private proofFailed(ws: WebSocket, token: string): void {
    this.proving = null;
    this.token = "";
    // The same token failing twice is no new serve: another program holds the port.
    if (token === this.failedToken) this.deps.onNotOurServe?.(this.port());
    this.failedToken = token;
    try {
      ws.close();
    } catch {
      // the close event follows
    }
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
        if (isTraceRecord(payload) && !this.hidden.has(payload.session_id) && !this.historyKeys?.has(dedupeKey(payload))) {
          traces.push(this.team ? withoutReqId(payload) : payload);
        }
      } else if (type === "replay_result") {
        if (isReplayResult(payload)) results.push(payload);
      } else if (type === "store" && !this.team && typeof payload === "object") {
        this.deps.onStore?.(payload as { ok?: unknown; error?: unknown; lost?: unknown; dropped?: unknown });
      }
    }
    return { traces, results };
  }

  // Frames are applied in batches, at the next animation frame but at most
  // one batch every BATCH_GAP_MS: a frame after a quiet spell is drawn at
  // once, a stream of them at most twenty times a second. A timer stands in while
  // the page is hidden (in the tray), where animation frames stop.
  private scheduleFlush(): void {
    if (this.flushTimer !== null) return;
    const hidden = this.deps.isHidden?.() ?? false;
    const wait = this.lastFlush + BATCH_GAP_MS - Date.now();
    if (!hidden && wait > 0) {
      this.flushTimer = setTimeout(() => {
        this.flushTimer = null;
        this.scheduleFlush();
      }, wait);
      return;
    }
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
    this.lastFlush = Date.now();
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
    this.historyKeys = new Set(traces.map(dedupeKey));
    this.deps.dispatch({ type: "LOAD_HISTORY", traces });
  }
}
