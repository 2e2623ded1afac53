// A server's API key in the Clients tab: shown masked, edited in a password field.
import { useEffect, useRef, useState } from "react";
import { textField } from "../shared/widgets";

export function ApiKeyEditor(props: { value: string; onChange: (key: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [entry, setEntry] = useState(props.value);
  // Set by Escape and the cancel button, so that the blur that follows sends nothing.
  const cancelled = useRef(false);
  useEffect(() => {
    if (!editing) setEntry(props.value);
  }, [editing, props.value]);
  const begin = (text: string) => {
    cancelled.current = false;
    setEntry(text);
    setEditing(true);
  };
  const send = () => {
    if (cancelled.current) return;
    cancelled.current = true;
    setEditing(false);
    props.onChange(entry.trim());
  };
  const cancel = () => {
    cancelled.current = true;
    setEditing(false);
  };
  const small = "text-[9px] text-gray-500 hover:text-gray-200";
  if (editing) {
    return (
      <div className="flex items-center gap-1 pl-2">
        <input
          type="password"
          autoFocus
          className={textField + " h-5 text-[10px]"}
          placeholder="api key…"
          value={entry}
          onChange={(e) => setEntry(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") send();
            else if (e.key === "Escape") cancel();
          }}
          onBlur={send}
        />
        <button type="button" className={small} onMouseDown={(e) => e.preventDefault()} onClick={cancel}>
          ✕
        </button>
      </div>
    );
  }
  if (!props.value) {
    return (
      <div className="pl-2">
        <button type="button" className={small} onClick={() => begin("")}>
          + api key
        </button>
      </div>
    );
  }
  return (
    <div className="flex items-center gap-1 pl-2">
      <span className="text-[9px] text-blue-400">🔑</span>
      <button type="button" className={small} onClick={() => begin(props.value)}>
        ••••••
      </button>
      <button type="button" className={small} onClick={() => props.onChange("")}>
        ✕
      </button>
    </div>
  );
}
