// Above the timeline while "Errors only" is on: the visible failures grouped
// by code and message; a click searches for the message.
import { searchFor } from "../../store/actions";
import { useApp, type AppState } from "../../store/state";
import { RunningErrorGroups, type ErrorGroup } from "./stats";

// The groups are running totals over all pairs, so a batch costs its new and
// newly answered pairs only.
const running = new RunningErrorGroups();

/** The groups of the visible failures while "Errors only" is on, else null. */
export const selectErrorGroups = (s: AppState): readonly ErrorGroup[] | null =>
  s.filter.errorOnly ? running.update(s.pairs, s.filter) : null;

export function ErrorSummary() {
  const groups = useApp(selectErrorGroups);
  if (groups === null) return null;
  return <ErrorSummaryView groups={groups} onFilterMessage={searchFor} />;
}

export function ErrorSummaryView(props: { groups: readonly ErrorGroup[]; onFilterMessage: (message: string) => void }) {
  const { groups } = props;
  if (groups.length === 0) return null;
  return (
    <div className="max-h-40 shrink-0 overflow-y-auto border-b border-error/30 bg-error/5 px-4 py-1.5" data-testid="error-summary">
      <div className="mb-1 text-[9px] font-semibold tracking-wider text-gray-500 uppercase">Error summary — click to filter</div>
      {groups.map((g, i) => (
        <button
          key={i}
          type="button"
          className="flex w-full items-center gap-2 rounded px-1 text-left text-[11px] hover:bg-error/10"
          onClick={() => props.onFilterMessage(g.message)}
        >
          <span className="w-8 shrink-0 text-right font-bold text-error">{g.count + "×"}</span>
          {g.code !== null ? <span className="shrink-0 font-mono text-[10px] text-gray-500">{"[" + String(g.code) + "]"}</span> : null}
          <span className="min-w-0 truncate text-gray-300">{g.message === "" ? "(no message)" : g.message}</span>
        </button>
      ))}
    </div>
  );
}
