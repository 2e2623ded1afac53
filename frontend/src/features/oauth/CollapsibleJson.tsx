import { useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { outsideJsonText } from "../../model/nesting";

function isEmpty(v: unknown): boolean {
  if (v === null || v === undefined) return true;
  if (Array.isArray(v)) return v.length === 0;
  return typeof v === "object" && Object.keys(v).length === 0;
}

/** A labelled JSON value, closed at first; nothing for null or an empty object or list. */
export function CollapsibleJson({ label, value }: { label: string; value: unknown }) {
  const [open, setOpen] = useState(false);
  if (isEmpty(value)) return null;
  return (
    <div className="text-[11px]">
      <button type="button" className="inline-flex items-center gap-1 text-gray-400 hover:text-gray-200" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        {label}
      </button>
      {open ? (
        <pre className="mt-1 rounded bg-bg p-2 font-mono break-all whitespace-pre-wrap text-gray-300">{outsideJsonText(value, 2)}</pre>
      ) : null}
    </div>
  );
}
