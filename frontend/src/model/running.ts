// Figures the frame shows on every update, kept as running totals over lists
// that grow at the end: each update looks at the new tail only, and anything
// else (a removed session, a new import) starts over.
import { appended, grewFrom } from "./growth";
import type { TraceRecord } from "./trace";

/** Records per session, in the order the sessions first appeared. */
export class SessionCounts {
  private records: readonly TraceRecord[] = [];
  private counts = new Map<string, number>();

  update(records: readonly TraceRecord[]): ReadonlyMap<string, number> {
    if (records === this.records) return this.counts;
    const grew = grewFrom(records, this.records);
    const counts = grew ? new Map(this.counts) : new Map<string, number>();
    for (let i = grew ? this.records.length : 0; i < records.length; i++) {
      const sid = records[i].session_id;
      counts.set(sid, (counts.get(sid) ?? 0) + 1);
    }
    this.records = records;
    this.counts = counts;
    return counts;
  }
}

/** The imported records followed by the live ones, extended as the live list grows. */
export class JoinedRecords {
  private imported: readonly TraceRecord[] = [];
  private live: readonly TraceRecord[] = [];
  private out: readonly TraceRecord[] = [];

  update(imported: readonly TraceRecord[], live: readonly TraceRecord[]): readonly TraceRecord[] {
    if (imported.length === 0) {
      this.out = live;
    } else if (imported === this.imported && live !== this.live && this.out.length > 0 && grewFrom(live, this.live)) {
      this.out = appended(this.out, live.slice(this.live.length));
    } else if (imported !== this.imported || live !== this.live) {
      this.out = appended(imported, live);
    }
    this.imported = imported;
    this.live = live;
    return this.out;
  }
}

/** The earliest request time among pairs, for relative times. */
export class EarliestRequest {
  private pairs: readonly { req: TraceRecord }[] = [];
  private min = Infinity;

  update(pairs: readonly { req: TraceRecord }[]): number {
    if (pairs !== this.pairs) {
      const grew = grewFrom(pairs, this.pairs);
      let min = grew ? this.min : Infinity;
      for (let i = grew ? this.pairs.length : 0; i < pairs.length; i++) {
        const ts = pairs[i].req.ts;
        if (typeof ts === "number" && ts < min) min = ts;
      }
      this.pairs = pairs;
      this.min = min;
    }
    return this.min === Infinity ? 0 : this.min;
  }
}
