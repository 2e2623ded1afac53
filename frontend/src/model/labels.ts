// Session labels: the names a user gives sessions, by session id.

export type Labels = Record<string, string>;

export function nextImportLabel(labels: Labels): string {
  const used = new Set(Object.values(labels));
  if (!used.has("import")) return "import";
  let n = 2;
  while (used.has("import " + n)) n++;
  return "import " + n;
}

/** A session's display name: its label, or the first 8 characters of its id. */
export function displayName(labels: Labels, sid: string): string {
  return labels[sid] || sid.slice(0, 8);
}

/** The labels with `sid` named `text` (trimmed); an empty text removes the label. */
export function withLabel(labels: Labels, sid: string, text: string): Labels {
  const t = text.trim();
  const next = { ...labels };
  if (t) next[sid] = t;
  else delete next[sid];
  return next;
}

/** The labels without `sid`; the same object when it had no label. */
export function withoutLabel(labels: Labels, sid: string): Labels {
  if (!(sid in labels)) return labels;
  const next = { ...labels };
  delete next[sid];
  return next;
}
