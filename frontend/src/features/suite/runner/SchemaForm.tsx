// A form for a tool's arguments, one field per property of its input schema.
import type { JsonSchema } from "../../../bridge/commands";
import { outsideJsonText } from "../../../model/nesting";

type Args = Record<string, unknown>;

const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));

function jsonText(v: unknown, type: string | undefined): string {
  if (typeof v === "string") return v;
  if (v === undefined || v === null) return type === "array" ? "[]" : "{}";
  // Defaults come from the server's schema: one nested past the limit is not written out.
  return outsideJsonText(v, 2);
}

function parsedOrText(t: string): unknown {
  try {
    return JSON.parse(t);
  } catch {
    return t;
  }
}

const fieldClass = "w-full rounded border border-muted bg-bg px-2 py-1 font-mono text-[11px] text-gray-200 outline-none focus:border-accent/60";

function Field(props: { name: string; prop: JsonSchema; required: boolean; value: unknown; set: (v: unknown) => void }) {
  const { name, prop, required, value, set } = props;
  const caption = (
    <>
      <span className="font-mono text-gray-200">{name}</span>
      {required ? <span className="text-amber-400">*</span> : null}
      {prop.type ? <span className="text-gray-500">· {prop.type}</span> : null}
      {prop.description ? (
        <span className="max-w-[240px] truncate text-gray-500" title={prop.description}>
          — {prop.description}
        </span>
      ) : null}
    </>
  );
  if (prop.type === "boolean") {
    return (
      <div className="flex items-center gap-1.5 text-[10px]">
        <input id={"arg-" + name} type="checkbox" checked={!!value} onChange={(e) => set(e.target.checked)} />
        <label htmlFor={"arg-" + name} className="flex items-center gap-1">
          {caption}
        </label>
      </div>
    );
  }
  let input;
  if (Array.isArray(prop.enum)) {
    const options = prop.enum;
    // The option's index, so that a numeric enum stores its number.
    let at = options.findIndex((o) => o === value);
    if (at < 0 && value !== "" && value !== undefined && value !== null) at = options.findIndex((o) => String(o) === String(value));
    input = (
      <select
        aria-label={name}
        className={fieldClass}
        value={at < 0 ? "" : String(at)}
        onChange={(e) => set(e.target.value === "" ? "" : options[Number(e.target.value)])}
      >
        {required ? null : <option value="">—</option>}
        {options.map((o, i) => (
          <option key={i} value={String(i)}>
            {String(o)}
          </option>
        ))}
      </select>
    );
  } else if (prop.type === "number" || prop.type === "integer") {
    input = (
      <input
        aria-label={name}
        type="number"
        className={fieldClass}
        value={text(value)}
        onChange={(e) => set(e.target.value === "" ? null : Number(e.target.value))}
      />
    );
  } else if (prop.type === "object" || prop.type === "array") {
    input = (
      <textarea
        aria-label={name}
        rows={3}
        className={fieldClass}
        value={jsonText(value, prop.type)}
        onChange={(e) => set(parsedOrText(e.target.value))}
      />
    );
  } else {
    input = (
      <input
        aria-label={name}
        type="text"
        className={fieldClass}
        placeholder={required ? "required" : "optional"}
        value={text(value)}
        onChange={(e) => set(e.target.value)}
      />
    );
  }
  return (
    <label className="block">
      <div className="mb-0.5 flex items-center gap-1 text-[10px]">{caption}</div>
      {input}
    </label>
  );
}

export function SchemaForm(props: { schema: JsonSchema | null | undefined; args: Args; onChange: (a: Args) => void }) {
  const { schema, args, onChange } = props;
  const properties = schema?.properties;
  if (!properties) {
    return (
      <textarea
        aria-label="arguments"
        rows={4}
        placeholder="{}"
        className={fieldClass}
        value={outsideJsonText(args, 2)}
        onChange={(e) => {
          try {
            onChange(JSON.parse(e.target.value));
          } catch {
            // only a whole JSON text is taken; the area shows the last one
          }
        }}
      />
    );
  }
  const required = new Set(schema?.required ?? []);
  return (
    <div className="space-y-2">
      {Object.entries(properties).map(([name, prop]) => (
        <Field
          key={name}
          name={name}
          prop={prop ?? {}}
          required={required.has(name)}
          value={args[name]}
          set={(v) => onChange({ ...args, [name]: v })}
        />
      ))}
    </div>
  );
}
