// The starting arguments of a tool, from its input schema.
import type { JsonSchema } from "../../../bridge/commands";

export function schemaDefaults(schema: JsonSchema | null | undefined): Record<string, unknown> {
  const props = schema?.properties;
  if (!props) return {};
  const out: Record<string, unknown> = {};
  for (const [name, p] of Object.entries(props)) {
    if (p && Object.hasOwn(p, "default")) out[name] = p.default;
    else if (p?.type === "boolean") out[name] = false;
    else if (p?.type === "number" || p?.type === "integer") out[name] = 0;
    else if (p?.type === "array") out[name] = [];
    else if (p?.type === "object") out[name] = {};
    else out[name] = "";
  }
  return out;
}
