// The model every view reads: captured records, the pairs built from them,
// and the visible-pair filter. Everything here is pure, but for the running
// pairing, which keeps its pair list in place as records come.
import type { TraceRecord } from "../bridge/feed";
import { ListReader, markChanged, trimmed } from "./growth";
import { parseOr } from "./nesting";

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
  const v = parseOr(resultJson, null);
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
 * Incremental pairing: records added to the list are paired without looking
 * at the earlier ones again, and when the oldest records leave it (a trimmed
 * list, ./growth.ts) the pairs they began leave with them; any other change
 * pairs from scratch. Either way the pairs are those of pairing the list as
 * it stands from its start. The pair list is kept in place while it only
 * gains pairs at the end and answers in place; when pairs leave it is
 * trimmed too, and after a change of any other kind it is a new list.
 */
export class Pairer {
  private reader = new ListReader<TraceRecord>(true);
  private pairs: TracePair[] = [];
  /** Each pair's id and its place, counted from `base`: pairs that leave need not move the others'. */
  private index = new Map<string, number>();
  private base = 0;
  private errors = 0;
  /**
   * Ids of requests left out because an earlier pair had the id: when that
   * pair leaves, pairing from the start would take the later request, so
   * the list is paired from scratch.
   */
  private shadowed = new Set<string>();
  /** The places of earlier pairs that the update in progress replaced, and what was there. */
  private replaced: number[] = [];
  private was: TracePair[] = [];

  update(records: readonly TraceRecord[]): TracePair[] {
    const growth = this.reader.read(records);
    if (!growth) return this.pairs;
    const fresh = growth.fresh || (growth.dropped.length > 0 && !this.drop(growth.dropped));
    let changed = fresh;
    if (fresh) {
      this.pairs = [];
      this.index = new Map();
      this.base = 0;
      this.errors = 0;
      this.shadowed.clear();
    }
    this.replaced = [];
    this.was = [];
    for (let i = fresh ? 0 : growth.from; i < records.length; i++) {
      if (this.add(records[i])) changed = true;
    }
    // Pairs only ever gain a response in place or come in at the end.
    if (changed && !fresh) markChanged(this.pairs, this.replaced, this.was);
    return this.pairs;
  }

  /**
   * The pairs that the oldest records `gone` began leave (a new, trimmed
   * list); false when the rest is to be paired from scratch instead.
   */
  private drop(gone: readonly TraceRecord[]): boolean {
    // The pairs are in the order of the records that began them.
    let k = 0;
    for (const r of gone) if (k < this.pairs.length && this.pairs[k].req === r) k++;
    if (k === 0) return true;
    let errors = this.errors;
    for (let j = 0; j < k; j++) {
      const p = this.pairs[j];
      if (this.shadowed.has(p.id)) return false;
      if (p.status === "error") errors--;
    }
    for (let j = 0; j < k; j++) this.index.delete(this.pairs[j].id);
    this.errors = errors;
    this.base += k;
    this.pairs = trimmed(this.pairs, k);
    return true;
  }

  /** The pairs of the last update that ended in an error. */
  get errorCount(): number {
    return this.errors;
  }

  /** The place of the pair with this id in the last update's list, or -1. */
  indexOf(id: string): number {
    const at = this.index.get(id);
    return at === undefined ? -1 : at - this.base;
  }

  /** The pair of the last update with this id. */
  find(id: string): TracePair | undefined {
    const at = this.index.get(id);
    return at === undefined ? undefined : this.pairs[at - this.base];
  }

  private add(r: TraceRecord): boolean {
    const role = roleOf(r);
    switch (role.kind) {
      case "drop":
        return false;
      case "notification":
      case "request": {
        if (this.index.has(role.id)) {
          this.shadowed.add(role.id);
          return false;
        }
        this.index.set(role.id, this.base + this.pairs.length);
        this.pairs.push({
          id: role.id,
          req: r,
          status: role.kind === "notification" ? "notification" : "in-flight",
        });
        return true;
      }
      case "response": {
        const placed = this.index.get(role.id);
        if (placed === undefined) return false;
        const at = placed - this.base;
        const pair = this.pairs[at];
        if (pair.status === "notification") return false;
        const next = answered(pair, r);
        this.errors += (next.status === "error" ? 1 : 0) - (pair.status === "error" ? 1 : 0);
        this.pairs[at] = next;
        this.replaced.push(at);
        this.was.push(pair);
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

/** Whether a pair matches every applied criterion of the filter. */
export function pairMatcher(f: TraceFilter): (p: TracePair) => boolean {
  const method = f.method ? f.method.toLowerCase() : "";
  const search = f.search ? f.search.toLowerCase() : "";
  return (p) => {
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
  };
}

/** The pairs that match every applied criterion of the filter, in order. */
export function filterPairs(pairs: TracePair[], f: TraceFilter): TracePair[] {
  if (isEmptyFilter(f)) return pairs;
  return pairs.filter(pairMatcher(f));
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
