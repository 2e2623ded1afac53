// What a pair's menu and the keyboard do with a pair: compare it, export it,
// or replay it.
import { downloadPairTrace } from "../../exports/traceFile";
import type { TracePair } from "../../model/trace";
import { comparePair } from "../../store/actions";
import { app } from "../../store/state";
import { replayPair } from "../detail/replay";

export type ContextAction = "replay" | "export" | "compare";

export function pairAction(p: TracePair, action: ContextAction): void {
  if (action === "compare") comparePair(p);
  else if (action === "export") downloadPairTrace(p);
  else void replayPair(p);
}

/** The keyboard's actions on the selected pair. */
export function onSelected(action: ContextAction): void {
  const { selected } = app.get();
  if (selected) pairAction(selected, action);
}
