import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/fake";
import { pairTraces, type TracePair, type TraceRecord } from "../../model/trace";
import { app, resetApp } from "../../store/state";
import { DetailPanel } from "./DetailPanel";
import { JsonTree } from "./JsonTree";
import { formatJsonSize, highlightMatches, parseJsonField, TEXT_SHOWN, TEXT_STEP, utf8Length } from "./json";
import { ENTRIES_SHOWN, ENTRIES_STEP } from "./LongText";
import { DEFAULT_LINE_CHARS, LINE_HEIGHT, lineRuns, PIECES_ABOVE, TextPieces, textLines } from "./TextPieces";
import { replayFailure, replayPair } from "./replay";
import { jsonRpcRequest, pairCopy } from "./copy";
import { ToastProvider } from "../../ui/Toasts";
import { MAX_SCROLL_HEIGHT, rowsInView } from "../../ui/VirtualList";

afterEach(cleanup);

const req = (extra: Partial<TraceRecord> = {}): TraceRecord => ({
  session_id: "sess-1234567", ts: 1_700_000_000, direction: "client->server", transport: "stdio",
  method: "tools/call", msg_id: "1", params_json: '{"name":"echo"}', ...extra,
});
const resp = (extra: Partial<TraceRecord> = {}): TraceRecord => ({
  session_id: "sess-1234567", ts: 1_700_000_000.1234, direction: "server->client", transport: "stdio",
  method: null, msg_id: "1", result_json: '{"content":[]}', error_json: null, ...extra,
});
const pairOf = (...records: TraceRecord[]): TracePair => pairTraces(records)[0];

describe("formatJsonSize", () => {
  it.each([
    ["1023 bytes", "x".repeat(1021), "1023 B"],
    ["1024 bytes", "x".repeat(1022), "~1.0 KB"],
    ["an empty object", {}, "2 B"],
    ["a two-byte character counts twice", "é", "4 B"],
    ["a megabyte and a half", "x".repeat(1024 * 1024 * 1.5 - 2), "~1.5 MB"],
  ])("%s", (_, value, text) => expect(formatJsonSize(value)).toBe(text));

  it("counts a field that is not JSON as its quoted, escaped text", () => {
    expect(formatJsonSize(parseJsonField('not "json"'))).toBe(JSON.stringify('not "json"').length + " B");
  });
});

describe("parseJsonField", () => {
  it.each([
    [null, null],
    [undefined, null],
    ["", null],
    ["null", null],
    ["{}", {}],
    ['{"a":[1,2]}', { a: [1, 2] }],
    ["not json", "not json"],
    ["42", 42],
  ])("%j → %j", (text, value) => expect(parseJsonField(text)).toEqual(value));
});

describe("highlightMatches", () => {
  it.each([
    ["afoo-FOO", "Foo", [["a", false], ["foo", true], ["-", false], ["FOO", true]]],
    ["aaaa", "aa", [["aa", true], ["aa", true]]],
    ["aaa", "aa", [["aa", true], ["a", false]]],
    ["none here", "x", [["none here", false]]],
  ])("%s searched with %s", (s, term, runs) => {
    expect(highlightMatches(s, term).map((r) => [r.text, r.marked])).toEqual(runs);
  });

  it("marks string values only, never keys", () => {
    const { container } = render(<JsonTree value={{ foo: "afoo-FOO", n: 5 }} depth={0} searchTerm="Foo" />);
    expect([...container.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["foo", "FOO"]);
    expect(container.textContent).toContain('foo: "afoo-FOO"');
  });
});

describe("JsonTree", () => {
  it("opens the root and its children; deeper containers show … until clicked", () => {
    const { container } = render(<JsonTree value={{ a: { b: { c: 1 } } }} depth={0} />);
    expect(container.textContent).toBe("{a: {b: { … },},}");
    const toggles = container.querySelectorAll("button");
    fireEvent.click(toggles[2]);
    expect(container.textContent).toBe("{a: {b: {c: 1,},},}");
  });

  it("indents each block by (depth + 1) × 12 px", () => {
    const { container } = render(<JsonTree value={[[1]]} depth={0} />);
    expect([...container.querySelectorAll("div[style]")].map((d) => (d as HTMLElement).style.paddingLeft)).toEqual(["12px", "24px"]);
  });

  it.each([
    [null, "null"],
    [true, "true"],
    [1.5e-7, "1.5e-7"],
    ['say "hi"', '"say "hi""'],
    [[], "[]"],
    [{}, "{}"],
  ])("%j shows as %s", (value, text) => {
    const { container } = render(<JsonTree value={value} depth={0} />);
    expect(container.textContent).toBe(text);
  });
});

describe("the copies", () => {
  it("a notification without params or req_id copies as jsonrpc, method, id null", () => {
    const p = pairOf(req({ msg_id: null, params_json: null, method: "notifications/initialized" }));
    expect(JSON.stringify(jsonRpcRequest(p))).toBe('{"jsonrpc":"2.0","method":"notifications/initialized","id":null}');
  });

  it("the request's id is msg_id, else req_id; params only when set", () => {
    expect(jsonRpcRequest(pairOf(req({ req_id: 7 })))).toEqual({ jsonrpc: "2.0", method: "tools/call", params: { name: "echo" }, id: "1" });
    expect(Object.keys(pairCopy(pairOf(req())))).toEqual(["id", "status", "req"]);
    expect(Object.keys(pairCopy(pairOf(req(), resp())))).toEqual(["id", "status", "latency_ms", "req", "resp"]);
  });

  it("both buttons write two-space JSON to the clipboard", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    const p = pairOf(req(), resp());
    render(<DetailPanel pair={p} onClose={() => {}} />);
    fireEvent.click(screen.getByTitle("Copy as JSON-RPC request"));
    fireEvent.click(screen.getByTitle("Copy all"));
    expect(writeText.mock.calls.map((c) => (c as unknown[])[0])).toEqual([
      JSON.stringify(jsonRpcRequest(p), null, 2),
      JSON.stringify(pairCopy(p), null, 2),
    ]);
    vi.unstubAllGlobals();
  });
});

const sections = (c: HTMLElement) => [...c.querySelectorAll("[data-section]")].map((s) => s.getAttribute("data-section"));

describe("DetailPanel", () => {
  it("without a pair asks for one", () => {
    render(<DetailPanel pair={null} onClose={() => {}} />);
    expect(screen.getByText("Click a trace to inspect")).toBeTruthy();
  });

  it("shows the header, the grid and the sections of an answered pair", () => {
    const { container } = render(<DetailPanel pair={pairOf(req({ req_id: 3 }), resp())} onClose={() => {}} onCompare={() => {}} onReplay={() => {}} />);
    expect(screen.getByTestId("detail-method").textContent).toBe("tools/call");
    expect(screen.getByTestId("detail-latency").textContent).toBe("123.4ms");
    const titles = [...screen.getByTestId("detail-header").querySelectorAll("button[title], button[data-tip]")].map((b) => b.getAttribute("title") ?? b.getAttribute("data-tip"));
    expect(titles).toEqual([
      "Replay this request against the upstream",
      "Compare (diff view)",
      "Export 2 trace(s) as .mcp-trace",
      "Copy as JSON-RPC request",
      "Copy all",
      "Close",
    ]);
    expect([...screen.getByTestId("detail-grid").children].map((c) => c.children[0].textContent)).toEqual([
      "session", "transport", "direction", "status", "time",
    ]);
    expect(sections(container)).toEqual(["params", "result"]);
  });

  it.each([
    ["a response without error falls back to the request's", [req({ error_json: '{"code":1}' }), resp()], ["params", "result", "error"]],
    ["an unanswered request with its own error", [req({ error_json: '{"code":1}' })], ["params", "error"]],
    ["an isError result is a result, not an error", [req(), resp({ result_json: '{"isError":true}' })], ["params", "result"]],
    ['a field "null" hides its section', [req({ params_json: "null" }), resp()], ["result"]],
  ])("%s", (_, records, want) => {
    const { container } = render(<DetailPanel pair={pairOf(...(records as TraceRecord[]))} onClose={() => {}} />);
    expect(sections(container)).toEqual(want);
  });

  it("offers no replay without req_id, and no compare without a response", () => {
    render(<DetailPanel pair={pairOf(req())} onClose={() => {}} onCompare={() => {}} onReplay={() => {}} />);
    expect(screen.queryByTestId("replay-button")).toBeNull();
    expect(screen.queryByTitle("Compare (diff view)")).toBeNull();
  });

  it.each([
    ["stdio", { transport: "stdio" }, "No Replay: only calls captured by an HTTP intercept can be sent again (this one came over stdio)."],
    ["http without req_id", { transport: "http" }, "No Replay: only calls captured by an HTTP intercept can be sent again (this one has no captured request to send)."],
    ["http with req_id", { transport: "http", req_id: 5 }, null],
  ])("says why a call has no Replay: %s", (_, extra, want) => {
    render(<DetailPanel pair={pairOf(req(extra))} onClose={() => {}} onReplay={() => {}} />);
    expect(screen.queryByTestId("replay-unavailable")?.textContent ?? null).toBe(want);
  });

  it("shows the replay's outcome and its button's states", () => {
    const p = pairOf(req({ req_id: 3 }), resp());
    const result = { trace_id: 3, latency_ms: 45.67, result_json: '{"ok":1}', error_json: null };
    const { container, rerender } = render(<DetailPanel pair={p} onClose={() => {}} onReplay={() => {}} isReplaying />);
    expect(screen.getByTestId("replay-button").textContent).toBe("Running…");
    rerender(<DetailPanel pair={p} onClose={() => {}} onReplay={() => {}} replayResult={result} />);
    expect(screen.getByTestId("replay-button").textContent).toBe("Replayed");
    expect(screen.getByTestId("replay-button").getAttribute("title")).toBe("Re-run replay");
    expect(sections(container)).toEqual(["params", "result", "replay result (45.7ms)"]);
  });

  it("keeps open states by path when another pair is selected", () => {
    const a = pairOf(req({ params_json: '{"x":{"y":{"z":1}}}' }));
    const b = pairOf(req({ msg_id: "2", params_json: '{"x":{"y":{"z":2}},"w":{"v":{"u":3}}}' }));
    const { container, rerender } = render(<DetailPanel pair={a} onClose={() => {}} />);
    const toggle = [...container.querySelectorAll("[data-section=params] button[aria-expanded]")][2];
    fireEvent.click(toggle);
    rerender(<DetailPanel pair={b} onClose={() => {}} />);
    expect(container.querySelector("[data-section=params]")!.textContent).toContain("y: {z: 2,}");
    expect(container.querySelector("[data-section=params]")!.textContent).toContain("v: { … }");
    fireEvent.click(container.querySelector("[data-section=params] > button")!);
    rerender(<DetailPanel pair={a} onClose={() => {}} />);
    expect(sections(container)).toEqual(["params"]);
    expect(container.querySelector("[data-section=params] .rounded")).toBeNull();
  });
});

describe("replay", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    resetApp();
    bridge = installFakeBridge();
  });
  afterEach(() => bridge.uninstall());

  it.each([
    [{ ok: true, trace_id: 4 }, null],
    [{ ok: false, error: "there is no trace 4" }, "there is no trace 4"],
    [{ error: "sidecar error: 500" }, "sidecar error: 500"],
    [{ ok: true, error: null }, null],
    [null, null],
    ["accepted", null],
  ])("reply %j → failure %j", (reply, failure) => expect(replayFailure(reply)).toBe(failure));

  it("a refusal that comes back as a value gives the toast, and the id leaves the running set", async () => {
    let answer!: (v: unknown) => void;
    bridge.handle("replay_trace", () => new Promise((r) => (answer = r)));
    render(<ToastProvider>{null}</ToastProvider>);
    const p = pairOf(req({ req_id: 4 }), resp());
    const done = replayPair(p);
    expect(app.get().replaying.has(4)).toBe(true);
    await act(async () => {
      answer({ ok: false, error: "trace 4 cannot be replayed" });
      await done;
    });
    expect(app.get().replaying.has(4)).toBe(false);
    expect(screen.getByRole("status").textContent).toBe("Replay failed: trace 4 cannot be replayed");
    expect(bridge.calls.find((c) => c.cmd === "replay_trace")?.args).toEqual({ traceId: 4 });
  });
});

describe("a long text's pieces", () => {
  const linesOf = (text: string, width: number) => {
    const l = textLines(text, width);
    return Array.from({ length: l.count }, (_, i) => text.slice(l.starts[i], l.ends[i]));
  };
  it.each([
    ["cut every width characters", "abcdefgh", 3, ["abc", "def", "gh"]],
    ["broken at line feeds, which no line shows", "ab\ncdef\n\ng", 3, ["ab", "cde", "f", "", "g"]],
    ["an empty text is one empty line", "", 3, [""]],
    ["a text ending in a line feed ends in an empty line", "ab\n", 3, ["ab", ""]],
    ["a surrogate pair stays whole", "ab😀cd", 3, ["ab", "😀c", "d"]],
  ])("%s", (_, text, width, lines) => expect(linesOf(text, width)).toEqual(lines));

  it.each([
    ["marks in one line, letter case ignored", "xAbxab", 0, 6, "AB", [["x", false], ["Ab", true], ["x", false], ["ab", true]]],
    ["a match broken over two lines: its head", "xxabyy", 0, 3, "ab", [["xx", false], ["a", true]]],
    ["… and its tail", "xxabyy", 3, 6, "ab", [["b", true], ["yy", false]]],
    ["no term", "abc", 1, 3, "", [["bc", false]]],
  ])("%s", (_, text, start, end, term, runs) => expect(lineRuns(text, start, end, term).map((r) => [r.text, r.marked])).toEqual(runs));
});

describe("a long text's box", () => {
  const MB = 1 << 20;
  const VIEW = 26 * LINE_HEIGHT;
  /** Scrolls the pieces' box to `top`, as a user's scroll does. */
  const scrollTo = (top: number) => {
    const box = screen.getByTestId("pieces-box");
    Object.defineProperty(box, "scrollTop", { value: top, configurable: true });
    fireEvent.scroll(box);
  };
  const drawnLines = () => [...screen.getByTestId("text-pieces").querySelectorAll("[data-line]")].map((l) => [Number(l.getAttribute("data-line")), l.textContent]);

  it.each([
    // 600,000 short lines: past MAX_SCROLL_HEIGHT, the range spread over them.
    ["600,000 lines", Array.from({ length: 600_000 }, (_, i) => "line " + i).join("\n"), 600_000],
    // One word of 16 MiB, cut at the width.
    ["a word of 16 MiB", "0123456789abcdef".repeat(MB), Math.ceil((16 * MB) / DEFAULT_LINE_CHARS)],
  ])("draws a bounded number of lines of %s wherever it is scrolled", (_, text, count) => {
    const l = textLines(text, DEFAULT_LINE_CHARS);
    const lineText = (i: number) => text.slice(l.starts[i], l.ends[i]);
    render(<TextPieces text={text} />);
    expect(screen.getByTestId("text-pieces").getAttribute("data-lines")).toBe(String(count));
    const height = Math.min(count * LINE_HEIGHT, MAX_SCROLL_HEIGHT);
    for (const top of [0, Math.round(height / 3), Math.round(height / 2), height - VIEW]) {
      scrollTo(top);
      const lines = drawnLines();
      const want = rowsInView({ count, rowHeight: LINE_HEIGHT, view: VIEW }, top, 4);
      expect(lines.length).toBeLessThanOrEqual(26 + 2 * 4 + 1);
      expect(lines).toEqual(Array.from({ length: want.last - want.first }, (_, k) => [want.first + k, lineText(want.first + k)]));
      // The drawn block stands where those lines are in the scrolled content.
      const block = screen.getByTestId("text-pieces").querySelector("[data-line]")!.closest('[role="listitem"]')!.parentElement!;
      expect(parseFloat(block.style.top)).toBeCloseTo(want.top, 3);
    }
    expect(drawnLines().at(-1)![0]).toBe(count - 1);
  });

  it("marks the search in the lines drawn where the box is scrolled, each in its own line", () => {
    const text = Array.from({ length: 200_000 }, (_, i) => "line " + i).join("\n");
    render(<TextPieces text={text} searchTerm="LINE 19998" />);
    scrollTo(199_975 * LINE_HEIGHT);
    const lines = [...screen.getByTestId("text-pieces").querySelectorAll("[data-line]")];
    expect(lines.length).toBeGreaterThan(0);
    for (const el of lines) {
      const i = Number(el.getAttribute("data-line"));
      expect([...el.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(("line " + i).startsWith("line 19998") ? ["line 19998"] : []);
    }
    expect(lines.some((el) => el.querySelector("mark"))).toBe(true);
  });
});

describe("long texts and long lists", () => {
  const MB = 1 << 20;
  /** The text inside a drawn string's quotes, and the note on what was left out. */
  const drawn = (c: HTMLElement) => {
    const s = c.querySelector(".text-ok")!;
    const more = s.querySelector("[data-testid=more]");
    const text = (s.textContent ?? "").slice(0, (s.textContent ?? "").length - (more?.textContent?.length ?? 0));
    return { inner: text.replace(/^"/, "").replace(/["…]$/, ""), cut: text.endsWith("…"), rest: more?.querySelector("[data-testid=more-rest]")?.textContent ?? null };
  };

  it.each([
    ["6 MiB of ASCII", "x".repeat(6 * MB), TEXT_SHOWN, "… ~6.0 MB more"],
    ["two-byte characters count their bytes", "é".repeat(3 * MB), TEXT_SHOWN, "… ~6.0 MB more"],
    ["a surrogate pair is never split", "a" + "😀".repeat(TEXT_SHOWN), TEXT_SHOWN - 1, "… ~9.8 KB more"],
    ["exactly the length shown is whole", "y".repeat(TEXT_SHOWN), TEXT_SHOWN, null],
    ["one character more is cut", "y".repeat(TEXT_SHOWN + 1), TEXT_SHOWN, "… 1 B more"],
  ])("%s", (_, text, shownLength, rest) => {
    const { container } = render(<JsonTree value={text} depth={0} />);
    const d = drawn(container);
    expect(d.inner.length).toBe(shownLength);
    expect(text.startsWith(d.inner)).toBe(true);
    expect(d.cut).toBe(rest !== null);
    expect(d.rest).toBe(rest);
  });

  it("shows more in steps, or the whole on request, and starts cut again for another value", () => {
    const text = "0123456789".repeat(600_000);
    const { container, rerender } = render(<JsonTree value={text} depth={0} />);
    expect(screen.getByRole("button", { name: "Show all (~5.7 MB)" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show 50,000 more characters" }));
    expect(drawn(container).inner.length).toBe(TEXT_SHOWN + TEXT_STEP);
    // The whole text is drawn in pieces: lines of a fixed width, those in view only.
    fireEvent.click(screen.getByRole("button", { name: /^Show all/ }));
    const pieces = screen.getByTestId("text-pieces");
    expect(pieces.getAttribute("data-lines")).toBe(String(text.length / DEFAULT_LINE_CHARS));
    const lines = [...pieces.querySelectorAll("[data-line]")];
    expect(lines.length).toBeGreaterThan(0);
    expect(lines.length).toBeLessThan(100);
    expect(lines.map((l) => l.textContent).join("")).toBe(text.slice(0, lines.length * DEFAULT_LINE_CHARS));
    expect(container.querySelector("[data-testid=more]")).toBeNull();
    rerender(<JsonTree value={text + "!"} depth={0} />);
    expect(screen.queryByTestId("text-pieces")).toBeNull();
    expect(drawn(container).inner.length).toBe(TEXT_SHOWN);
    // Back to the first value: it starts cut again too.
    rerender(<JsonTree value={text} depth={0} />);
    expect(screen.queryByTestId("text-pieces")).toBeNull();
    expect(drawn(container).inner.length).toBe(TEXT_SHOWN);
  });

  it("offers the rest in one step when less than a step is left", () => {
    const { container } = render(<JsonTree value={"z".repeat(TEXT_SHOWN + 10)} depth={0} />);
    fireEvent.click(screen.getByRole("button", { name: "Show the rest" }));
    expect(drawn(container).inner.length).toBe(TEXT_SHOWN + 10);
  });

  it("marks the search in the part shown only, and in the lines drawn of a text in pieces", () => {
    const text = "abcdefghij".repeat(600_000);
    const { container } = render(<JsonTree value={text} depth={0} searchTerm="A" />);
    expect(container.querySelectorAll("mark").length).toBe(TEXT_SHOWN / 10);
    fireEvent.click(screen.getByRole("button", { name: /^Show all/ }));
    const lines = container.querySelectorAll("[data-line]").length;
    expect(lines).toBeGreaterThan(0);
    expect([...container.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(Array(lines * (DEFAULT_LINE_CHARS / 10)).fill("a"));
  });

  it("copies the whole of a text drawn in pieces", () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    const text = "0123456789".repeat(600_000) + "end";
    render(<JsonTree value={text} depth={0} />);
    fireEvent.click(screen.getByRole("button", { name: /^Show all/ }));
    fireEvent.click(screen.getByTitle("Copy the whole text"));
    expect(writeText).toHaveBeenCalledWith(text);
    vi.unstubAllGlobals();
  });

  it("draws the steps past PIECES_ABOVE in pieces too, with the controls for the rest", () => {
    const text = "z".repeat(PIECES_ABOVE * 4);
    render(<JsonTree value={text} depth={0} />);
    fireEvent.click(screen.getByRole("button", { name: "Show 50,000 more characters" }));
    expect(screen.queryByTestId("text-pieces")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show 50,000 more characters" }));
    expect(screen.getByTestId("text-pieces").getAttribute("data-lines")).toBe(String(Math.ceil((TEXT_SHOWN + 2 * TEXT_STEP) / DEFAULT_LINE_CHARS)));
    expect(screen.getByTestId("more-rest").textContent).toBe("… ~" + ((PIECES_ABOVE * 4 - TEXT_SHOWN - 2 * TEXT_STEP) / 1024).toFixed(1) + " KB more");
  });

  it.each([
    ["an array", Array.from({ length: 250_000 }, (_, i) => i), "… 249,900 entries more"],
    ["an object", Object.fromEntries(Array.from({ length: 1200 }, (_, i) => ["k" + i, i])), "… 1,100 entries more"],
  ])("draws the first entries of %s and more on request", (_, value, rest) => {
    const { container } = render(<JsonTree value={value} depth={0} />);
    const entries = () => container.querySelectorAll("[style] > div:not(:has([data-testid=more]))").length;
    expect(entries()).toBe(ENTRIES_SHOWN);
    expect(screen.getByTestId("more-rest").textContent).toBe(rest);
    fireEvent.click(screen.getByRole("button", { name: /^Show (1,000 more|the rest)$/ }));
    expect(entries()).toBe(Math.min(ENTRIES_SHOWN + ENTRIES_STEP, Object.keys(value).length));
  });

  it("copies the whole text, and sizes a large section from its field's text", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    const message = "é".repeat(3 * MB);
    const p = pairOf(req({ params_json: JSON.stringify({ name: "echo", arguments: { message } }) }), resp());
    const { container } = render(<DetailPanel pair={p} onClose={() => {}} />);
    const params = container.querySelector("[data-section=params]")!;
    expect(params.textContent!.length).toBeLessThan(TEXT_SHOWN + 500);
    await act(async () => await new Promise((r) => setTimeout(r, 0)));
    expect(params.querySelector("[data-testid=section-size]")!.textContent).toBe("~6.0 MB");
    fireEvent.click(params.querySelector("[title='Copy to clipboard']")!);
    fireEvent.click(screen.getByTitle("Copy as JSON-RPC request"));
    fireEvent.click(screen.getByTitle("Copy all"));
    const copied = writeText.mock.calls.map((c) => (c as unknown[])[0] as string);
    expect(copied.map((t) => JSON.parse(t))).toEqual([{ name: "echo", arguments: { message } }, jsonRpcRequest(p), pairCopy(p)]);
    vi.unstubAllGlobals();
  });

  it("says when a record was cut, and shows its text cut short as text", () => {
    const cutText = '{"name":"echo","arguments":{"message":"' + "x".repeat(2 * MB);
    const p = pairOf(req({ params_json: cutText, truncated_from: 20 * MB }));
    const { container } = render(<DetailPanel pair={p} onClose={() => {}} />);
    expect(screen.getByTestId("detail-cut").textContent).toContain("the message was ~20.0 MB (20,971,520 bytes)");
    expect(container.querySelector("[data-section=params]")!.textContent).toContain('"{"name":"echo","arguments":{"message":"xxx');
    cleanup();
    render(<DetailPanel pair={pairOf(req())} onClose={() => {}} />);
    expect(screen.queryByTestId("detail-cut")).toBeNull();
  });

  it.each([
    ["ASCII", "a".repeat(100)],
    ["two- and three-byte characters", "é€".repeat(50)],
    ["a pair across the measuring pieces' edge", "a".repeat(65535) + "😀" + "é"],
    ["lone surrogates", "a".repeat(70000) + "\ud800" + "b" + "\udc00"],
    ["megabytes of mixed text", "aé😀".repeat(400_000)],
  ])("utf8Length of %s is its encoded length", (_, s) => expect(utf8Length(s)).toBe(new TextEncoder().encode(s).length));
});
