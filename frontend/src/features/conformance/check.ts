// The conformance dialog's state and calls: the stored sessions, the one
// selected, and the report of the last check. A store of its own, made when
// the dialog opens; only the latest check's reply is shown.
import { errorText, invoke } from "../../bridge";
import { storedSessions } from "../../model/storedSessions";
import { createStore, openOnce } from "../../store/createStore";
import { ALL_SESSIONS, readReport, type ConformanceReport } from "./report";

export interface CheckState {
  /** The stored sessions' ids; null until they have been listed. */
  sessions: string[] | null;
  selected: string;
  report: ConformanceReport | null;
  /** The command's error text when it failed. */
  error: string | null;
  checking: boolean;
}

export function createConformanceCheck() {
  const store = createStore<CheckState>({ sessions: null, selected: ALL_SESSIONS, report: null, error: null, checking: false });
  const set = store.set;
  // A later selection makes a reply stale, and so does the dialog's close.
  let ticket = 0;
  const latest = (n: number) => opening.isOpen() && n === ticket;

  function check(): void {
    const mine = ++ticket;
    const { selected } = store.get();
    set({ checking: true });
    invoke("check_conformance", { sessionId: selected === ALL_SESSIONS ? "" : selected }).then(
      (reply) => {
        if (latest(mine)) set({ report: readReport(reply), error: null, checking: false });
      },
      (e) => {
        if (latest(mine)) set({ report: null, error: errorText(e), checking: false });
      },
    );
  }

  /** The sessions are listed once, then the check over all of them runs. */
  const opening = openOnce(() => {
    const arrive = (sessions: string[]) => {
      if (!opening.isOpen()) return;
      set({ sessions });
      check();
    };
    invoke("list_db_sessions").then(
      (reply) => arrive(storedSessions(reply).map((s) => s.session_id)),
      () => arrive([]),
    );
  });

  return {
    store,
    start: opening.start,
    select(selected: string): void {
      set({ selected });
      if (store.get().sessions !== null) check();
    },
  };
}
