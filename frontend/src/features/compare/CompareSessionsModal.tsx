// Two sessions set against each other by what their servers declared: the
// tools of the latest tools/list and the capabilities of the latest initialize.
import { useEffect, useMemo, useRef, useState } from "react";
import { Loader2 } from "lucide-react";
import { invoke } from "../../bridge";
import type { Labels } from "../../model/labels";
import type { TracePair } from "../../model/trace";
import { valueWithin } from "../../model/nesting";
import { DialogPanel } from "../../ui/Panel";
import { DiffLegend, JsonDiff } from "./JsonDiff";
import {
  noSideData,
  pageSideData,
  preselect,
  sessionOptions,
  storedSessions,
  toolsByName,
  toolsObject,
  type SideData,
  type StoredSession,
} from "./sessions";

export interface CompareSessionsModalProps {
  pairs: readonly TracePair[];
  labels: Labels;
  onClose: () => void;
}

/**
 * One side's data for the selected session. A reply for a selection that
 * has changed since (or after the dialog closed) is dropped.
 */
function useSideData(sid: string, stored: readonly StoredSession[] | null, pairs: readonly TracePair[]): SideData {
  const [data, setData] = useState<SideData>(noSideData);
  const asked = useRef(0);
  useEffect(() => {
    const ticket = ++asked.current;
    if (!sid || stored === null) {
      setData(noSideData);
      return;
    }
    if (!stored.some((s) => s.session_id === sid)) {
      setData(pageSideData(pairs, sid));
      return;
    }
    setData(noSideData);
    invoke("session_results", { sessionId: sid }).then(
      (reply) => {
        if (ticket !== asked.current) return;
        const r = reply !== null && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
        // The diff walks both values: one nested past the limit counts as not captured.
        const within = (v: unknown) => (valueWithin(v) ? (v ?? null) : null);
        setData({ tools: within(r.tools), caps: within(r.capabilities) });
      },
      () => {
        if (ticket === asked.current) setData(noSideData);
      },
    );
    return () => {
      // eslint-disable-next-line react-hooks/exhaustive-deps -- a counter, not an element: the live value is the one to move on
      asked.current++;
    };
  }, [sid, stored, pairs]);
  return data;
}

const selectClass = "max-w-[180px] rounded border border-muted bg-bg px-1 py-0.5 font-mono text-[11px]";

export function CompareSessionsModal(props: CompareSessionsModalProps) {
  const { pairs, labels } = props;
  const [stored, setStored] = useState<StoredSession[] | null>(null);
  const [left, setLeft] = useState("");
  const [right, setRight] = useState("");
  const options = useMemo(() => (stored === null ? [] : sessionOptions(stored, pairs, labels)), [stored, pairs, labels]);

  useEffect(() => {
    let open = true;
    const arrive = (list: StoredSession[]) => {
      if (!open) return;
      setStored(list);
      const pick = preselect(sessionOptions(list, pairs, labels));
      setLeft(pick.left);
      setRight(pick.right);
    };
    invoke("list_db_sessions").then(
      (reply) => arrive(storedSessions(reply)),
      () => arrive([]),
    );
    return () => {
      open = false;
    };
    // Asked once, when the dialog opens, over the pairs it was opened with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const leftData = useSideData(left, stored, pairs);
  const rightData = useSideData(right, stored, pairs);
  const leftTools = useMemo(() => toolsObject(toolsByName(leftData.tools)), [leftData.tools]);
  const rightTools = useMemo(() => toolsObject(toolsByName(rightData.tools)), [rightData.tools]);

  const selector = (value: string, set: (v: string) => void, tone: string, name: string) => (
    <select className={`${selectClass} ${tone}`} value={value} onChange={(e) => set(e.target.value)} aria-label={name}>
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
              {selector(left, setLeft, "text-accent", "Left session")}
              <span className="text-gray-500">vs</span>
              {selector(right, setRight, "text-ok", "Right session")}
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
