// The page's share of a long capture: the live list keeps the newest records
// within a count and a size, and the oldest leave it (they stay in the trace
// store, which the comparison, the conformance check and a session's results
// read). Records leave in steps, down to a tenth under either bound, so that
// the list is cut (a new array, ./growth.ts's `trimmed`) once every two
// thousand or so records rather than on every batch; what is built from it
// lets the records that left go, and keeps the rest as it was.
import type { TraceRecord } from "./trace";

export interface PageBound {
  /** The most live records the page keeps. */
  records: number;
  /** The most their weight (`recordWeight`) comes to. */
  bytes: number;
}

// A small record costs the window's web process about 4 KB all told (a page
// that kept 45,000–50,000 of them held 200–250 MB over its idle). With 20,000
// kept, a capture of a million small records at 2,000 a second held the
// window's web and network processes within about 1.5 times their idle.
export const PAGE_BOUND: Readonly<PageBound> = Object.freeze({ records: 20_000, bytes: 64 << 20 });

/** What a record holds beyond its message texts: its other fields, and the pair and lists it sits in. */
const RECORD_OVERHEAD = 512;

const textLength = (v: unknown) => (typeof v === "string" ? v.length : 0);

/** About what a record costs the page to keep, in bytes. */
export function recordWeight(r: TraceRecord): number {
  return RECORD_OVERHEAD + textLength(r.params_json) + textLength(r.result_json) + textLength(r.error_json);
}

/** The weight of a list, kept as it grows at the end; any other list is weighed afresh. */
export class ListWeight {
  private list: readonly TraceRecord[] | null = null;
  private length = 0;
  private total = 0;

  of(list: readonly TraceRecord[]): number {
    if (list !== this.list || list.length < this.length) {
      this.list = list;
      this.length = 0;
      this.total = 0;
    }
    for (let i = this.length; i < list.length; i++) this.total += recordWeight(list[i]);
    this.length = list.length;
    return this.total;
  }
}

/**
 * How many of the oldest records leave a list of `weight` so that the rest is
 * within the bound: none while it is, else down to a tenth under both. The
 * newest record always stays.
 */
export function recordsToDrop(list: readonly TraceRecord[], weight: number, bound: PageBound): number {
  if (list.length <= bound.records && weight <= bound.bytes) return 0;
  const records = Math.floor(bound.records * 0.9);
  const bytes = bound.bytes * 0.9;
  let n = 0;
  let w = weight;
  while (n < list.length - 1 && (list.length - n > records || w > bytes)) w -= recordWeight(list[n++]);
  return n;
}
