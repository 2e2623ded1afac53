import { describe, expect, it } from "vitest";
import { formatClock, formatLatency, formatRelative } from "./format";

describe("formatLatency", () => {
  it.each([
    [87.4, "87ms"],
    [999.6, "1000ms"],
    [1000, "1.00s"],
    [1250, "1.25s"],
    [0, "0ms"],
    [NaN, ""],
  ])("%d → %s", (ms, want) => expect(formatLatency(ms)).toBe(want));
});

describe("formatRelative", () => {
  it.each([
    [0, "+0.0s"],
    [59.94, "+59.9s"],
    [61.6, "+1m01s"],
    [119.7, "+1m59s"],
    [3725, "+1h02m05s"],
    [NaN, ""],
  ])("%d s → %s", (e, want) => expect(formatRelative(1000 + e, 1000)).toBe(want));
});

describe("formatClock", () => {
  const at = (y: number, mo: number, d: number, h: number, mi: number, s: number, ms: number) =>
    new Date(y, mo - 1, d, h, mi, s, ms).getTime() / 1000;

  it("shows the time alone today and the date otherwise; cuts below the millisecond", () => {
    const today = new Date(2024, 4, 6, 12, 0, 0);
    const ts = at(2024, 5, 6, 9, 8, 7, 6) + 0.0009;
    expect(formatClock(ts, today)).toEqual({ full: "2024-05-06 09:08:07.006", short: "09:08:07" });
    expect(formatClock(at(2024, 5, 5, 23, 59, 59, 999), today)).toEqual({
      full: "2024-05-05 23:59:59.999",
      short: "05/05 23:59:59",
    });
  });

  it("keeps exact milliseconds", () => {
    const ts = at(2024, 5, 6, 9, 8, 7, 1);
    expect(formatClock(ts).full.endsWith(".001")).toBe(true);
  });

  it("a missing time gives empty texts", () => {
    expect(formatClock(undefined)).toEqual({ full: "", short: "" });
  });
});
