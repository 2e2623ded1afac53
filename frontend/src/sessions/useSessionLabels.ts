import { useCallback, useState } from "react";

export const LABELS_KEY = "corvid:session-labels";
export type Labels = Record<string, string>;

function readLabels(): Labels {
  try {
    const v = JSON.parse(localStorage.getItem(LABELS_KEY) ?? "{}");
    if (v && typeof v === "object" && !Array.isArray(v)) {
      return Object.fromEntries(Object.entries(v).filter(([, x]) => typeof x === "string")) as Labels;
    }
  } catch {
    // unreadable labels start empty
  }
  return {};
}

function writeLabels(l: Labels): void {
  try {
    localStorage.setItem(LABELS_KEY, JSON.stringify(l));
  } catch {
    // storage full or unavailable: labels stay in memory
  }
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
  return labels[sid] || sid.slice(0, 8);
}

export function useSessionLabels() {
  const [labels, setLabels] = useState<Labels>(readLabels);

  const update = useCallback((f: (l: Labels) => Labels) => {
    setLabels((old) => {
      const next = f(old);
      if (next !== old) writeLabels(next);
      return next;
    });
  }, []);

  const setLabel = useCallback(
    (sid: string, text: string) =>
      update((l) => {
        const t = text.trim();
        const next = { ...l };
        if (t) next[sid] = t;
        else delete next[sid];
        return next;
      }),
    [update],
  );
  const removeLabel = useCallback(
    (sid: string) =>
      update((l) => {
        if (!(sid in l)) return l;
        const next = { ...l };
        delete next[sid];
        return next;
      }),
    [update],
  );
  const labelImport = useCallback((sid: string) => update((l) => ({ ...l, [sid]: nextImportLabel(l) })), [update]);

  return { labels, setLabel, removeLabel, labelImport };
}
