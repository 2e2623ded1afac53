// Two pairs' params, result and error side by side. It opens with the chosen
// pair on both sides; "Right" picks the other pair from the page's pairs,
// those of the same method first, newest first.
import { useMemo, useState } from "react";
import type { TracePair } from "../../model/trace";
import { DialogPanel } from "../../ui/Panel";
import { pairErrorJson } from "../detail/copy";
import { parseJsonField } from "../detail/json";
import { formatFull } from "../../ui/format";
import { DiffLegend, JsonDiff } from "./JsonDiff";

/** The most pairs the Right selector lists; the one chosen is always among them. */
export const RIGHT_CHOICES = 500;

function sides(p: TracePair) {
  return {
    params: parseJsonField(p.req.params_json),
    result: parseJsonField(p.resp?.result_json),
    error: parseJsonField(pairErrorJson(p)),
  };
}

/** The pairs offered on the right: same method as `left` first, each part newest first. */
export function rightChoices(pairs: readonly TracePair[], left: TracePair, chosen: TracePair, max = RIGHT_CHOICES): TracePair[] {
  const same: TracePair[] = [];
  const other: TracePair[] = [];
  for (let i = pairs.length - 1; i >= 0 && same.length < max; i--) {
    const p = pairs[i];
    if (p.status === "notification" && p.id !== chosen.id) continue;
    if (p.req.method === left.req.method) same.push(p);
    else if (other.length < max) other.push(p);
  }
  const out = same.concat(other).slice(0, max);
  if (!out.some((p) => p.id === chosen.id)) out.unshift(chosen);
  return out;
}

const pairText = (p: TracePair) =>
  (p.req.method ?? "(response)") + " · " + p.req.session_id.slice(0, 8) + " · " + (p.req.msg_id ?? p.id) + " · " + formatFull(p.req.ts);

function Side(props: { word: string; tone: string; pair: TracePair }) {
  return (
    <span className="flex min-w-0 items-baseline gap-1.5">
      <span className={props.tone}>{props.word}</span>
      <span className="truncate font-mono text-xs font-bold text-gray-100">{props.pair.req.method ?? "(response)"}</span>
      <span className="truncate font-mono text-[10px] text-gray-500">{props.pair.req.session_id}</span>
    </span>
  );
}

export interface PairDiffModalProps {
  leftPair: TracePair;
  rightPair: TracePair;
  onClose: () => void;
  /** The pairs "Right" may choose from; without them the right side is fixed. */
  pairs?: readonly TracePair[];
}

export function PairDiffModal(props: PairDiffModalProps) {
  const { leftPair } = props;
  const [rightPair, setRight] = useState(props.rightPair);
  const choices = useMemo(() => (props.pairs ? rightChoices(props.pairs, leftPair, rightPair) : null), [props.pairs, leftPair, rightPair]);
  const l = useMemo(() => sides(leftPair), [leftPair]);
  const r = useMemo(() => sides(rightPair), [rightPair]);
  const sections = (["params", "result", "error"] as const).filter((k) => l[k] !== null || r[k] !== null);
  return (
    <DialogPanel
      label="Compare pairs"
      maxWidth={896}
      onClose={props.onClose}
      header={
        <>
          <Side word="Left" tone="text-accent" pair={leftPair} />
          <span className="text-gray-500">vs</span>
          <Side word="Right" tone="text-ok" pair={rightPair} />
          {choices ? (
            <select
              className="max-w-[220px] rounded border border-muted bg-bg px-1 py-0.5 font-mono text-[10px] text-ok"
              value={rightPair.id}
              aria-label="Right pair"
              onChange={(e) => {
                const next = choices.find((p) => p.id === e.target.value);
                if (next) setRight(next);
              }}
            >
              {choices.map((p) => (
                <option key={p.id} value={p.id}>
                  {pairText(p)}
                </option>
              ))}
            </select>
          ) : null}
          <span className="ml-auto">
            <DiffLegend />
          </span>
        </>
      }
    >
      {sections.length === 0 ? (
        <div className="text-xs text-gray-500">No JSON data to diff</div>
      ) : (
        sections.map((k) => <JsonDiff key={k} label={k} left={l[k]} right={r[k]} />)
      )}
    </DialogPanel>
  );
}
