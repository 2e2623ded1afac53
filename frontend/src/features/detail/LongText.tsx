// Long texts and long lists shown in part: the views lay out a bounded
// amount when a pair is selected, and the rest on request, in steps or whole.
// A part longer than PIECES_ABOVE is drawn in pieces (./TextPieces.tsx), so
// that even the whole of a text of megabytes lays out only what is in view.
import { useMemo, useState, type ReactNode } from "react";
import { cutPoint, formatBytes, TEXT_SHOWN, TEXT_STEP, utf8Length } from "./json";
import { PIECES_ABOVE, TextPieces } from "./TextPieces";

/**
 * How much of something of `length` units is shown: `first` until more is
 * asked for. It starts again at `first` when `of` (the value shown) changes,
 * so that selecting another pair never lays out the whole of its text
 * because an earlier one was opened.
 */
export function useShown(of: unknown, first: number): [number, (n: number) => void] {
  const [state, setState] = useState<{ of: unknown; shown: number }>({ of, shown: first });
  // Forgotten as soon as another value is shown, so that coming back to this one starts cut too.
  let now = state;
  if (state.of !== of) {
    now = { of, shown: first };
    setState(now);
  }
  return [now.shown, (n: number) => setState({ of, shown: n })];
}

const numbers = new Intl.NumberFormat("en");
const grouped = (n: number) => numbers.format(n);

const moreButton = "ml-1 rounded border border-muted px-1 text-[10px] text-accent hover:bg-muted/60";

/** The note after a part: what is left, and the two ways to see more of it. */
export function MoreControls(props: { rest: string; stepLabel: string; onStep: () => void; onAll: () => void; allLabel?: string }) {
  return (
    <span className="text-[10px] whitespace-normal text-gray-500" data-testid="more">
      <span data-testid="more-rest">{"… " + props.rest + " more"}</span>
      <button type="button" className={moreButton} onClick={props.onStep}>
        {props.stepLabel}
      </button>
      <button type="button" className={moreButton} onClick={props.onAll}>
        {props.allLabel ?? "Show all"}
      </button>
    </span>
  );
}

export interface CutTextProps {
  text: string;
  children: (shownText: string, cut: boolean) => ReactNode;
  after?: ReactNode;
  /** Marked in the pieces of a long part (`children` marks a short one itself). */
  searchTerm?: string;
  /** The pieces' text colour. */
  piecesClass?: string;
}

/**
 * A text shown up to TEXT_SHOWN characters (then TEXT_STEP more a step, or
 * whole), drawn by `children` from the part shown, or in pieces when that
 * part is longer than PIECES_ABOVE; `after` follows that part.
 */
export function CutText(props: CutTextProps) {
  const { text } = props;
  const [limit, setLimit] = useShown(text, TEXT_SHOWN);
  const at = cutPoint(text, limit);
  const cut = at < text.length;
  // One pass over the text, made only when it is cut (or drawn in pieces).
  const bytes = useMemo(() => (cut || text.length > PIECES_ABOVE ? utf8Length(text) : 0), [cut, text]);
  const head = cut ? text.slice(0, at) : text;
  const more = cut ? (
    <MoreControls
      rest={formatBytes(bytes - utf8Length(head))}
      stepLabel={text.length - at > TEXT_STEP ? "Show " + grouped(TEXT_STEP) + " more characters" : "Show the rest"}
      onStep={() => setLimit(at + TEXT_STEP)}
      onAll={() => setLimit(text.length)}
      allLabel={"Show all (" + formatBytes(bytes) + ")"}
    />
  ) : null;
  if (head.length > PIECES_ABOVE) {
    return (
      <TextPieces
        text={head}
        searchTerm={props.searchTerm}
        className={props.piecesClass}
        before={<span>{(cut ? "the first " : "") + grouped(head.length) + " characters (" + formatBytes(cut ? utf8Length(head) : bytes) + ")"}</span>}
        after={
          <>
            {props.after}
            {more}
          </>
        }
      />
    );
  }
  return (
    <>
      {props.children(head, cut)}
      {props.after}
      {more}
    </>
  );
}

/** How many entries of an array or object are drawn until more are asked for. */
export const ENTRIES_SHOWN = 100;
/** How many more each step draws. */
export const ENTRIES_STEP = 1000;

/**
 * How many of `count` entries are drawn, and the note for the rest (null
 * when all are drawn); it starts again when `of` changes.
 */
export function useShownEntries(count: number, of: unknown, drawn = true): { limit: number; more: ReactNode } {
  const [limit, setLimit] = useShown(of, ENTRIES_SHOWN);
  if (count <= limit || !drawn) return { limit: Math.min(count, limit), more: null };
  const rest = count - limit;
  const noun = (n: number) => grouped(n) + (n === 1 ? " entry" : " entries");
  return {
    limit,
    more: (
      <MoreControls
        rest={noun(rest)}
        stepLabel={rest > ENTRIES_STEP ? "Show " + grouped(ENTRIES_STEP) + " more" : "Show the rest"}
        onStep={() => setLimit(limit + ENTRIES_STEP)}
        onAll={() => setLimit(count)}
        allLabel={"Show all " + grouped(count)}
      />
    ),
  };
}
