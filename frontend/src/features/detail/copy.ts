// What the detail panel's two copy buttons write.
import type { TracePair } from "../../model/trace";
import { parseJsonField } from "./json";

/** The request as a JSON-RPC message. */
export function jsonRpcRequest(pair: TracePair): Record<string, unknown> {
  const q = pair.req;
  const out: Record<string, unknown> = { jsonrpc: "2.0", method: q.method ?? "" };
  const params = parseJsonField(q.params_json);
  if (params !== null) out.params = params;
  out.id = q.msg_id ?? q.req_id ?? null;
  return out;
}

/** The whole pair; a missing latency or response is left out. */
export function pairCopy(pair: TracePair): Record<string, unknown> {
  const out: Record<string, unknown> = { id: pair.id, status: pair.status };
  if (pair.latency_ms !== undefined) out.latency_ms = pair.latency_ms;
  out.req = pair.req;
  if (pair.resp) out.resp = pair.resp;
  return out;
}

/** The error shown for a pair: the response's, else the request's. */
export function pairErrorJson(pair: TracePair): string | null | undefined {
  return pair.resp?.error_json || pair.req.error_json;
}
