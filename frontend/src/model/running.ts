// Figures the frame shows on every update, kept as running totals over lists
// that grow at the end (./growth.ts): each update looks at what changed only,
// and anything else (a removed session, a new import) starts over.
import { grow, ListReader } from "./growth";
import type { TraceRecord } from "./trace";

/** Records per session, in the order the sessions first appeared. */
export class SessionCounts {
  private reader = new ListReader<TraceRecord>(true);
  private counts = new Map<string, number>();

  update(records: readonly TraceRecord[]): ReadonlyMap<string, number> {
    const growth = this.reader.read(records);
    if (!growth) return this.counts;
    const counts = growth.fresh ? new Map<string, number>() : new Map(this.counts);
    // A session whose records all left is no longer listed.
    for (const r of growth.dropped) {
      const n = (counts.get(r.session_id) ?? 0) - 1;
      if (n > 0) counts.set(r.session_id, n);
      else counts.delete(r.session_id);
    }
    for (let i = growth.from; i < records.length; i++) {
      const sid = records[i].session_id;
      counts.set(sid, (counts.get(sid) ?? 0) + 1);
    }
    this.counts = counts;
    return counts;
  }
}

/**
 * The imported records followed by the live ones, extended in place as the
 * live list grows; with nothing imported, the live list itself.
 */
export class JoinedRecords {
  /** The imported records `joined` was made with; null while nothing is imported. */
  private imported: readonly TraceRecord[] | null = null;
  private joined: TraceRecord[] = [];
  private live = new ListReader<TraceRecord>();

  update(imported: readonly TraceRecord[], live: readonly TraceRecord[]): readonly TraceRecord[] {
    const growth = this.live.read(live);
    if (imported.length === 0) {
      this.imported = null;
      return live;
    }
    if (imported !== this.imported || growth?.fresh) {
      this.imported = imported;
      this.joined = imported.concat(live);
    } else if (growth) {
      grow(this.joined, live.slice(growth.from));
    }
    return this.joined;
  }
}

/** The earliest request time among pairs, for relative times. */
export class EarliestRequest {
  private reader = new ListReader<{ req: TraceRecord }>();
  private min = Infinity;

  update(pairs: readonly { req: TraceRecord }[]): number {
    const growth = this.reader.read(pairs);
    if (growth) {
      // A replaced pair keeps its request, unless it was the earliest one.
      let fresh = growth.fresh;
      for (const [at, was] of growth.replaced) if (was.req.ts === this.min && pairs[at].req.ts !== was.req.ts) fresh = true;
      let min = fresh ? Infinity : this.min;
      for (let i = fresh ? 0 : growth.from; i < pairs.length; i++) min = earlier(min, pairs[i].req.ts);
      if (!fresh) for (const at of growth.replaced.keys()) min = earlier(min, pairs[at].req.ts);
      this.min = min;
    }
    return this.min === Infinity ? 0 : this.min;
  }
}

function earlier(min: number, ts: unknown): number {
  return typeof ts === "number" && ts < min ? ts : min;
}
