import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/fake";
import { labelMap } from "../../model/labels";
import { pairTraces, type TraceRecord } from "../../model/trace";
import { CompareSessionsModal } from "./CompareSessionsModal";
import { TEXT_SHOWN } from "../detail/json";
import { ENTRIES_SHOWN } from "../detail/LongText";
import { canonicalJson, diffStatus, diffValueText, sameJson } from "./diff";
import { JsonDiff } from "./JsonDiff";
import { PairDiffModal } from "./PairDiffModal";
import { latestResult, preselect, toolsByName, type SessionOption } from "./sessions";

afterEach(cleanup);

/** The lines of a diff as "path status", opening every node first. */
function lines(left: unknown, right: unknown): string[] {
  const { container } = render(<JsonDiff left={left} right={right} />);
  for (let i = 0; i < 20; i++) {
    const closed = [...container.querySelectorAll("[data-path]")].find((d) => /[[{]…[\]}]$/.test(d.textContent ?? ""));
    if (!closed) break;
    fireEvent.click(closed);
  }
  const out = [...container.querySelectorAll("[data-path]")].map((d) => d.getAttribute("data-path") + " " + d.getAttribute("data-status"));
  cleanup();
  return out;
}

describe("the diff", () => {
  it.each([
    ["reordered keys are unchanged", { a: 1, b: [1, { c: 2, d: 3 }] }, { b: [1, { d: 3, c: 2 }], a: 1 }, ["root unchanged", "root.a unchanged", "root.b unchanged", "root.b.0 unchanged", "root.b.1 unchanged", "root.b.1.c unchanged", "root.b.1.d unchanged"]],
    ["[1,2] vs [1,2,3]", [1, 2], [1, 2, 3], ["root changed", "root.0 unchanged", "root.1 unchanged", "root.2 added"]],
    ["[1,2] vs [2,1]", [1, 2], [2, 1], ["root changed", "root.0 changed", "root.1 changed"]],
    ["an object vs null", { a: 1, b: 2 }, null, ["root changed", "root.a removed", "root.b removed"]],
    ["an array vs an object", [1], { a: 1 }, ["root changed"]],
    ["left keys first, then the right's new ones", { b: 1, a: 1 }, { c: 1, a: 2 }, ["root changed", "root.b removed", "root.a changed", "root.c added"]],
  ])("%s", (_, left, right, want) => expect(lines(left, right)).toEqual(want));

  it("shows a changed leaf as left → right, a closed root as {…}, and strings unescaped", () => {
    const { container } = render(<JsonDiff left={{ s: 'a "q"' }} right={{ s: "b" }} />);
    expect(container.querySelector("[data-path=root]")!.textContent).toBe("root:");
    expect(container.querySelector("[data-path='root.s']")!.textContent).toBe('s: "a "q""→"b"');
    fireEvent.click(container.querySelector("[data-path=root]")!);
    expect(container.querySelector("[data-path=root]")!.textContent).toBe("root:{…}");
    cleanup();
    const arr = render(<JsonDiff left={[1]} right={{ a: 1 }} />);
    expect(arr.container.querySelector("[data-path=root]")!.textContent).toBe('root: [1]→{"a":1}');
  });

  it.each([
    [undefined, 1, "added"],
    [1, undefined, "removed"],
    [null, null, "unchanged"],
    [null, 0, "changed"],
  ])("status of %j vs %j is %s", (l, r, s) => expect(diffStatus(l, r)).toBe(s));

  it("canonicalJson sorts keys by code unit; diffValueText writes null and compact containers", () => {
    expect(canonicalJson({ b: 1, B: 2, a: [{ y: 1, x: 2 }] })).toBe('{"B":2,"a":[{"x":2,"y":1}],"b":1}');
    expect([null, "x", [1, { a: 2 }], 1.5, true].map(diffValueText)).toEqual(["null", '"x"', '[1,{"a":2}]', "1.5", "true"]);
  });
});

describe("the diff of large values", () => {
  const bare = (a: Record<string, unknown>) => Object.assign(Object.create(null), a);
  it.each([
    ["reordered keys", { a: 1, b: { c: [1, 2], d: "x" } }, { b: { d: "x", c: [1, 2] }, a: 1 }],
    ["an extra key", { a: 1 }, { a: 1, b: 2 }],
    ["a key of another name", { a: 1 }, { b: 1 }],
    ["arrays in another order", [1, 2], [2, 1]],
    ["a longer array", [1, 2], [1, 2, 3]],
    ["an array against an object", [], {}],
    ["a number against its text", 1, "1"],
    ["null against an empty object", null, {}],
    ["an object of no prototype against a plain one", bare({ a: [1] }), { a: [1] }],
    ["equal long strings of different objects", { t: "ab".repeat(500_000) }, JSON.parse(JSON.stringify({ t: "ab".repeat(500_000) }))],
    ["long strings that differ at the end", { t: "ab".repeat(500_000) + "a" }, { t: "ab".repeat(500_000) + "b" }],
  ])("sameJson agrees with canonicalJson: %s", (_, a, b) => {
    expect(sameJson(a, b)).toBe(canonicalJson(a) === canonicalJson(b));
    expect(sameJson(b, a)).toBe(sameJson(a, b));
  });

  it("draws a changed string of megabytes cut on both sides, with what is left of each", () => {
    const { container } = render(<JsonDiff left={{ t: "a".repeat(3 << 20) }} right={{ t: "é".repeat(3 << 20) }} />);
    const leaf = container.querySelector("[data-path='root.t']")!;
    expect(leaf.getAttribute("data-status")).toBe("changed");
    expect(leaf.textContent!.length).toBeLessThan(2 * TEXT_SHOWN + 500);
    expect([...leaf.querySelectorAll("[data-testid=more-rest]")].map((m) => m.textContent)).toEqual(["… ~3.0 MB more", "… ~6.0 MB more"]);
    expect(leaf.querySelector(".text-ok")!.textContent).toMatch(new RegExp(`^"é{${TEXT_SHOWN}}…`));
  });

  it("lists the first children of a long array and more on request", () => {
    // Long enough to be cut, short enough for jsdom to draw whole on a busy machine.
    const left = Array.from({ length: 1500 }, (_, i) => i);
    const { container } = render(<JsonDiff left={left} right={[...left, 1]} />);
    const rows = () => container.querySelectorAll("[data-path^='root.']").length;
    expect(rows()).toBe(ENTRIES_SHOWN);
    expect(screen.getByTestId("more-rest").textContent).toBe("… 1,401 entries more");
    fireEvent.click(screen.getByRole("button", { name: "Show all 1,501" }));
    expect(rows()).toBe(1501);
    expect(container.querySelector("[data-path='root.1500']")!.getAttribute("data-status")).toBe("added");
  });
});

const rec = (sid: string, id: string, ts: number, method: string, result?: unknown): TraceRecord[] => {
  const q: TraceRecord = { session_id: sid, ts, direction: "client->server", transport: "stdio", method, msg_id: id };
  if (result === undefined) return [q];
  return [q, { session_id: sid, ts: ts + 0.01, direction: "server->client", transport: "stdio", method: null, msg_id: id, result_json: JSON.stringify(result) }];
};

describe("latestResult and toolsByName", () => {
  it.each([
    ["the later of two wins", [...rec("s", "1", 10, "tools/list", { tools: [1] }), ...rec("s", "2", 20, "tools/list", { tools: [2] })], { tools: [2] }],
    ["the later in the list wins on equal times", [...rec("s", "1", 10, "tools/list", { n: 1 }), ...rec("s", "2", 10, "tools/list", { n: 2 })], { n: 2 }],
    ["an array result counts as none", rec("s", "1", 10, "tools/list", [1]), null],
    ["an unanswered request counts as none", rec("s", "1", 10, "tools/list"), null],
    ["another session's result counts as none", rec("t", "1", 10, "tools/list", { n: 1 }), null],
  ])("%s", (_, records, want) => expect(latestResult(pairTraces(records), "s", "tools/list")).toEqual(want));

  it("keys tools by name, later ones winning, __proto__ an ordinary name", () => {
    const m = toolsByName({ tools: [{ name: "a", v: 1 }, { name: "__proto__" }, 5, { name: 3 }, { name: "a", v: 2 }] });
    expect([...m!]).toEqual([["a", { name: "a", v: 2 }], ["__proto__", { name: "__proto__" }]]);
    expect(toolsByName({ tools: "x" })).toBeNull();
    expect(toolsByName(null)).toBeNull();
  });
});

describe("preselect", () => {
  const o = (id: string, comparable: boolean): SessionOption => ({ id, label: id, comparable, stored: true });
  it.each([
    ["the first two comparable", [o("a", false), o("b", true), o("c", false), o("d", true)], { left: "b", right: "d" }],
    ["one comparable and the second option", [o("a", false), o("b", true), o("c", false)], { left: "b", right: "b" }],
    ["none comparable", [o("a", false), o("b", false)], { left: "a", right: "b" }],
    ["a single option on both sides", [o("a", false)], { left: "a", right: "a" }],
    ["no options", [], { left: "", right: "" }],
  ])("%s", (_, options, want) => expect(preselect(options)).toEqual(want));
});

describe("PairDiffModal", () => {
  it("opens with the pair on both sides and lets Right pick another, same method first", () => {
    const pairs = pairTraces([
      ...rec("s", "1", 10, "tools/list", { tools: [{ name: "a" }] }),
      ...rec("s", "2", 11, "ping", {}),
      ...rec("s", "3", 12, "tools/list", { tools: [{ name: "a" }, { name: "b" }] }),
    ]);
    const { container } = render(<PairDiffModal leftPair={pairs[0]} rightPair={pairs[0]} pairs={pairs} onClose={() => {}} />);
    const select = screen.getByLabelText("Right pair") as HTMLSelectElement;
    expect([...select.options].map((x) => x.value)).toEqual(["s:3", "s:1", "s:2"]);
    expect(container.querySelector("[data-diff=result] [data-path=root]")!.getAttribute("data-status")).toBe("unchanged");
    fireEvent.change(select, { target: { value: "s:3" } });
    expect(container.querySelector("[data-diff=result] [data-path=root]")!.getAttribute("data-status")).toBe("changed");
  });

  it('shows "No JSON data to diff" when neither side has any', () => {
    const [p] = pairTraces(rec("s", "1", 10, "ping"));
    render(<PairDiffModal leftPair={p} rightPair={p} onClose={() => {}} />);
    expect(screen.getByText("No JSON data to diff")).toBeTruthy();
  });
});

describe("CompareSessionsModal", () => {
  let bridge: FakeBridge;
  beforeEach(() => (bridge = installFakeBridge()));
  afterEach(() => bridge.uninstall());

  it("offers the page's sessions when list_db_sessions fails, and notes a one-sided capture", async () => {
    bridge.handle("list_db_sessions", () => {
      throw "sidecar unreachable";
    });
    const pairs = pairTraces([...rec("pageA", "1", 1, "tools/list", { tools: [{ name: "t" }] }), ...rec("pageB", "2", 2, "ping", {})]);
    render(<CompareSessionsModal pairs={pairs} labels={labelMap([["pageB", "bee"]])} onClose={() => {}} />);
    expect(screen.getByText("Loading sessions…")).toBeTruthy();
    await act(async () => {});
    const left = screen.getByLabelText("Left session") as HTMLSelectElement;
    expect([...left.options].map((x) => x.textContent)).toEqual(["pageA", "bee · no schema"]);
    expect([left.value, (screen.getByLabelText("Right session") as HTMLSelectElement).value]).toEqual(["pageA", "pageB"]);
    expect(document.body.textContent).toContain("Right session has no tools/list capture — entries below show as removed, not an actual change.");
    expect(document.body.textContent).toContain("No initialize captured in either session.");
  });

  it("drops a session_results reply for a side whose selection has changed", async () => {
    const answers: Record<string, (v: unknown) => void> = {};
    bridge.handle("list_db_sessions", () => ({ sessions: ["a", "b", "c"].map((id) => ({ session_id: id, has_tools: true, has_caps: false })) }));
    bridge.handle("session_results", (args) => new Promise((r) => (answers[String(args.sessionId)] = r)));
    render(<CompareSessionsModal pairs={[]} labels={labelMap()} onClose={() => {}} />);
    await act(async () => {});
    fireEvent.change(screen.getByLabelText("Right session"), { target: { value: "c" } });
    const tools = (name: string) => ({ tools: { tools: [{ name }] }, capabilities: null });
    await act(async () => {
      answers.c(tools("from-c"));
      answers.a(tools("from-a"));
    });
    await act(async () => answers.b(tools("late-b")));
    expect(document.body.textContent).toContain("from-c");
    expect(document.body.textContent).not.toContain("late-b");
    expect(bridge.calls.filter((c) => c.cmd === "session_results").map((c) => c.args.sessionId)).toEqual(["a", "b", "c"]);
  });

  it("needs two sessions", async () => {
    bridge.handle("list_db_sessions", () => ({ sessions: [{ session_id: "only", has_tools: true, has_caps: true }] }));
    render(<CompareSessionsModal pairs={[]} labels={labelMap()} onClose={() => {}} />);
    await act(async () => {});
    expect(screen.getByText("Need at least two captured sessions to compare.")).toBeTruthy();
  });
});
