import type { TraceRecord } from "../../model/trace";

const METHODS = ["tools/call", "tools/list", "resources/read", "prompts/get", "ping"];
const LATENCIES_MS = [50, 120, 350, 800, 0, 80, 600, 2000];
const POST_TIMEOUT_MS = 5000;

const randomDigits = (n: number) => Math.random().toString(36).slice(2, 2 + n);

/** The 16 demo records: eight request/response pairs over two sessions. */
export function demoRecords(now = Date.now() / 1000): TraceRecord[] {
  const ids = ["test-" + randomDigits(4), "test-" + randomDigits(4)];
  const b = Math.round(now * 1000) / 1000 - 14;
  const out: TraceRecord[] = [];
  for (let i = 0; i < 8; i++) {
    const method = METHODS[i % 5];
    const session_id = ids[i % 2];
    const msg_id = randomDigits(8);
    const ts = b + 1.5 * i;
    const isErr = i === 4;
    out.push({
      session_id,
      ts,
      direction: "client->server",
      transport: "stdio",
      method,
      msg_id,
      params_json: JSON.stringify({ name: "tool_" + i, arguments: {} }),
      result_json: null,
      error_json: null,
    });
    out.push({
      session_id,
      ts: ts + LATENCIES_MS[i] / 1000,
      direction: "server->client",
      transport: "stdio",
      method,
      msg_id,
      params_json: null,
      result_json: isErr ? null : JSON.stringify({ content: [{ type: "text", text: "ok_" + i }] }),
      error_json: isErr ? JSON.stringify({ code: -32603, message: "Internal error" }) : null,
    });
  }
  return out;
}

/** Posts the demo records to the sidecar one by one; rejects on a network error or time-out. */
export async function injectDemoTraces(port: number): Promise<string> {
  const target = "http://127.0.0.1:" + port + "/inject";
  let n = 0;
  for (const record of demoRecords()) {
    const res = await fetch(target, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ data: record }),
      signal: AbortSignal.timeout(POST_TIMEOUT_MS),
    });
    if (res.ok) n++;
  }
  return n + "/16 injected";
}
