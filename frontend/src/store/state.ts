// The page's state: one value in one store, outside React. The live feed and
// the commands' replies change it through the actions (./actions.ts, ./feed.ts
// and each feature's own); components read it with `useApp(selector)`, so each
// re-renders only when what it reads changes. Everything derived from the
// records (the joined list, the pairs, the counts, the visible pairs, the
// selected pair) is kept here as running totals, updated from the new records
// alone while the lists only grow. The record and pair lists grow in place
// (../model/growth.ts), so each comes with a stamp that changes with it: a
// reader of a list selects its stamp too.
//
// This file holds the page's core; the fields a feature shares are a slice of
// their own (./slices/: the fields and their initial values, plain code),
// composed into `AppState` below; the feature's actions change them.
import { initialReplays, type ReplayState } from "./slices/replays";
import { DEFAULT_WS_PORT, initialSettings, type SettingsState } from "./slices/settings";
import { initialUpdate, type UpdateState } from "./slices/update";
import type { TraceFeedState } from "../model/feedReducer";
import { labelMap, parseLabels, type Labels } from "../model/labels";
import { JoinedRecords, SessionCounts } from "../model/running";
import { stampOf } from "../model/growth";
import { VisiblePairs } from "../model/visible";
import { emptyFilter, Pairer, type TraceFilter, type TracePair, type TraceRecord } from "../model/trace";
import { createStore, useStore } from "./createStore";

export const LABELS_KEY = "corvid:session-labels";

/** The one dialog open over the page, if any. */
export type Dialog =
  | { kind: "compare-pairs"; left: TracePair; right: TracePair }
  | { kind: "compare-sessions" }
  | { kind: "conformance" }
  | { kind: "settings" }
  | { kind: "oauth" };

/** The page's core: the records and what is derived from them, the filter, the selection, the layout. */
export interface CoreState {
  /** The live list, as the feed's reducer keeps it; a batch grows it in place (./feed.ts). */
  live: TraceRecord[];
  /** Live records that left the page, the oldest first, to keep it within its bound (../model/bound.ts); they stay in the store. */
  dropped: number;
  connected: boolean;
  /**
   * The port the back end reported for the sidecar; 0 until it has. The
   * page's one record of it: the feed dials `sidecarPort` and reports here
   * what the back end says (./feed.ts).
   */
  authPort: number;
  /** Records from trace files, shown before the live ones. */
  imported: TraceRecord[];

  // Derived from the lists above, the filter and the selection (see `derive`).
  records: readonly TraceRecord[];
  pairs: TracePair[];
  errorCount: number;
  /** Records per session, in the order the sessions first appeared. */
  sessionCounts: ReadonlyMap<string, number>;
  visible: TracePair[];
  selected: TracePair | null;
  /** The stamps of the three lists above, new whenever the list changes (in place or not). */
  recordsStamp: number;
  pairsStamp: number;
  visibleStamp: number;

  filter: TraceFilter;
  selectedId: string | null;
  labels: Labels;
  dialog: Dialog | null;
  suiteShown: boolean;
  tracesShown: boolean;
  detailWidth: number;

  /** Why the sidecar stopped, while the banner says so. */
  sidecarStopped: string | null;
  /** serve's store refuses the records it is given: why, and how many it lost since it started. */
  storeRefusal: StoreRefusal | null;
  /** What the back end said of an unreadable intercepts list, while the banner says so. */
  interceptsNotice: string | null;
  /** Records capture processes (relays, intercepts) gave up on before they reached serve, as serve last said. */
  captureDropped: number;
  /** captureDropped when its banner was dismissed: the banner comes back only for more. */
  captureDroppedSeen: number;
}

export interface StoreRefusal {
  error: string;
  lost: number;
}

/** The whole state: the core and the features' slices. */
export type AppState = CoreState & SettingsState & ReplayState & UpdateState;

/** The stored labels; anything but an object of texts starts empty. */
export function readLabels(): Labels {
  try {
    const v = parseLabels(JSON.parse(localStorage.getItem(LABELS_KEY) ?? "{}"));
    if (v) return v;
  } catch {
    // unreadable labels start empty
  }
  return labelMap();
}

/** Writes the labels; when storage refuses, they stay in memory. */
export function writeLabels(l: Labels): void {
  try {
    localStorage.setItem(LABELS_KEY, JSON.stringify(l));
  } catch {
    // storage full or unavailable: labels stay in memory
  }
}

/** The labels as the page starts with them, written back at once (unreadable ones become "{}"). */
function loadLabels(): Labels {
  const l = readLabels();
  writeLabels(l);
  return l;
}

function initialCore(): CoreState {
  return {
    live: [],
    dropped: 0,
    connected: false,
    authPort: 0,
    imported: [],
    records: [],
    pairs: [],
    errorCount: 0,
    sessionCounts: new Map(),
    visible: [],
    selected: null,
    recordsStamp: 0,
    pairsStamp: 0,
    visibleStamp: 0,
    filter: emptyFilter,
    selectedId: null,
    labels: loadLabels(),
    dialog: null,
    suiteShown: true,
    tracesShown: true,
    detailWidth: 520,
    sidecarStopped: null,
    storeRefusal: null,
    interceptsNotice: null,
    captureDropped: 0,
    captureDroppedSeen: 0,
  };
}

function initialState(): AppState {
  return { ...initialCore(), ...initialSettings(), ...initialReplays(), ...initialUpdate() };
}

export const app = createStore<AppState>(initialState());

// The running totals behind the derived fields.
let joined = new JoinedRecords();
let sessionCounts = new SessionCounts();
let pairer = new Pairer();
let visiblePairs = new VisiblePairs();

/** The derived fields for the state `s` with `p` applied. */
function derive(s: AppState, p: Partial<AppState>): Partial<AppState> {
  const live = p.live ?? s.live;
  const imported = p.imported ?? s.imported;
  const filter = p.filter ?? s.filter;
  let selectedId = p.selectedId !== undefined ? p.selectedId : s.selectedId;

  // Each running total looks at what changed since its last update only.
  const records = joined.update(imported, live);
  const recordsStamp = stampOf(records);
  const changed = recordsStamp !== s.recordsStamp;
  const pairs = changed ? pairer.update(records) : s.pairs;
  const pairsStamp = stampOf(pairs);
  const counts = changed ? sessionCounts.update(records) : s.sessionCounts;
  const visible = pairsStamp !== s.pairsStamp || filter !== s.filter ? visiblePairs.update(pairs, filter) : s.visible;
  const visibleStamp = stampOf(visible);

  let selected = s.selected;
  if (selectedId !== s.selectedId || visibleStamp !== s.visibleStamp || pairsStamp !== s.pairsStamp) {
    selected = selectedId === null ? null : (pairer.find(selectedId) ?? null);
    // A pair the filter hides is never shown in the detail panel.
    if (selectedId !== null) {
      if (!visiblePairs.has(pairer.indexOf(selectedId))) {
        selectedId = null;
        selected = null;
      }
    }
  }
  return {
    ...p,
    records,
    recordsStamp,
    pairs,
    pairsStamp,
    errorCount: pairer.errorCount,
    sessionCounts: counts,
    visible,
    visibleStamp,
    selectedId,
    selected,
  };
}

/** Applies a change; the derived fields follow. */
export function change(p: Partial<AppState> | ((s: AppState) => Partial<AppState>)): void {
  app.set((s) => derive(s, typeof p === "function" ? p(s) : p));
}

/** The feed's part of the state, for its reducer. */
export function feedState(s: AppState = app.get()): TraceFeedState {
  return { traces: s.live, connected: s.connected, replayResults: s.replayResults };
}

/** Back to the state of a page just opened (for tests). */
export function resetApp(): void {
  joined = new JoinedRecords();
  sessionCounts = new SessionCounts();
  pairer = new Pairer();
  visiblePairs = new VisiblePairs();
  app.set(initialState());
}

/** Reads the page's state in a component; it re-renders when the selected value changes. */
export function useApp<T>(select: (s: AppState) => T): T {
  return useStore(app, select);
}

// Selectors used in more than one place.

/** The sidecar's port for the socket, /inject and every wsPort argument: the one the back end reported, else the settings'. */
export const sidecarPort = (s: AppState): number => (s.authPort > 0 ? s.authPort : s.settings.ws_port || DEFAULT_WS_PORT);
export const dialogOpen = (s: AppState): boolean => s.dialog !== null;
