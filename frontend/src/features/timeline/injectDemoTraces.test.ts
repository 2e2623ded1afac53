import { afterEach, describe, expect, it, vi } from "vitest";
import { pairTraces } from "../../model/trace";
import { demoRecords, injectDemoTraces } from "./injectDemoTraces";

afterEach(() => vi.unstubAllGlobals());

describe("demo traffic", () => {
  it("gives 16 records in 8 pairs with the expected statuses and key order", () => {
    const records = demoRecords(1000);
    expect(records).toHaveLength(16);
    expect(Object.keys(records[0])).toEqual([
      "session_id", "ts", "direction", "transport", "method", "msg_id", "params_json", "result_json", "error_json",
    ]);
    expect(Object.keys(records[1])).toEqual(Object.keys(records[0]));
    expect(records[0].session_id).toMatch(/^test-[0-9a-z]{1,4}$/);
    expect(records[9].error_json).toBe('{"code":-32603,"message":"Internal error"}');
    expect(records[0].ts).toBeCloseTo(986, 6);
    expect(pairTraces(records).map((p) => p.status)).toEqual([
      "done", "done", "slow", "slow", "error", "done", "slow", "slow",
    ]);
  });

  it("posts all 16 and counts only 2xx answers", async () => {
    const fetchMock = vi.fn(async (_u: string, _i: RequestInit) => ({ ok: false, status: 403 }));
    vi.stubGlobal("fetch", fetchMock);
    expect(await injectDemoTraces(8765)).toBe("0/16 injected");
    expect(fetchMock).toHaveBeenCalledTimes(16);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("http://127.0.0.1:8765/inject");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json" });
    expect(Object.keys(JSON.parse(init.body as string))).toEqual(["data"]);
  });

  it("a network error ends the run", async () => {
    const fetchMock = vi.fn().mockResolvedValueOnce({ ok: true }).mockRejectedValueOnce(new TypeError("refused"));
    vi.stubGlobal("fetch", fetchMock);
    await expect(injectDemoTraces(1)).rejects.toThrow("refused");
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});
