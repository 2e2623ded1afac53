// One running count for the page, shared by everything that shows it.
import { useApp, type AppState } from "../../store/state";
import { RunningCallStats, type CallStats } from "./stats";

const running = new RunningCallStats();

/** The call figures over all pairs; the same value while the pairs stay the same. */
export const selectCallStats = (s: AppState): CallStats => running.update(s.pairs);

export function useCallStats(): CallStats {
  return useApp(selectCallStats);
}
