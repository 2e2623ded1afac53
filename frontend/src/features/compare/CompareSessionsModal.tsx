// Two sessions set against each other by what their servers declared: the
// tools of the latest tools/list and the capabilities of the latest initialize.
import { useMemo } from "react";
import { Loader2 } from "lucide-react";
import type { Labels } from "../../model/labels";
import type { TracePair } from "../../model/trace";
import { useOwnStore, useStore } from "../../store/createStore";
import { DialogPanel } from "../../ui/Panel";
import { createComparison, type Side } from "./comparison";
import { DiffLegend, JsonDiff } from "./JsonDiff";
import { sessionOptions, toolsByName, toolsObject } from "./sessions";

export interface CompareSessionsModalProps {
  pairs: readonly TracePair[];
  labels: Labels;
  onClose: () => void;
}

const selectClass = "max-w-[180px] rounded border border-muted bg-bg px-1 py-0.5 font-mono text-[11px]";

export function CompareSessionsModal(props: CompareSessionsModalProps) {
  const { pairs, labels } = props;
  // The comparison works on the pairs and labels the dialog was opened with.
  const c = useOwnStore(() => createComparison(pairs, labels));
  const { stored, left, right, leftData, rightData } = useStore(c.store, (s) => s);
  const options = useMemo(() => (stored === null ? [] : sessionOptions(stored, pairs, labels)), [stored, pairs, labels]);
  const leftTools = useMemo(() => toolsObject(toolsByName(leftData.tools)), [leftData.tools]);
  const rightTools = useMemo(() => toolsObject(toolsByName(rightData.tools)), [rightData.tools]);

  const selector = (side: Side, value: string, tone: string, name: string) => (
    <select className={`${selectClass} ${tone}`} value={value} onChange={(e) => c.select(side, e.target.value)} aria-label={name}>
      {options.map((o) => (
        <option key={o.id} value={o.id}>
          {o.label + (o.comparable ? "" : " · no schema")}
        </option>
      ))}
    </select>
  );

  return (
    <DialogPanel
      label="Compare sessions"
      maxWidth={896}
      onClose={props.onClose}
      header={
        <>
          <span className="text-sm font-semibold text-gray-100">Compare sessions</span>
          {stored !== null ? (
            <>
              {selector("left", left, "text-accent", "Left session")}
              <span className="text-gray-500">vs</span>
              {selector("right", right, "text-ok", "Right session")}
            </>
          ) : null}
          <span className="ml-auto">
            <DiffLegend />
          </span>
        </>
      }
    >
      {stored === null ? (
        <div className="flex items-center text-xs text-gray-400">
          <Loader2 size={12} className="animate-spin" /> Loading sessions…
        </div>
      ) : options.length < 2 ? (
        <div className="text-xs text-gray-500">Need at least two captured sessions to compare.</div>
      ) : (
        <>
          {left === right ? (
            <div className="mb-3 rounded border border-warn/40 bg-warn/10 px-3 py-2 text-xs text-warn">
              Comparing a session with itself — pick two different sessions.
            </div>
          ) : null}
          <SessionSection label="tools (tools/list)" method="tools/list" left={leftTools} right={rightTools} />
          <SessionSection label="capabilities (initialize)" method="initialize" left={leftData.caps} right={rightData.caps} />
        </>
      )}
    </DialogPanel>
  );
}

function SessionSection(props: { label: string; method: string; left: unknown; right: unknown }) {
  const { left, right, method } = props;
  const code = <code className="font-mono text-gray-200">{method}</code>;
  if (left === null && right === null) {
    return (
      <div className="mb-3" data-section={method}>
        <div className="mb-1 text-[10px] font-semibold tracking-wider text-gray-400 uppercase">{props.label}</div>
        <div className="text-xs text-gray-500">
          {"No "}
          {code}
          {" captured in either session."}
        </div>
      </div>
    );
  }
  const oneSided = left === null || right === null;
  return (
    <div data-section={method}>
      {oneSided ? (
        <div className="mb-1 rounded border border-warn/30 bg-warn/5 px-2 py-1 text-[11px] text-warn">
          {(left === null ? "Left" : "Right") + " session has no "}
          {code}
          {" capture — entries below show as" + (left === null ? " added" : " removed") + ", not an actual change."}
        </div>
      ) : null}
      <JsonDiff label={props.label} left={left} right={right} />
    </div>
  );
}
