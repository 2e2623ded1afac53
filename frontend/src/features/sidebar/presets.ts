// Named filters the user keeps, oldest first, at most five, in local storage.
import { useCallback, useState } from "react";
import { emptyFilter, type TraceFilter } from "../../model/trace";

export const PRESETS_KEY = "corvid:filter-presets";
export const MAX_PRESETS = 5;

export interface FilterPreset {
  name: string;
  filter: TraceFilter;
}

const isText = (v: unknown): v is string => typeof v === "string";
const isTextOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";

const fieldChecks: { [K in keyof TraceFilter]: (v: unknown) => boolean } = {
  session: isTextOrNull,
  transport: isTextOrNull,
  server_name: isTextOrNull,
  client: isTextOrNull,
  method: isText,
  errorOnly: (v) => typeof v === "boolean",
  search: isText,
};

/** A stored filter completed from the empty filter; a field of the wrong type is taken from it too. */
export function completeFilter(stored: Record<string, unknown>): TraceFilter {
  const out: Record<string, unknown> = { ...emptyFilter };
  for (const k of Object.keys(fieldChecks) as (keyof TraceFilter)[]) {
    if (Object.hasOwn(stored, k) && fieldChecks[k](stored[k])) out[k] = stored[k];
  }
  return out as unknown as TraceFilter;
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

/** The stored presets when they have the right shape (objects with a text name and an object filter), else []. */
export function parsePresets(text: string | null): FilterPreset[] {
  try {
    const v: unknown = JSON.parse(text ?? "[]");
    if (!Array.isArray(v)) return [];
    if (!v.every((p) => isObject(p) && isText(p.name) && isObject(p.filter))) return [];
    return (v as { name: string; filter: Record<string, unknown> }[]).map((p) => ({ name: p.name, filter: completeFilter(p.filter) }));
  } catch {
    return [];
  }
}

/** `list` with `name` saved last and the oldest beyond five dropped. */
export function withPreset(list: readonly FilterPreset[], name: string, filter: TraceFilter): FilterPreset[] {
  return [...list.filter((p) => p.name !== name), { name, filter }].slice(-MAX_PRESETS);
}

export function withoutPreset(list: readonly FilterPreset[], name: string): FilterPreset[] {
  return list.filter((p) => p.name !== name);
}

function readPresets(): FilterPreset[] {
  try {
    return parsePresets(localStorage.getItem(PRESETS_KEY));
  } catch {
    return [];
  }
}

function writePresets(list: FilterPreset[]): void {
  try {
    localStorage.setItem(PRESETS_KEY, JSON.stringify(list));
  } catch {
    // storage full or unavailable: the presets stay in memory
  }
}

export function useFilterPresets() {
  const [presets, setPresets] = useState<FilterPreset[]>(readPresets);
  const save = useCallback((name: string, filter: TraceFilter) => {
    setPresets((list) => {
      const next = withPreset(list, name, filter);
      writePresets(next);
      return next;
    });
  }, []);
  const remove = useCallback((name: string) => {
    setPresets((list) => {
      const next = withoutPreset(list, name);
      writePresets(next);
      return next;
    });
  }, []);
  return { presets, save, remove };
}
