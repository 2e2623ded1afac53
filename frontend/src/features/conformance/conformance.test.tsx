import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../bridge/fake";
import { labelMap } from "../../model/labels";
import { ConformanceModal } from "./ConformanceModal";
import { readReport } from "./report";

let bridge: FakeBridge;
beforeEach(() => (bridge = installFakeBridge({ list_db_sessions: () => ({ sessions: [{ session_id: "sess-aaaaaaaa" }, { session_id: "sess-bbbbbbbb" }] }) })));
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

const finding = (over: Record<string, unknown> = {}) => ({ severity: "error", code: "E1", message: "bad", session_id: null, trace_id: null, ...over });
const body = () => screen.getByTestId("conformance-body").textContent;

async function open(reply: unknown) {
  bridge.handle("check_conformance", () => reply);
  render(<ConformanceModal labels={labelMap([["sess-bbbbbbbb", "second run"]])} onClose={() => {}} />);
  await act(async () => {});
}

describe("ConformanceModal", () => {
  it.each([
    ["one error", { passed: false, error_count: 1, warning_count: 0, findings: [finding()], skipped: 0 }, ["1 error", "0 warnings", "1 finding"]],
    ["two errors", { passed: false, error_count: 2, warning_count: 2, findings: [finding(), finding()], skipped: 0 }, ["2 errors", "2 warnings", "2 findings"]],
    ["a pass with one warning", { passed: true, error_count: 0, warning_count: 1, findings: [finding({ severity: "warning" })], skipped: 0 }, [" Passed — no errors", "1 warning", "1 finding"]],
    ["missing counts read 0", { passed: true, findings: [] }, [" Passed — no errors", "0 warnings", "0 findings"]],
  ])("%s", async (_, reply, summary) => {
    await open(reply);
    expect([...screen.getByTestId("conformance-summary").children].map((c) => c.textContent)).toEqual(summary);
  });

  it("opens over all sessions, and shows the skipped note and a clean report", async () => {
    await open({ passed: true, error_count: 0, warning_count: 0, findings: [], skipped: 1 });
    expect(bridge.calls.find((c) => c.cmd === "check_conformance")?.args).toEqual({ sessionId: "" });
    expect(screen.getByTestId("conformance-skipped").textContent).toBe(
      "1 injected/imported message not checked — only real proxied captures carry the raw JSON-RPC envelope conformance inspects.",
    );
    expect(body()).toContain(" Clean — every captured message conforms to JSON-RPC 2.0 / MCP.");
    expect([...(screen.getByLabelText("Session") as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(["All sessions", "sess-aaa", "second run"]);
  });

  it("names a finding's session by its label and its trace by number", async () => {
    await open({ passed: false, error_count: 1, warning_count: 1, skipped: 0,
      findings: [finding({ trace_id: 42 }), finding({ severity: "warning", session_id: "sess-bbbbbbbb", trace_id: 7 }), finding({ session_id: "sess-aaaaaaaa" })] });
    expect(screen.getAllByTestId("finding-where").map((w) => w.textContent)).toEqual([" · trace #42", "session second run · trace #7", "session sess-aaa"]);
    expect([...document.querySelectorAll("[data-severity]")].map((b) => b.getAttribute("data-severity"))).toEqual(["error", "warning", "error"]);
  });

  it.each([
    ["an error object instead of a report", { error: "no database" }],
    ["passed that is not a boolean", { passed: "yes", findings: [] }],
    ["findings that are not a list", { passed: true, findings: {} }],
  ])("%s counts as no report", async (_, reply) => {
    expect(readReport(reply)).toBeNull();
    await open(reply);
    expect(body()).toBe("Conformance check unavailable (no trace database).");
  });

  it("a failed check shows the command's error beneath the sentence", async () => {
    bridge.handle("check_conformance", () => {
      throw "sidecar unreachable";
    });
    render(<ConformanceModal labels={labelMap()} onClose={() => {}} />);
    await act(async () => {});
    expect(body()).toBe("Conformance check unavailable (no trace database).sidecar unreachable");
  });

  it("switching while a check runs shows only the new selection's report", async () => {
    const answers: ((v: unknown) => void)[] = [];
    bridge.handle("check_conformance", () => new Promise((r) => answers.push(r)));
    render(<ConformanceModal labels={labelMap()} onClose={() => {}} />);
    await act(async () => {});
    expect(body()).toBe(" Checking…");
    fireEvent.change(screen.getByLabelText("Session"), { target: { value: "sess-aaaaaaaa" } });
    await act(async () => answers[1]({ passed: true, findings: [], error_count: 0, warning_count: 0, skipped: 0 }));
    await act(async () => answers[0]({ passed: false, findings: [finding()], error_count: 1, warning_count: 0, skipped: 0 }));
    expect(body()).toContain(" Passed — no errors");
    expect(bridge.calls.filter((c) => c.cmd === "check_conformance").map((c) => c.args)).toEqual([{ sessionId: "" }, { sessionId: "sess-aaaaaaaa" }]);
  });
});
