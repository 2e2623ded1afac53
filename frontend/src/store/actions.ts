// What the page does with its core state, as plain functions over the store:
// components, the keyboard and the back end's events call these, never the
// store's `set`. A feature's own actions live with the feature.
import { errorText, invoke } from "../bridge";
import { importedText, newImportSessionId, parseTraceFile } from "../exports/importTraces";
import { nextImportLabel, withLabel, withoutLabel, type Labels } from "../model/labels";
import { emptyFilter, type TraceFilter, type TracePair } from "../model/trace";
import { toast } from "../ui/toast";
import { removeFeedSession } from "./feed";
import { app, change, writeLabels, type Dialog } from "./state";

// Selection and filter

export function selectPair(p: TracePair | null): void {
  change({ selectedId: p ? p.id : null });
}

export function clearSelection(): void {
  change({ selectedId: null });
}

/** The index selected by an arrow key among n visible pairs, from index i (−1: none). */
export function moveSelection(i: number, n: number, down: boolean): number {
  if (n === 0) return -1;
  if (down) return i + 1 < n ? i + 1 : 0;
  return i > 0 ? i - 1 : n - 1;
}

/** Selects the visible pair after (or before) the selected one, wrapping around. */
export function selectNext(down: boolean): void {
  const { visible, selected } = app.get();
  const n = visible.length;
  if (n === 0) return;
  const i = selected ? visible.findIndex((p) => p.id === selected.id) : -1;
  change({ selectedId: visible[moveSelection(i, n, down)].id });
}

export function setFilter(filter: TraceFilter): void {
  change({ filter });
}

export function refineFilter(part: Partial<TraceFilter>): void {
  change((s) => ({ filter: { ...s.filter, ...part } }));
}

export function clearFilter(): void {
  change({ filter: emptyFilter });
}

export const filterBySession = (session: string) => refineFilter({ session });
export const filterByServerName = (server_name: string) => refineFilter({ server_name });
export const filterByClient = (client: string) => refineFilter({ client });
export const searchFor = (search: string) => refineFilter({ search });

// Layout and dialogs

export function openDialog(dialog: Dialog): void {
  change({ dialog });
}

export function closeDialog(): void {
  change({ dialog: null });
}

export function comparePair(p: TracePair): void {
  openDialog({ kind: "compare-pairs", left: p, right: p });
}

export const toggleSuite = () => change((s) => ({ suiteShown: !s.suiteShown }));
export const showSuite = () => change({ suiteShown: true });
export const hideSuite = () => change({ suiteShown: false });
export const toggleTraces = () => change((s) => ({ tracesShown: !s.tracesShown }));

export const DETAIL_MIN = 300;
export const DETAIL_MAX = 900;

export function clampDetailWidth(w0: number, x0: number, x: number): number {
  return Math.min(DETAIL_MAX, Math.max(DETAIL_MIN, w0 - (x - x0)));
}

export function setDetailWidth(detailWidth: number): void {
  change({ detailWidth });
}

// Session labels

function updateLabels(f: (l: Labels) => Labels): void {
  const old = app.get().labels;
  const labels = f(old);
  if (labels === old) return;
  writeLabels(labels);
  change({ labels });
}

export const setLabel = (sid: string, text: string) => updateLabels((l) => withLabel(l, sid, text));
export const removeLabel = (sid: string) => updateLabels((l) => withoutLabel(l, sid));
export const labelImport = (sid: string) => updateLabels((l) => withLabel(l, sid, nextImportLabel(l)));

// Sessions and trace files

/** Reads a trace file into a page-only session of its own. */
export function importTraceFile(file: File): Promise<void> {
  const reading = file.text();
  const sid = newImportSessionId();
  return reading.then(
    (text) => {
      const { records, skipped } = parseTraceFile(text, sid);
      if (records.length === 0) {
        toast("No traces found in that file", "info");
        return;
      }
      change((s) => ({ imported: s.imported.concat(records) }));
      labelImport(sid);
      toast(importedText(records.length, skipped), "success");
    },
    (err) => toast("Import failed: " + errorText(err), "error"),
  );
}

/** Removes a session from the view, and from the trace store when it has records there. */
export async function deleteSession(sid: string): Promise<void> {
  const { imported, live } = app.get();
  const onlyImported = imported.some((r) => r.session_id === sid) && !live.some((r) => r.session_id === sid);
  change((s) => ({
    imported: s.imported.filter((r) => r.session_id !== sid),
    filter: s.filter.session === sid ? { ...s.filter, session: null } : s.filter,
  }));
  removeFeedSession(sid);
  removeLabel(sid);
  // A session that lives only in the page has nothing in the trace store.
  if (onlyImported) {
    toast("Session removed from view", "info");
    return;
  }
  try {
    const n = await invoke("delete_session", { sessionId: sid });
    if (n > 0) toast("Session deleted (" + n + (n === 1 ? " trace" : " traces") + ")", "success");
    else toast("Session removed from view", "info");
  } catch (err) {
    toast("Removed from view — storage delete failed: " + errorText(err), "error");
  }
}

// The sidecar's stop, as the back end reports it

export function sidecarStopped(reason: string): void {
  change({ sidecarStopped: reason });
}

export function dismissSidecarBanner(): void {
  change({ sidecarStopped: null });
}

export function dismissCaptureBanner(): void {
  change({ captureDroppedSeen: app.get().captureDropped });
}

export function dismissSettingsBanner(): void {
  change({ settingsUnreadable: null });
}

/** A serve proved itself, whichever way it came back: whatever banner said serve was down is over. */
export function sidecarReady(): void {
  if (app.get().sidecarStopped !== null) change({ sidecarStopped: null });
}

export const STORE_UNUSABLE_PREFIX = "trace store ";

/** What is wrong with the trace store, as a sentence; null when nothing is known to be. */
export function storeTrouble(s: { sidecarStopped: string | null; storeRefusal: { error: string; lost: number } | null }): string | null {
  if (s.sidecarStopped !== null && s.sidecarStopped.startsWith(STORE_UNUSABLE_PREFIX))
    return "The trace store cannot be used: " + s.sidecarStopped.slice(STORE_UNUSABLE_PREFIX.length);
  if (s.storeRefusal) return "Captured records are not being stored: " + s.storeRefusal.error;
  return null;
}

/** A started intercept's or proxy's message, with what becomes of its records while the store is in trouble. */
export function withStoreTrouble(message: string): string {
  const trouble = storeTrouble(app.get());
  if (trouble === null) return message;
  return (message ? message + " " : "") + trouble + "; its records are not kept until the store works again.";
}

// The intercepts list the back end could not read at start

export function interceptsNotice(message: string): void {
  change({ interceptsNotice: message });
}

export function dismissInterceptsNotice(): void {
  change({ interceptsNotice: null });
}
