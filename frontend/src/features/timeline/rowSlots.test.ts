import { describe, expect, it } from "vitest";
import { RowKeys } from "./rowSlots";

/** Draws rows `first`..`first + count - 1` as the list does: returns their keys, then reports them drawn. */
function draw(keys: RowKeys, first: number, count: number): number[] {
  const out: number[] = [];
  for (let i = first; i < first + count; i++) out.push(keys.key(i));
  keys.renderedRows(count);
  return out;
}

describe("the rows' keys", () => {
  // Each case: the drawings in turn ([first, count]), and how many rows of
  // the last one get a key no row of the one before had (rows made anew).
  it.each([
    { what: "a following list moving by a few rows", draws: [[100, 24], [105, 24]], made: 0 },
    { what: "a following list moving by as many rows as it draws", draws: [[100, 24], [124, 24]], made: 0 },
    { what: "a following list moving by more than it draws", draws: [[100, 24], [1000, 24]], made: 0 },
    { what: "the oldest records leaving (the indices drop)", draws: [[5000, 24], [4020, 24]], made: 0 },
    { what: "the same rows drawn again", draws: [[100, 24], [100, 24]], made: 0 },
    { what: "more rows drawn (the list grew taller)", draws: [[100, 24], [100, 30]], made: 6 },
    { what: "scrolled back by one row", draws: [[100, 32], [99, 32]], made: 1 },
    // Scrolled up, the rows that left at the bottom are within a span of the
    // new first row until they are two (the span less the rows drawn) past it.
    { what: "scrolled back by ten rows", draws: [[100, 32], [90, 32]], made: 2 },
  ])("$what", ({ draws, made }) => {
    const keys = new RowKeys();
    keys.span = 34;
    let before: number[] = [];
    let last: number[] = [];
    for (const [first, count] of draws) {
      before = last;
      last = draw(keys, first, count);
      expect(new Set(last).size).toBe(last.length);
    }
    expect(last.filter((k) => !before.includes(k)).length).toBe(made);
  });

  it("keeps a row's key while the row stays drawn", () => {
    const keys = new RowKeys();
    keys.span = 34;
    const a = draw(keys, 100, 24);
    const b = draw(keys, 110, 24);
    expect(b.slice(0, 14)).toEqual(a.slice(10));
  });

  it("gives every row its own key over a long run of random drawings", () => {
    const keys = new RowKeys();
    keys.span = 40;
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % n);
    for (let round = 0; round < 2000; round++) {
      const count = 1 + rnd(40);
      const got = draw(keys, rnd(500), count);
      expect(new Set(got).size).toBe(count);
    }
  });
});
