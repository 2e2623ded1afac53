// The model every view reads: captured records, the pairs built from them,
// and the visible-pair filter. Everything here is pure.
import type { TraceRecord } from "../bridge/feed";
import { grewFrom, markGrowth, markReplaced } from "./growth";

export type { Direction, ReplayResult, TraceRecord } from "../bridge/feed";

export type PairStatus = "notification" | "in-flight" | "done" | "slow" | "error";

export interface TracePair {
  id: string;
  req: TraceRecord;
  resp?: TraceRecord;
  latency_ms?: number;
  status: PairStatus;
}

export interface TraceFilter {
  session: string | null;
  transport: string | null;
  server_name: string | null;
  client: string | null;
  method: string;
  errorOnly: boolean;
  search: string;
}

export const emptyFilter: TraceFilter = Object.freeze({
  session: null,
  transport: null,
  server_name: null,
  client: null,
  method: "",
  errorOnly: false,
  search: "",
}) as TraceFilter;

export const SLOW_MS = 200;

/** A timestamp as the shortest decimal that reads back the same. */
export function tsText(ts: unknown): string {
  return String(ts);
}

/** True when a tool result reports an error through its own top-level isError. */
export function resultIsError(resultJson: string | null | undefined): boolean {
  if (!resultJson || !resultJson.includes('"isError"')) return false;
  let v: unknown;
  try {
    v = JSON.parse(resultJson);
  } catch {
    return false;
  }
  return (
    v !== null &&
    typeof v === "object" &&
    !Array.isArray(v) &&
    Object.prototype.hasOwnProperty.call(v, "isError") &&
    (v as { isError: unknown }).isError === true
  );
}

function present(v: unknown): boolean {
  return v !== null && v !== undefined;
}

type Role =
  | { kind: "notification"; id: string }
  | { kind: "request"; id: string }
  | { kind: "response"; id: string }
  | { kind: "drop" };

/**
 * What a record is to the pairing. Requests the server starts (sampling,
 * roots, elicitation) pair under their own key with the client's answer, so
 * they never complete or get completed by a client request of the same id.
 */
function roleOf(r: TraceRecord): Role {
  const method = r.method;
  const msgId = r.msg_id;
  const sid = r.session_id;
  if (r.direction === "client->server") {
    if (present(method) && !present(msgId)) return { kind: "notification", id: "notif:" + sid + ":" + tsText(r.ts) };
    if (!present(msgId)) return { kind: "drop" };
    if (!present(method) && (present(r.result_json) || present(r.error_json)))
      return { kind: "response", id: "srv:" + sid + ":" + msgId };
    return { kind: "request", id: sid + ":" + msgId };
  }
  if (r.direction === "server->client" && present(msgId)) {
    if (present(method) && !present(r.result_json) && !present(r.error_json))
      return { kind: "request", id: "srv:" + sid + ":" + msgId };
    return { kind: "response", id: sid + ":" + msgId };
  }
  return { kind: "drop" };
}

function answered(pair: TracePair, resp: TraceRecord): TracePair {
  const latency = (resp.ts - pair.req.ts) * 1000;
  let status: PairStatus;
  if ((typeof resp.error_json === "string" && resp.error_json !== "") || resultIsError(resp.result_json)) status = "error";
  else if (latency >= SLOW_MS) status = "slow";
  else status = "done";
  return { id: pair.id, req: pair.req, resp, latency_ms: latency, status };
}

/**
 * Incremental pairing: records appended to the list are paired without
 * looking at the earlier ones again; any other change pairs from scratch.
 */
export class Pairer {
  private records: readonly TraceRecord[] = [];
  private pairs: TracePair[] = [];
  private index = new Map<string, number>();
  private out: TracePair[] = [];
  private errors = 0;
  /** The places of earlier pairs that the update in progress replaced. */
  private replaced: number[] = [];

  update(records: readonly TraceRecord[]): TracePair[] {
    if (records === this.records) return this.out;
    let from = 0;
    if (records.length >= this.records.length && (grewFrom(records, this.records) || this.isPrefix(records))) {
      from = this.records.length;
    } else {
      this.pairs = [];
      this.index = new Map();
      this.errors = 0;
    }
    let changed = from === 0;
    this.replaced = [];
    for (let i = from; i < records.length; i++) {
      if (this.add(records[i])) changed = true;
    }
    this.records = records;
    if (changed) {
      const prev = this.out;
      this.out = this.pairs.slice();
      // Pairs only ever gain a response in place or come in at the end.
      if (from > 0) {
        markGrowth(prev, this.out);
        markReplaced(prev, this.out, this.replaced);
      }
    }
    return this.out;
  }

  /** The pairs of the last update that ended in an error. */
  get errorCount(): number {
    return this.errors;
  }

  /** The pair of the last update with this id. */
  find(id: string): TracePair | undefined {
    const at = this.index.get(id);
    return at === undefined ? undefined : this.out[at];
  }

  private isPrefix(records: readonly TraceRecord[]): boolean {
    const old = this.records;
    for (let i = old.length - 1; i >= 0; i--) if (records[i] !== old[i]) return false;
    return true;
  }

  private add(r: TraceRecord): boolean {
    const role = roleOf(r);
    switch (role.kind) {
      case "drop":
        return false;
      case "notification":
      case "request": {
        if (this.index.has(role.id)) return false;
        this.index.set(role.id, this.pairs.length);
        this.pairs.push({
          id: role.id,
          req: r,
          status: role.kind === "notification" ? "notification" : "in-flight",
        });
        return true;
      }
      case "response": {
        const at = this.index.get(role.id);
        if (at === undefined) return false;
        const pair = this.pairs[at];
        if (pair.status === "notification") return false;
        const next = answered(pair, r);
        this.errors += (next.status === "error" ? 1 : 0) - (pair.status === "error" ? 1 : 0);
        this.pairs[at] = next;
        this.replaced.push(at);
        return true;
      }
    }
  }
}

/** Pairs requests with their responses, in the order of each pair's first record. */
export function pairTraces(records: readonly TraceRecord[]): TracePair[] {
  return new Pairer().update(records);
}

export function isEmptyFilter(f: TraceFilter): boolean {
  return (
    f.session === null &&
    f.transport === null &&
    f.server_name === null &&
    f.client === null &&
    f.method === "" &&
    !f.errorOnly &&
    f.search === ""
  );
}

function lower(v: unknown): string {
  return typeof v === "string" ? v.toLowerCase() : v === null || v === undefined ? "" : String(v).toLowerCase();
}

/** The pairs that match every applied criterion of the filter, in order. */
export function filterPairs(pairs: TracePair[], f: TraceFilter): TracePair[] {
  if (isEmptyFilter(f)) return pairs;
  const method = f.method ? f.method.toLowerCase() : "";
  const search = f.search ? f.search.toLowerCase() : "";
  return pairs.filter((p) => {
    const q = p.req;
    if (f.session !== null && q.session_id !== f.session) return false;
    if (f.transport !== null && q.transport !== f.transport) return false;
    if (f.server_name !== null && (q.server_name ?? "") !== f.server_name) return false;
    if (f.client !== null && (q.client ?? "") !== f.client) return false;
    if (method && !lower(q.method).includes(method)) return false;
    if (f.errorOnly && p.status !== "error") return false;
    if (search) {
      if (
        !lower(q.params_json).includes(search) &&
        !lower(p.resp?.result_json).includes(search) &&
        !lower(p.resp?.error_json).includes(search)
      )
        return false;
    }
    return true;
  });
}

/** A live or stored record as the page can use it. */
export function isTraceRecord(v: unknown): v is TraceRecord {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.session_id === "string" &&
    typeof r.direction === "string" &&
    typeof r.ts === "number" &&
    Number.isFinite(r.ts)
  );
}
