// The line that says the page no longer holds the oldest live records: the
// timeline and the statistics cover the records the page keeps.

/** The text of the line; null while nothing has left the page. */
export function droppedText(dropped: number): string | null {
  if (dropped <= 0) return null;
  return "Older records are not loaded: " + dropped.toLocaleString("en") + " dropped from the page; they stay in the store";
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
