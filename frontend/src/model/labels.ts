// Session labels: the names a user gives sessions, by session id. The maps
// have no prototype and are read by own keys only, so that a session id
// such as "__proto__" or "constructor" is an id like any other.

export type Labels = Record<string, string>;

/** A label map of its own: no prototype, the given entries. */
export function labelMap(from: Labels | Iterable<[string, string]> = []): Labels {
  const out = Object.create(null) as Labels;
  const entries = Symbol.iterator in from ? (from as Iterable<[string, string]>) : Object.entries(from as Labels);
  for (const [k, v] of entries) out[k] = v;
  return out;
}

/** The stored labels when they have the right shape (an object of texts), else null. */
export function parseLabels(v: unknown): Labels | null {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return null;
  const entries = Object.entries(v);
  if (!entries.every(([, x]) => typeof x === "string")) return null;
  return labelMap(entries as [string, string][]);
}

/** A session's own label, or undefined. */
export function labelOf(labels: Labels, sid: string): string | undefined {
  return Object.hasOwn(labels, sid) ? labels[sid] : undefined;
}

export function nextImportLabel(labels: Labels): string {
  const used = new Set(Object.values(labels));
  if (!used.has("import")) return "import";
  let n = 2;
  while (used.has("import " + n)) n++;
  return "import " + n;
}

/** A session's display name: its label, or the first 8 characters of its id. */
export function displayName(labels: Labels, sid: string): string {
  return labelOf(labels, sid) || sid.slice(0, 8);
}

/** The labels with `sid` named `text` (trimmed); an empty text removes the label. */
export function withLabel(labels: Labels, sid: string, text: string): Labels {
  const t = text.trim();
  const next = labelMap(labels);
  if (t) next[sid] = t;
  else delete next[sid];
  return next;
}

/** The labels without `sid`; the same object when it had no label. */
export function withoutLabel(labels: Labels, sid: string): Labels {
  if (!Object.hasOwn(labels, sid)) return labels;
  const next = labelMap(labels);
  delete next[sid];
  return next;
}
