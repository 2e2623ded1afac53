// The line that says the page no longer holds the oldest live records: the
// timeline and the statistics cover the records the page keeps.

/** The text of the line; null while nothing has left the page. */
export function droppedText(dropped: number): string | null {
  if (dropped <= 0) return null;
  return "Older records are not loaded: " + dropped.toLocaleString("en") + " dropped from the page; they stay in the store";
}

/** The short form, where a line has room for a few words only (the full text is its tooltip). */
export function droppedShortText(dropped: number): string | null {
  return dropped > 0 ? dropped.toLocaleString("en") + " older not loaded" : null;
}

export function DroppedNote(props: { dropped: number; className?: string }) {
  const text = droppedText(props.dropped);
  if (text === null) return null;
  return (
    <div className={"font-mono text-[10px] text-gray-500 " + (props.className ?? "")} data-testid="dropped-note" data-dropped={props.dropped}>
      {text}
    </div>
  );
}
