// What the page does, as plain functions over the store: components, the
// keyboard and the back end's events call these, never the store's `set`.
import { errorText, invoke, type Settings } from "../bridge";
import { importedText, newImportSessionId, parseTraceFile } from "../exports/importTraces";
import { downloadPairTrace } from "../exports/traceFile";
import { nextImportLabel, withLabel, withoutLabel, type Labels } from "../model/labels";
import { emptyFilter, type TraceFilter, type TracePair } from "../model/trace";
import { toast } from "../ui/toast";
import { reconnectFeed, removeFeedSession } from "./feed";
import { app, change, defaultSettings, writeLabels, type Dialog, type UpdateOffer } from "./state";

// Settings

export async function loadSettings(): Promise<void> {
  try {
    change({ settings: await invoke("get_settings") });
  } catch (e) {
    console.error("Failed to load settings:", e);
  } finally {
    change({ settingsLoading: false });
  }
}

/** A change of the settings: the fields to replace (undefined: absent), or a function of the value. */
export type SettingsChange = Partial<Settings> | ((s: Settings) => Settings);

// Saves go to the back end one after another; each change is applied to the
// shared value as it stands when its turn comes, so it includes every save
// before it and one field's save never undoes another's.
let settingsQueue: Promise<unknown> = Promise.resolve();

/** `s` with the change applied; a field set to undefined is left out. */
export function applySettingsChange(s: Settings, c: SettingsChange): Settings {
  const next = typeof c === "function" ? c(s) : { ...s, ...c };
  return Object.fromEntries(Object.entries(next).filter(([, v]) => v !== undefined)) as unknown as Settings;
}

/**
 * Saves the change; the shared value takes it once the back end has. A refusal reaches the caller.
 * A saved new port starts the sidecar again there: the feed dials it at once (the back end reports
 * the port), and a stop reported for the old port no longer stands.
 */
export function updateSettings(c: SettingsChange): Promise<void> {
  const turn = settingsQueue.then(async () => {
    const before = app.get().settings;
    const settings = applySettingsChange(before, c);
    await invoke("set_settings", { settings });
    change({ settings });
    if (settings.ws_port !== before.ws_port) {
      change({ sidecarStopped: null });
      reconnectFeed();
    }
  });
  settingsQueue = turn.catch(() => {});
  return turn;
}

/** Saves a whole settings record, after the saves before it. */
export function saveSettings(settings: Settings): Promise<void> {
  return updateSettings(() => settings);
}

export function resetSettings(): Promise<void> {
  return saveSettings(defaultSettings);
}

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

// Pairs

/**
 * The error of a replay_trace reply that reports one ({"ok":false,…} or an
 * "error" member): the back end passes the sidecar's refusals through as values.
 */
export function replayFailure(reply: unknown): string | null {
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) return null;
  const r = reply as { ok?: unknown; error?: unknown };
  const hasError = Object.hasOwn(r, "error") && r.error !== null && r.error !== undefined;
  if (r.ok !== false && !hasError) return null;
  return hasError ? errorText(r.error) : "the sidecar refused the replay";
}

export async function replayPair(p: TracePair): Promise<void> {
  const reqId = p.req.req_id;
  if (reqId === null || reqId === undefined) return;
  change((s) => ({ replaying: new Set(s.replaying).add(reqId) }));
  try {
    const reply = await invoke("replay_trace", { traceId: reqId });
    const failure = replayFailure(reply);
    if (failure !== null) toast("Replay failed: " + failure, "error");
  } catch (e) {
    toast("Replay failed: " + errorText(e), "error");
  } finally {
    change((s) => {
      const n = new Set(s.replaying);
      n.delete(reqId);
      return { replaying: n };
    });
  }
}

export type ContextAction = "replay" | "export" | "compare";

export function pairAction(p: TracePair, action: ContextAction): void {
  if (action === "compare") comparePair(p);
  else if (action === "export") downloadPairTrace(p);
  else void replayPair(p);
}

/** The keyboard's actions on the selected pair. */
export function onSelected(action: ContextAction): void {
  const { selected } = app.get();
  if (selected) pairAction(selected, action);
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

// The back end's events and the update

export function sidecarStopped(reason: string): void {
  change({ sidecarStopped: reason });
}

export function dismissSidecarBanner(): void {
  change({ sidecarStopped: null });
}

export function offerUpdate(offer: UpdateOffer): void {
  change({ updateOffer: offer, installFailed: false });
}

export function dismissUpdate(): void {
  change({ updateOffer: null });
}

export async function installUpdate(): Promise<void> {
  change({ installing: true, installFailed: false });
  try {
    await invoke("download_and_install_update");
  } catch {
    change({ installing: false, installFailed: true });
  }
}
