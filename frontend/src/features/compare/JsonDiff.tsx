import { useMemo, useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { CutText, useShownEntries } from "../detail/LongText";
import { diffChildren, diffStatus, diffValueText, isExpandable, type DiffStatus } from "./diff";

export const statusStyle: Record<DiffStatus, string> = {
  added: "bg-ok/10 text-ok",
  removed: "bg-error/10 text-error line-through opacity-70",
  changed: "bg-warn/10 text-warn",
  unchanged: "text-gray-200",
};

export interface JsonDiffNodeProps {
  label: string;
  left: unknown;
  right: unknown;
  path: string;
  depth: number;
  expanded: ReadonlySet<string>;
  toggleExpand: (path: string) => void;
}

export function JsonDiffNode(props: JsonDiffNodeProps) {
  const { left, right, depth } = props;
  const status = useMemo(() => diffStatus(left, right), [left, right]);
  return isExpandable(left, right, status, depth) ? <DiffBranch {...props} status={status} /> : <DiffLeaf {...props} status={status} />;
}

function DiffBranch(props: JsonDiffNodeProps & { status: DiffStatus }) {
  const { left, right, path, depth, status } = props;
  const open = props.expanded.has(path);
  const arrays = Array.isArray(left ?? right);
  const children = useMemo(() => (open ? diffChildren(left, right) : []), [open, left, right]);
  const { limit, more } = useShownEntries(children.length, children);
  return (
    <>
      <div
        className={`flex cursor-pointer items-center gap-1 ${statusStyle[status]}`}
        style={indentOf(depth)}
        data-path={path}
        data-status={status}
        onClick={() => props.toggleExpand(path)}
      >
        {open ? <ChevronDown size={10} /> : <ChevronRight size={10} />}
        <span>{props.label}:</span>
        {open ? null : <span className="text-gray-500">{arrays ? "[…]" : "{…}"}</span>}
      </div>
      {children.slice(0, limit).map((c) => (
        <JsonDiffNode
          key={c.key}
          label={c.key}
          left={c.left}
          right={c.right}
          path={path + "." + c.key}
          depth={depth + 1}
          expanded={props.expanded}
          toggleExpand={props.toggleExpand}
        />
      ))}
      {more ? <div style={indentOf(depth + 1)}>{more}</div> : null}
    </>
  );
}

const indentOf = (depth: number) => ({ paddingLeft: depth * 16 + 8 });

function DiffLeaf(props: JsonDiffNodeProps & { status: DiffStatus }) {
  const { left, right, path, depth, status } = props;
  return (
    <div className={`break-all ${statusStyle[status]}`} style={indentOf(depth)} data-path={path} data-status={status}>
      <span>{props.label}: </span>
      {status === "changed" ? (
        <>
          <span className="text-error line-through">
            <DiffValue value={left} />
          </span>
          <span className="mx-1 text-gray-400">→</span>
          <span className="text-ok">
            <DiffValue value={right} />
          </span>
        </>
      ) : (
        <span>
          <DiffValue value={left === undefined ? right : left} />
        </span>
      )}
    </div>
  );
}

/** A value as diffValueText writes it, cut to a bounded length with the size of the rest. */
function DiffValue({ value }: { value: unknown }) {
  // A string is cut before it is quoted, so that its text is not copied.
  const text = useMemo(() => (typeof value === "string" ? value : diffValueText(value)), [value]);
  const quote = typeof value === "string" ? '"' : "";
  return (
    <CutText text={text}>
      {(shown, cut) => quote + shown + (cut ? "…" : quote)}
    </CutText>
  );
}

export function JsonDiff(props: { left: unknown; right: unknown; label?: string }) {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set(["root"]));
  const toggle = (path: string) =>
    setExpanded((s) => {
      const n = new Set(s);
      if (n.has(path)) n.delete(path);
      else n.add(path);
      return n;
    });
  return (
    <div className="mb-3" data-diff={props.label ?? ""}>
      {props.label ? <div className="mb-1 text-[10px] font-semibold tracking-wider text-gray-400 uppercase">{props.label}</div> : null}
      <div className="overflow-auto rounded border border-muted bg-bg py-1 font-mono text-[12px] leading-[18px]">
        <JsonDiffNode label="root" left={props.left} right={props.right} path="root" depth={0} expanded={expanded} toggleExpand={toggle} />
      </div>
    </div>
  );
}

export function DiffLegend() {
  return (
    <div className="flex items-center gap-2 text-[10px]">
      {(["added", "removed", "changed"] as const).map((s) => (
        <span key={s} className="flex items-center gap-1 text-gray-400">
          <span className={`inline-block h-2.5 w-2.5 rounded-sm ${s === "added" ? "bg-ok" : s === "removed" ? "bg-error" : "bg-warn"}`} />
          {s}
        </span>
      ))}
    </div>
  );
}
