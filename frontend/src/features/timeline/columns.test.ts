import { describe, expect, it } from "vitest";
import { ALL_COLUMNS, columnsFor, columnsKey } from "./columns";

describe("columnsFor", () => {
  // The full set needs 3 + 144 + 56 + 48 + 128 + 96 + 56 = 531 px.
  it.each([
    [0, "via,session,server,time"],
    [900, "via,session,server,time"],
    [531, "via,session,server,time"],
    [530, "session,server,time"],
    [483, "session,server,time"],
    // 1200 px with the detail panel at 520 px, less the sidebar, the handle and a scroll bar
    [437, "server,time"],
    [427, "server,time"],
    [426, "time"],
    [299, "time"],
    [298, ""],
    [40, ""],
  ])("%i px: %s", (width, want) => expect(columnsKey(columnsFor(width))).toBe(want));

  it("drops a column only after the ones before it in the order", () => {
    let last = columnsFor(2000);
    expect(last).toEqual(ALL_COLUMNS);
    for (let w = 2000; w > 0; w--) {
      const c = columnsFor(w);
      for (const k of Object.keys(c) as (keyof typeof c)[]) if (!last[k]) expect(c[k]).toBe(false);
      last = c;
    }
  });
});
