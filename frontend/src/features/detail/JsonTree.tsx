// Collapsible JSON trees with the content search marked. Open states are
// kept by path in a map the panel owns, so that they survive a change of
// the selected pair: a node at the same place under the same key keeps its
// state, others start by the depth rule.
import { createContext, memo, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight, Clipboard } from "lucide-react";
import { MAX_JSON_DEPTH } from "../../model/nesting";
import { formatBytes, formatJsonSize, highlightMatches, TOO_DEEP_NOTE, utf8Length, type JsonField } from "./json";
import { CutText, useShownEntries } from "./LongText";

/** Open states by path. */
export type OpenStates = Map<string, boolean>;

const OpenStatesContext = createContext<OpenStates | null>(null);

export function OpenStatesProvider(props: { states: OpenStates; children: ReactNode }) {
  return <OpenStatesContext.Provider value={props.states}>{props.children}</OpenStatesContext.Provider>;
}

/** An open state kept under `path` when a panel provides the map, else for this node alone. */
function useOpenState(path: string, initial: boolean): [boolean, () => void] {
  const states = useContext(OpenStatesContext);
  const [open, setOpen] = useState(() => states?.get(path) ?? initial);
  const stored = states?.get(path);
  const shown = stored ?? open;
  const toggle = () => {
    const next = !shown;
    states?.set(path, next);
    setOpen(next);
  };
  return [shown, toggle];
}

const child = (path: string, key: string | number) => path + "\u0000" + String(key);

function Chevron({ open }: { open: boolean }) {
  return open ? <ChevronDown size={10} /> : <ChevronRight size={10} />;
}

/** A string value, quoted, cut to a bounded length; the search is marked in the part shown. */
export function JsonString({ value, searchTerm }: { value: string; searchTerm?: string }) {
  return (
    <span className="break-all whitespace-pre-wrap text-ok">
      <CutText text={value} searchTerm={searchTerm} piecesClass="text-ok">
        {(shown, cut) => (
          <>
            {'"'}
            <Marked text={shown} searchTerm={searchTerm} />
            {cut ? "…" : '"'}
          </>
        )}
      </CutText>
    </span>
  );
}

function Marked({ text, searchTerm }: { text: string; searchTerm?: string }) {
  if (!searchTerm) return <>{text}</>;
  return (
    <>
      {highlightMatches(text, searchTerm).map((r, i) =>
        r.marked ? (
          <mark key={i} className="rounded-sm bg-warn/30 text-ok">
            {r.text}
          </mark>
        ) : (
          r.text
        ),
      )}
    </>
  );
}

export interface JsonTreeProps {
  value: unknown;
  depth: number;
  searchTerm?: string;
  /** Where the node sits, for its kept open state. */
  path?: string;
}

export const JsonTree = memo(function JsonTree(props: JsonTreeProps) {
  const { value, depth, searchTerm } = props;
  if (value === null || value === undefined) return <span className="text-muted">null</span>;
  if (typeof value === "boolean") return <span className="text-accent">{String(value)}</span>;
  if (typeof value === "number") return <span className="text-warn">{JSON.stringify(value)}</span>;
  if (typeof value === "string") return <JsonString value={value} searchTerm={searchTerm} />;
  if (typeof value !== "object") return <span className="text-gray-400">{String(value)}</span>;
  // Fields are parsed to at most MAX_JSON_DEPTH levels; a value handed in
  // deeper than that is written out whole rather than walked further.
  if (depth >= MAX_JSON_DEPTH) return <DeepText value={value} />;
  const isArray = Array.isArray(value);
  const count = isArray ? value.length : Object.keys(value).length;
  if (count === 0) return <span className="text-gray-500">{isArray ? "[]" : "{}"}</span>;
  return <JsonContainer value={value} isArray={isArray} depth={depth} searchTerm={searchTerm} path={props.path ?? "$"} />;
});

/** The first `n` entries of an array or object. */
function firstEntries(value: object, isArray: boolean, n: number): [string | number, unknown][] {
  if (isArray) return (value as unknown[]).slice(0, n).map((v, i) => [i, v]);
  return Object.keys(value)
    .slice(0, n)
    .map((k) => [k, (value as Record<string, unknown>)[k]]);
}

function JsonContainer(props: { value: object; isArray: boolean; depth: number; searchTerm?: string; path: string }) {
  const { value, isArray, depth, path } = props;
  const [open, toggle] = useOpenState(path, depth < 2);
  const count = isArray ? (value as unknown[]).length : Object.keys(value).length;
  const { limit, more } = useShownEntries(count, value, open);
  const shown = open ? firstEntries(value, isArray, limit) : [];
  return (
    <span>
      <button type="button" className="mr-0.5 inline-flex align-middle text-gray-500 hover:text-gray-200" onClick={toggle} aria-expanded={open}>
        <Chevron open={open} />
      </button>
      <span className="text-gray-400">{isArray ? "[" : "{"}</span>
      {open ? (
        <div style={{ paddingLeft: (depth + 1) * 12 }}>
          {shown.map(([k, v]) => (
            <div key={k}>
              {isArray ? null : <span className="text-gray-300">{k}: </span>}
              <JsonTree value={v} depth={depth + 1} searchTerm={props.searchTerm} path={child(path, k)} />
              <span className="text-gray-500">,</span>
            </div>
          ))}
          {more ? <div>{more}</div> : null}
        </div>
      ) : (
        <span className="text-gray-500"> … </span>
      )}
      <span className="text-gray-400">{isArray ? "]" : "}"}</span>
    </span>
  );
}

function DeepText({ value }: { value: object }) {
  const text = useMemo(() => compactText(value), [value]);
  return (
    <span className="break-all text-gray-400">
      <CutText text={text} piecesClass="text-gray-400">
        {(shown) => shown}
      </CutText>
    </span>
  );
}

function compactText(value: unknown): string {
  try {
    return JSON.stringify(value) ?? "";
  } catch {
    return TOO_DEEP_NOTE;
  }
}

/** Writes a value as two-space JSON to the clipboard; a failure is ignored. */
export function copyJson(value: unknown): void {
  try {
    void navigator.clipboard?.writeText(JSON.stringify(value, null, 2)).catch(() => {});
  } catch {
    // no clipboard here
  }
}

export function JsonView(props: { value: unknown; label?: string; searchTerm?: string; path?: string }) {
  const copy = (
    <button
      type="button"
      title="Copy to clipboard"
      className="text-gray-500 opacity-0 group-hover:opacity-100 hover:text-gray-200"
      onClick={() => copyJson(props.value)}
    >
      <Clipboard size={11} />
    </button>
  );
  return (
    <div className="group relative font-mono text-[12px] leading-[18px]">
      {props.label ? (
        <div className="mb-1 flex items-center justify-between text-[10px] tracking-wider text-gray-500 uppercase">
          <span>{props.label}</span>
          {copy}
        </div>
      ) : (
        <div className="absolute top-0 right-0">{copy}</div>
      )}
      <JsonTree value={props.value} depth={0} searchTerm={props.searchTerm} path={props.path} />
    </div>
  );
}

/** Texts longer than this have their section's size worked out just after the section is drawn. */
export const DEFER_SIZE_ABOVE = 256 * 1024;

/**
 * The size label of a section's value. Measuring means writing the value out
 * again, which for a large value costs about as much as parsing it did; a
 * large value's size is instead the UTF-8 length of its field's text (the
 * captured text, whitespace taken out), which follows in a task of its own
 * once the panel is on screen.
 */
function useJsonSize(value: unknown, source: string): string {
  const defer = source.length > DEFER_SIZE_ABOVE;
  const now = useMemo(() => (defer || value === null || value === undefined ? null : formatJsonSize(value)), [defer, value]);
  const [later, setLater] = useState<{ source: string; text: string } | null>(null);
  useEffect(() => {
    if (!defer || value === null || value === undefined) return;
    const t = setTimeout(() => setLater({ source, text: formatBytes(utf8Length(source)) }), 0);
    return () => clearTimeout(t);
  }, [defer, value, source]);
  return now ?? (later && later.source === source ? later.text : "");
}

export function JsonSection(props: { label: string; field: JsonField; searchTerm?: string; source?: string | null }) {
  const path = "section\u0000" + props.label;
  const [open, toggle] = useOpenState(path, true);
  const { value, tooDeep } = props.field;
  const size = useJsonSize(value, props.source ?? "");
  if (value === null || value === undefined) return null;
  return (
    <section className="mb-3" data-section={props.label}>
      <button type="button" className="mb-1 flex items-center gap-1 text-[10px] font-semibold tracking-wider text-gray-400 uppercase" onClick={toggle}>
        <Chevron open={open} />
        {props.label}
        <span className="font-normal tracking-normal text-gray-600 normal-case" data-testid="section-size">
          {size}
        </span>
      </button>
      {open ? (
        <div className="rounded border border-muted bg-bg p-2">
          {tooDeep ? (
            <div className="mb-1 text-[10px] text-warn" data-testid="too-deep">
              {TOO_DEEP_NOTE}
            </div>
          ) : null}
          <JsonView value={value} searchTerm={props.searchTerm} path={props.label} />
        </div>
      ) : null}
    </section>
  );
}
