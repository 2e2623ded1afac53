// A long text drawn in pieces: lines of a fixed number of characters (and at
// the text's own line breaks) in a box of its own, virtualised
// (../../ui/VirtualList.tsx), so that only the lines in view are laid out
// whatever the text's size. The search is marked in the lines drawn; the
// copy button copies the whole text.
import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Clipboard } from "lucide-react";
import { VirtualList } from "../../ui/VirtualList";

/** Texts longer than this are drawn in pieces. */
export const PIECES_ABOVE = 64 * 1024;
export const LINE_HEIGHT = 18;
/** The box's most height; a text of fewer lines takes their height. */
const BOX_HEIGHT = 26 * LINE_HEIGHT;
/** Characters per line where the width cannot be measured (no layout). */
export const DEFAULT_LINE_CHARS = 120;
const MIN_LINE_CHARS = 16;
const PROBE = "0".repeat(32);

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;

/**
 * The lines of `text` at `width` characters: each is [starts[i], ends[i]),
 * broken at every line feed (which no line shows) and every `width`
 * characters, never inside a surrogate pair.
 */
export function textLines(text: string, width: number): { starts: Uint32Array; ends: Uint32Array; count: number } {
  let cap = Math.ceil(text.length / width) + 16;
  let starts = new Uint32Array(cap);
  let ends = new Uint32Array(cap);
  let count = 0;
  const push = (s: number, e: number) => {
    if (count === cap) {
      cap *= 2;
      const ns = new Uint32Array(cap);
      const ne = new Uint32Array(cap);
      ns.set(starts);
      ne.set(ends);
      starts = ns;
      ends = ne;
    }
    starts[count] = s;
    ends[count++] = e;
  };
  let at = 0;
  for (;;) {
    const nl = text.indexOf("\n", at);
    const stop = nl < 0 ? text.length : nl;
    do {
      let e = Math.min(stop, at + width);
      if (e < stop && isHighSurrogate(text.charCodeAt(e - 1))) e--;
      push(at, e);
      at = e;
    } while (at < stop);
    if (nl < 0) break;
    at = nl + 1;
  }
  return { starts, ends, count };
}

/**
 * The marked and plain runs of the line [start, end) of `text`: every match
 * of `term` (letter case ignored) that overlaps the line, cut to it, so that
 * a match broken over two lines is marked on both.
 */
export function lineRuns(text: string, start: number, end: number, term: string): { text: string; marked: boolean }[] {
  if (!term) return [{ text: text.slice(start, end), marked: false }];
  const needle = term.toLowerCase();
  const from = Math.max(0, start - needle.length + 1);
  const hay = text.slice(from, Math.min(text.length, end + needle.length - 1)).toLowerCase();
  const runs: { text: string; marked: boolean }[] = [];
  let pos = start;
  for (let at = hay.indexOf(needle); at >= 0; at = hay.indexOf(needle, at + needle.length)) {
    const s = Math.max(start, from + at);
    const e = Math.min(end, from + at + needle.length);
    if (e <= s) continue;
    if (s > pos) runs.push({ text: text.slice(pos, s), marked: false });
    runs.push({ text: text.slice(s, e), marked: true });
    pos = e;
  }
  if (pos < end || runs.length === 0) runs.push({ text: text.slice(pos, end), marked: false });
  return runs;
}

/** The box's lines: their height, four drawn beyond its top and bottom edges, the box laid out on its own. */
const BOX = { rowHeight: LINE_HEIGHT, overscan: 4, style: { contain: "strict" } } as const;

interface LineProps {
  text: string;
  starts: Uint32Array;
  ends: Uint32Array;
  searchTerm: string;
}

function Line({ text, starts, ends, searchTerm, index }: LineProps & { index: number }) {
  const runs = lineRuns(text, starts[index], ends[index], searchTerm);
  return (
    <div className="h-full whitespace-pre" data-line={index}>
      {runs.map((r, i) =>
        r.marked ? (
          <mark key={i} className="rounded-sm bg-warn/30 text-ok">
            {r.text}
          </mark>
        ) : (
          r.text
        ),
      )}
    </div>
  );
}

/** Writes a text to the clipboard; a failure is ignored. */
function copyText(text: string): void {
  try {
    void navigator.clipboard?.writeText(text).catch(() => {});
  } catch {
    // no clipboard here
  }
}

/** The text in pieces; `before` and `after` frame the box (a quote, the controls for more). */
export function TextPieces(props: { text: string; searchTerm?: string; className?: string; before?: ReactNode; after?: ReactNode }) {
  const { text } = props;
  const box = useRef<HTMLDivElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const [width, setWidth] = useState(DEFAULT_LINE_CHARS);
  // The characters that fit the box's width, measured once drawn and on every resize.
  useLayoutEffect(() => {
    const el = box.current;
    const p = probe.current;
    if (!el || !p) return;
    const measure = () => {
      const charW = p.getBoundingClientRect().width / PROBE.length;
      const inner = el.clientWidth - 16;
      if (charW > 0 && inner > 0) setWidth(Math.max(MIN_LINE_CHARS, Math.floor(inner / charW)));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const lines = useMemo(() => textLines(text, width), [text, width]);
  const view = Math.min(BOX_HEIGHT, lines.count * LINE_HEIGHT);
  const term = props.searchTerm ?? "";
  const lineProps = useMemo<LineProps>(() => ({ text, starts: lines.starts, ends: lines.ends, searchTerm: term }), [text, lines, term]);
  return (
    <div className="my-0.5" data-testid="text-pieces" data-lines={lines.count}>
      <div className="flex items-center gap-2 text-[10px] text-gray-500">
        {props.before}
        <span>{lines.count.toLocaleString("en") + " lines of " + width + " characters"}</span>
        <button type="button" title="Copy the whole text" className="inline-flex items-center gap-0.5 text-gray-500 hover:text-gray-200" onClick={() => copyText(text)}>
          <Clipboard size={10} /> Copy
        </button>
      </div>
      <div ref={box} className={"relative rounded border border-muted/60 " + (props.className ?? "")}>
        <span ref={probe} aria-hidden className="invisible absolute top-0 left-0 whitespace-pre">
          {PROBE}
        </span>
        <VirtualList {...BOX} row={Line} rowProps={lineProps} count={lines.count} height={view} data-testid="pieces-box" />
      </div>
      {props.after}
    </div>
  );
}
