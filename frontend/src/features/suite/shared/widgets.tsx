// Small pieces the suite's tabs share.
export const textField =
  "w-full min-w-0 rounded border border-muted bg-bg px-2 py-0.5 font-mono text-[11px] text-gray-200 outline-none placeholder:text-gray-600 focus:border-accent/60";

/** Writes a text to the clipboard; a failure (or no clipboard) is ignored. */
export function copyText(text: string): void {
  void navigator.clipboard?.writeText(text).catch(() => {});
}

export function Spinner(props: { small?: boolean }) {
  return (
    <span
      className={`inline-block animate-spin rounded-full border border-current border-t-transparent ${props.small ? "h-2 w-2" : "h-3 w-3"}`}
    />
  );
}

export function FilterField(props: { value: string; onChange: (v: string) => void }) {
  return (
    <div className="relative">
      <input className={textField} placeholder="Filter…" value={props.value} onChange={(e) => props.onChange(e.target.value)} />
      {props.value ? (
        <button
          type="button"
          aria-label="Clear filter"
          className="absolute top-0.5 right-1 text-[10px] text-gray-500 hover:text-gray-200"
          onClick={() => props.onChange("")}
        >
          ✕
        </button>
      ) : null}
    </div>
  );
}
