import { describe, expect, it } from "vitest";
import { storedSessions } from "./storedSessions";

describe("storedSessions", () => {
  it.each([
    ["no reply", null, []],
    ["a list instead of an object", [{ session_id: "a" }], []],
    ["no sessions member", {}, []],
    ["sessions that are no list", { sessions: { session_id: "a" } }, []],
    [
      "entries without a text id skipped, flags true only when true",
      { sessions: [{ session_id: "a", has_tools: true, has_caps: "yes" }, { session_id: 7 }, null, ["b"], { session_id: "c", has_caps: true }] },
      [
        { session_id: "a", has_tools: true, has_caps: false },
        { session_id: "c", has_tools: false, has_caps: true },
      ],
    ],
  ])("%s", (_name, reply, want) => {
    expect(storedSessions(reply)).toEqual(want);
  });
});
