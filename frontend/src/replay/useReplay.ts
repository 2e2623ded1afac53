import { useCallback, useState } from "react";
import { errorText, invoke } from "../bridge";
import { useToast } from "../ui/toast";

export function useReplay() {
  const { toast } = useToast();
  const [replaying, setReplaying] = useState<Set<unknown>>(() => new Set());
  const replay = useCallback(
    async (reqId: unknown) => {
      setReplaying((s) => new Set(s).add(reqId));
      try {
        await invoke("replay_trace", { traceId: reqId });
      } catch (e) {
        toast("Replay failed: " + errorText(e), "error");
      } finally {
        setReplaying((s) => {
          const n = new Set(s);
          n.delete(reqId);
          return n;
        });
      }
    },
    [toast],
  );
  return { replay, replaying };
}
