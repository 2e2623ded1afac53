// Replays of a pair's request through the sidecar (their fields are the
// store's replays slice, ../../store/slices/replays.ts): the button spins
// while one runs; its result comes back through the live feed.
import { errorText, invoke } from "../../bridge";
import type { TracePair } from "../../model/trace";
import { change } from "../../store/state";
import { toast } from "../../ui/toast";

/**
 * The error of a replay_trace reply that reports one ({"ok":false,…} or an
 * "error" member): the back end passes the sidecar's refusals through as values.
 */
export function replayFailure(reply: unknown): string | null {
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) return null;
  const r = reply as { ok?: unknown; error?: unknown };
  const hasError = Object.hasOwn(r, "error") && r.error !== null && r.error !== undefined;
  if (r.ok !== false && !hasError) return null;
  return hasError ? errorText(r.error) : "the sidecar refused the replay";
}

export async function replayPair(p: TracePair): Promise<void> {
  const reqId = p.req.req_id;
  if (reqId === null || reqId === undefined) return;
  change((s) => ({ replaying: new Set(s.replaying).add(reqId) }));
  try {
    const reply = await invoke("replay_trace", { traceId: reqId });
    const failure = replayFailure(reply);
    if (failure !== null) toast("Replay failed: " + failure, "error");
  } catch (e) {
    toast("Replay failed: " + errorText(e), "error");
  } finally {
    change((s) => {
      const n = new Set(s.replaying);
      n.delete(reqId);
      return { replaying: n };
    });
  }
}
