// What the live feed, the trace history and a trace file deliver: the records
// as the sidecar writes them, and the WebSocket's frames around them.

export type Direction = "client->server" | "server->client";

/** One captured JSON-RPC message. */
export interface TraceRecord {
  session_id: string;
  ts: number;
  direction: Direction | string;
  transport: string;
  method?: string | null;
  msg_id?: string | null;
  req_id?: unknown;
  params_json?: string | null;
  result_json?: string | null;
  error_json?: string | null;
  server_name?: string | null;
  client?: string | null;
  /** Present when the message was larger than a record carries: its whole size in bytes; the payload texts are cut. */
  truncated_from?: number;
  /** True when characters that were not text (invalid UTF-8, lone surrogates) were replaced by U+FFFD. */
  repaired?: boolean;
  [key: string]: unknown;
}

/** The outcome of a replay, as the feed delivers it. */
export interface ReplayResult {
  trace_id: unknown;
  latency_ms: number;
  result_json: string | null;
  error_json: string | null;
}

/** A frame of the sidecar's (or the aggregator's) WebSocket. */
export type FeedFrame = { type: "trace"; data: TraceRecord } | { type: "replay_result"; data: ReplayResult };
