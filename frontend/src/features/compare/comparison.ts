// The session comparison's state and calls: the stored sessions, the two
// selected, and each side's data, fetched for a stored session and read from
// the page's pairs for one the page alone holds. A store of its own, made when
// the dialog opens over the pairs as they were then; a side shows only the
// reply for its current selection.
import { invoke } from "../../bridge";
import type { Labels } from "../../model/labels";
import { valueWithin } from "../../model/nesting";
import { storedSessions, type StoredSession } from "../../model/storedSessions";
import type { TracePair } from "../../model/trace";
import { createStore, openOnce } from "../../store/createStore";
import { noSideData, pageSideData, preselect, sessionOptions, type SideData } from "./sessions";

export type Side = "left" | "right";

export interface ComparisonState {
  /** The stored sessions; null until they have been listed. */
  stored: StoredSession[] | null;
  left: string;
  right: string;
  leftData: SideData;
  rightData: SideData;
}

const dataKey = { left: "leftData", right: "rightData" } as const;

export function createComparison(pairs: readonly TracePair[], labels: Labels) {
  const store = createStore<ComparisonState>({ stored: null, left: "", right: "", leftData: noSideData, rightData: noSideData });
  const set = store.set;
  const asked = { left: 0, right: 0 };

  function load(side: Side): void {
    const ticket = ++asked[side];
    const latest = () => opening.isOpen() && ticket === asked[side];
    const show = (data: SideData) => set({ [dataKey[side]]: data });
    const { stored, [side]: sid } = store.get();
    if (!sid || stored === null) return show(noSideData);
    if (!stored.some((s) => s.session_id === sid)) return show(pageSideData(pairs, sid));
    show(noSideData);
    invoke("session_results", { sessionId: sid }).then(
      (reply) => {
        if (!latest()) return;
        const r = reply !== null && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
        // The diff walks both values: one nested past the limit counts as not captured.
        const within = (v: unknown) => (valueWithin(v) ? (v ?? null) : null);
        show({ tools: within(r.tools), caps: within(r.capabilities) });
      },
      () => {
        if (latest()) show(noSideData);
      },
    );
  }

  /** The sessions are listed once; the first two comparable ones are then selected. */
  const opening = openOnce(() => {
    const arrive = (stored: StoredSession[]) => {
      if (!opening.isOpen()) return;
      set({ stored, ...preselect(sessionOptions(stored, pairs, labels)) });
      load("left");
      load("right");
    };
    invoke("list_db_sessions").then(
      (reply) => arrive(storedSessions(reply)),
      () => arrive([]),
    );
  });

  return {
    store,
    start: opening.start,
    select(side: Side, sid: string): void {
      set({ [side]: sid });
      load(side);
    },
  };
}
