import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../bridge/fake";
import { displayName, labelMap, nextImportLabel, parseLabels, withLabel, withoutLabel } from "../../model/labels";
import { emptyFilter, pairTraces, type TraceFilter, type TraceRecord } from "../../model/trace";
import { setLabel } from "../../store/actions";
import { app, LABELS_KEY, resetApp } from "../../store/state";
import { callStats } from "../stats/stats";
import { parsePresets, PRESETS_KEY, withPreset } from "./presets";
import { matchingSessions, SidebarView, type SidebarViewProps } from "./Sidebar";

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.restoreAllMocks();
});

const f = (part: Partial<TraceFilter>): TraceFilter => ({ ...emptyFilter, ...part });

describe("filter presets", () => {
  const names = (l: { name: string }[]) => l.map((p) => p.name);
  it("a sixth drops the oldest; a repeated name moves to the end with its new filter", () => {
    let list = ["a", "b", "c", "d", "e"].reduce((l, n) => withPreset(l, n, emptyFilter), [] as ReturnType<typeof withPreset>);
    list = withPreset(list, "f", emptyFilter);
    expect(names(list)).toEqual(["b", "c", "d", "e", "f"]);
    list = withPreset(list, "c", f({ errorOnly: true }));
    expect(names(list)).toEqual(["b", "d", "e", "f", "c"]);
    expect(list[4].filter.errorOnly).toBe(true);
  });

  it.each([
    ["a missing key", null, []],
    ["unparsable text", "{", []],
    ["not a list", '{"name":"x"}', []],
    ["an element that is not an object", '[{"name":"a","filter":{}}, 3]', []],
    ["a name that is not a text", '[{"name":5,"filter":{}}]', []],
    ["a filter that is not an object", '[{"name":"a","filter":[]}]', []],
    ["completed from the empty filter", '[{"name":"a","filter":{"method":"ping","transport":"http"}}]',
      [{ name: "a", filter: f({ method: "ping", transport: "http" }) }]],
    ["a field of the wrong type comes from the empty filter", '[{"name":"a","filter":{"search":5,"errorOnly":true}}]',
      [{ name: "a", filter: f({ errorOnly: true }) }]],
  ])("%s", (_, text, want) => expect(parsePresets(text)).toEqual(want));
});

describe("session labels", () => {
  it.each([
    ["an object of texts", '{"a":"x"}', { a: "x" }],
    ["null", "null", null],
    ["a list", "[]", null],
    ["a text", '"x"', null],
    ["a value that is not a text", '{"a":"x","b":3}', null],
  ])("stored %s", (_, text, want) => {
    const got = parseLabels(JSON.parse(text));
    expect(got === null ? null : { ...got }).toEqual(want);
  });

  it("ids such as __proto__ and constructor are ids like any other", () => {
    let l = labelMap();
    expect(displayName(l, "__proto__")).toBe("__proto_");
    expect(displayName(l, "constructor")).toBe("construc");
    l = withLabel(l, "__proto__", "  mine  ");
    expect(displayName(l, "__proto__")).toBe("mine");
    expect(JSON.parse(JSON.stringify(l))).toEqual(JSON.parse('{"__proto__":"mine"}'));
    expect(withoutLabel(withLabel(l, "b", "   "), "__proto__")).toEqual(labelMap());
  });

  it.each([
    [["import", "import 2"], "import 3"],
    [["import 2"], "import"],
    [[], "import"],
  ])("with %j the next import label is %s", (used, want) => {
    expect(nextImportLabel(labelMap(used.map((u, i) => [String(i), u] as [string, string])))).toBe(want);
  });

  it("are written back after loading, and kept in memory when storage refuses them", () => {
    localStorage.setItem(LABELS_KEY, "[1]");
    resetApp();
    expect(localStorage.getItem(LABELS_KEY)).toBe("{}");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    setLabel("s1", "kept");
    expect(displayName(app.get().labels, "s1")).toBe("kept");
  });

  it("the session search matches ids and labels, letter case ignored", () => {
    expect(matchingSessions(["abc-1", "zzz", "yyy"], labelMap([["zzz", "ABC run"]]), "abc")).toEqual(["abc-1", "zzz"]);
    expect(matchingSessions(["a", "b"], labelMap(), "")).toEqual(["a", "b"]);
  });
});

const rec = (sid: string, id: string, method: string | null, dir = "client->server", err = false): TraceRecord => ({
  session_id: sid, ts: 1_700_000_000 + Number(id) / 10 + (dir === "client->server" ? 0 : 0.01), direction: dir,
  transport: "stdio", method: dir === "client->server" ? method : null, msg_id: id,
  result_json: dir === "client->server" ? null : err ? null : "{}", error_json: err && dir !== "client->server" ? '{"code":1}' : null,
});

function view(over: Partial<SidebarViewProps> = {}) {
  const records = [
    rec("s1", "1", "tools/call"), rec("s1", "1", null, "server->client", true),
    rec("s1", "2", "tools/call"), rec("s1", "2", null, "server->client"),
    rec("s2", "3", "tools/call"), rec("s2", "4", "initialize"), rec("s2", "5", "initialize"), rec("s2", "6", "ping"),
    { ...rec("s2", "7", "notifications/initialized"), msg_id: null },
  ];
  const counts = new Map<string, number>([["s1", 4], ["s2", 5]]);
  const props: SidebarViewProps = {
    sessions: counts, recordCount: records.length, methods: callStats(pairTraces(records)).methods,
    filter: emptyFilter, onFilter: vi.fn(), labels: labelMap(), onLabelChange: vi.fn(), onDeleteSession: vi.fn(), ...over,
  };
  return { props, ...render(<SidebarView {...props} />) };
}

describe("Sidebar", () => {
  beforeEach(() => resetApp());

  it("lists the methods by calls with their errors; a click toggles the method filter", () => {
    const { props, rerender } = view();
    const lines = [...screen.getByTestId("sidebar-methods").querySelectorAll("[data-method]")];
    expect(lines.map((l) => l.textContent)).toEqual(["call31e", "initialize2", "ping1"]);
    fireEvent.click(lines[0]);
    expect(props.onFilter).toHaveBeenLastCalledWith(f({ method: "tools/call" }));
    rerender(<SidebarView {...props} filter={f({ method: "tools/call" })} />);
    const on = screen.getByTestId("sidebar-methods").querySelector("[data-method='tools/call']")!;
    expect(on.getAttribute("title")).toBe("tools/call — click to clear filter");
    fireEvent.click(on);
    expect(props.onFilter).toHaveBeenLastCalledWith(f({ method: "" }));
  });

  it('shows "Clear filters" only while a filter is set', () => {
    const { props, rerender } = view();
    expect(screen.queryByText("Clear filters")).toBeNull();
    fireEvent.click(screen.getByLabelText("Errors only"));
    expect(props.onFilter).toHaveBeenLastCalledWith(f({ errorOnly: true }));
    rerender(<SidebarView {...props} filter={f({ errorOnly: true })} />);
    fireEvent.click(screen.getByRole("button", { name: "Clear filters" }));
    expect(props.onFilter).toHaveBeenLastCalledWith(emptyFilter);
  });

  it("focus-search focuses the content search and selects its text", () => {
    view({ filter: f({ search: "abc" }) });
    act(() => void window.dispatchEvent(new Event("focus-search")));
    const input = screen.getByTestId("content-search") as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 3]);
  });

  it("renames in place: Enter commits, Escape keeps the old label", () => {
    const { props } = view({ labels: labelMap([["s1", "old"]]) });
    fireEvent.doubleClick(screen.getByText("old"));
    const field = screen.getByLabelText("Session name") as HTMLInputElement;
    expect(field.value).toBe("old");
    fireEvent.change(field, { target: { value: "  x  " } });
    fireEvent.keyDown(field, { key: "Escape" });
    expect(props.onLabelChange).not.toHaveBeenCalled();
    fireEvent.doubleClick(screen.getByText("old"));
    fireEvent.change(screen.getByLabelText("Session name"), { target: { value: "  x  " } });
    fireEvent.keyDown(screen.getByLabelText("Session name"), { key: "Enter" });
    expect(props.onLabelChange).toHaveBeenCalledWith("s1", "  x  ");
  });

  it("deletes after Yes; No brings Delete back", () => {
    const { props } = view();
    fireEvent.click(screen.getAllByLabelText("Session actions")[0]);
    fireEvent.click(screen.getByText("Delete"));
    fireEvent.click(screen.getByText("No"));
    fireEvent.click(screen.getByText("Delete"));
    expect(screen.getByText("Delete?")).toBeTruthy();
    fireEvent.click(screen.getByText("Yes"));
    expect(props.onDeleteSession).toHaveBeenCalledWith("s1");
    expect(screen.queryByTestId("session-actions")).toBeNull();
  });

  it.each([
    ["Export .mcp-trace", "saved", () => "/tmp/x.mcp-trace"],
    ["Export OTLP", "saved", () => "/tmp/x.json"],
    ["Export .mcp-trace", "cancelled", () => Promise.reject("cancelled")],
  ])("%s closes the actions once its save ended (%s)", async (label, _, answer) => {
    const bridge = installFakeBridge({ export_trace: answer });
    try {
      view({ sessions: new Map([["s1", 1]]) });
      resetApp();
      fireEvent.click(screen.getAllByLabelText("Session actions")[0]);
      const traces = [rec("s1", "1", "tools/call")];
      // The session's records come from the store when the row is not given them.
      act(() => app.set({ records: traces, recordsStamp: 1 }));
      fireEvent.click(screen.getByText(label));
      await waitFor(() => expect(screen.queryByTestId("session-actions")).toBeNull());
      expect(bridge.calls.some((c) => c.cmd === "export_trace")).toBe(true);
    } finally {
      bridge.uninstall();
    }
  });

  it("says the counts are the page's once records have left it, and only then", () => {
    const { rerender, props } = view();
    expect(screen.queryByTestId("page-counts-note")).toBeNull();
    rerender(<SidebarView {...props} dropped={12_000} />);
    expect(screen.getByTestId("page-counts-note").textContent).toBe("Counts of the records loaded here; 12,000 older ones are only in the store");
  });

  it("saves a preset with Enter, not with a blank name, and applies it", () => {
    const { props } = view({ filter: f({ transport: "http" }) });
    expect(screen.getByText("No saved presets")).toBeTruthy();
    fireEvent.click(screen.getByText("+ Save"));
    const name = screen.getByPlaceholderText("Preset name…");
    expect((screen.getByText("✓") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(name, { key: "Enter" });
    expect(screen.getByPlaceholderText("Preset name…")).toBeTruthy();
    fireEvent.change(name, { target: { value: " web " } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(JSON.parse(localStorage.getItem(PRESETS_KEY)!)).toEqual([{ name: "web", filter: f({ transport: "http" }) }]);
    fireEvent.click(screen.getByRole("button", { name: "web" }));
    expect(props.onFilter).toHaveBeenLastCalledWith(f({ transport: "http" }));
    fireEvent.click(screen.getByLabelText("Remove preset"));
    expect(screen.getByText("No saved presets")).toBeTruthy();
  });
});
