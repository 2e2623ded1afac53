import { describe, expect, it } from "vitest";
import { MAX_SCROLL_HEIGHT, offsetAt, rowsInView, scrollHeightOf, scrollTopFor } from "./VirtualList";

// A long text's box: rows of 18 px, 26 of them in view, 4 more drawn beyond each edge.
const ROW = 18;
const VIEW = 26 * ROW;
const OVERSCAN = 4;
// Past this many rows the scroll range is spread over the list's.
const SPREAD = Math.ceil(MAX_SCROLL_HEIGHT / ROW) + 1000;
const span = (count: number) => ({ count, rowHeight: ROW, view: VIEW });

describe("the rows a virtual list draws", () => {
  it.each([
    ["a list shorter than the box: all its rows", 10, 0, { first: 0, last: 10, top: 0, height: 10 * ROW }],
    ["scrolled to row 1,000: four rows above and below the box", 100_000, 1000 * ROW, { first: 996, last: 1031, top: 996 * ROW, height: 100_000 * ROW }],
    ["half a row in: the same rows", 100_000, 1000 * ROW + 9, { first: 996, last: 1031, top: 996 * ROW, height: 100_000 * ROW }],
    ["scrolled past the end: the last rows", 100_000, 1e9, { first: 100_000 - 26 - 4, last: 100_000, top: (100_000 - 30) * ROW, height: 100_000 * ROW }],
    ["too tall a list, at its top", SPREAD, 0, { first: 0, last: 31, top: 0, height: MAX_SCROLL_HEIGHT }],
    // At the end of the range the last row stands at the content's bottom.
    ["too tall a list, at its end", SPREAD, MAX_SCROLL_HEIGHT - VIEW, { first: SPREAD - 30, last: SPREAD, top: MAX_SCROLL_HEIGHT - 30 * ROW, height: MAX_SCROLL_HEIGHT }],
  ])("%s", (_, count, scrollTop, want) => expect(rowsInView(span(count), scrollTop, OVERSCAN)).toEqual(want));

  it("reaches every row of a list three times too tall, scrolled a few pixels at a time", () => {
    const count = SPREAD * 3;
    const range = MAX_SCROLL_HEIGHT - VIEW;
    let seen = 0;
    for (let top = 0; top <= range; top += 64) {
      const v = rowsInView(span(count), top, OVERSCAN);
      // 64 pixels move the list on by about 192, fewer than the rows drawn: none is skipped.
      expect(v.first).toBeLessThanOrEqual(seen);
      seen = v.last;
    }
    expect(rowsInView(span(count), range, OVERSCAN).last).toBe(count);
  });
});

// What the timeline's scrolling takes from the list: a row's offset turned
// into a scroll offset that shows it, and back.
describe("offsets in a virtual list", () => {
  it.each([
    ["a list that fits: offsets are the box's own", 100_000, 1000 * ROW],
    ["a list spread three times over: a row in its middle", SPREAD * 3, 1_000_000 * ROW],
    ["… and its last row against the bottom edge", SPREAD * 3, SPREAD * 3 * ROW - VIEW],
  ])("%s", (_, count, offset) => {
    const top = scrollTopFor(span(count), offset);
    expect(top).toBeLessThanOrEqual(scrollHeightOf(span(count)) - VIEW);
    expect(offsetAt(span(count), top)).toBeCloseTo(offset, 3);
    const shown = rowsInView(span(count), top, 0);
    const row = Math.floor(offset / ROW);
    expect(shown.first).toBeLessThanOrEqual(row);
    expect(shown.last).toBeGreaterThan(row);
  });

  it("the box's end is the list's end", () => {
    const s = span(SPREAD * 3);
    expect(offsetAt(s, scrollHeightOf(s) - VIEW)).toBe(SPREAD * 3 * ROW - VIEW);
    expect(scrollTopFor(s, SPREAD * 3 * ROW)).toBe(MAX_SCROLL_HEIGHT - VIEW);
  });
});
