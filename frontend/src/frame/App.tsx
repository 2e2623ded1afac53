import { useCallback, useEffect, useMemo, useRef, useState, type ChangeEvent, type PointerEvent } from "react";
import {
  FileDown,
  FileUp,
  GitCompare,
  KeyRound,
  List as ListIcon,
  Settings as SettingsIcon,
  ShieldCheck,
  Terminal,
} from "lucide-react";
import { errorText, invoke, listen, type Unlisten } from "../bridge";
import { ConnectionStatus } from "../feed/ConnectionStatus";
import { useTraceFeed } from "../feed/useTraceFeed";
import { exportCsv } from "../exports/csv";
import { newImportSessionId, parseTraceFile } from "../exports/importTraces";
import { downloadPairTrace } from "../exports/traceFile";
import { JoinedRecords, SessionCounts } from "../model/running";
import { emptyFilter, filterPairs, isEmptyFilter, Pairer, type TraceFilter, type TracePair, type TraceRecord } from "../model/trace";
import { DetailPanel, ErrorSummary, McpSuitePanel, Modal, Sidebar, StatsBar } from "../panels/placeholders";
import { useReplay } from "../replay/useReplay";
import { useSessionLabels } from "../sessions/useSessionLabels";
import { useSettings } from "../settings/SettingsProvider";
import { Timeline, type ContextAction } from "../timeline/Timeline";
import { useToast } from "../ui/toast";
import { decideKey, moveSelection } from "./keyboard";
import { Banners, type UpdateOffer } from "./Banners";

export const DETAIL_MIN = 300;
export const DETAIL_MAX = 900;

export function clampDetailWidth(w0: number, x0: number, x: number): number {
  return Math.min(DETAIL_MAX, Math.max(DETAIL_MIN, w0 - (x - x0)));
}

const iconBtn = (active = false) =>
  `inline-flex h-7 w-7 items-center justify-center rounded border disabled:cursor-not-allowed disabled:opacity-40 ${
    active ? "border-accent/50 bg-accent/15 text-accent" : "border-transparent text-gray-400 hover:border-muted hover:text-gray-100"
  }`;

export function App() {
  const { settings, loading } = useSettings();
  const feed = useTraceFeed(settings.ws_port, settings.aggregator_url, settings.aggregator_api_key, !loading);
  const { replay, replaying } = useReplay();
  const { labels, setLabel, removeLabel, labelImport } = useSessionLabels();
  const { toast } = useToast();

  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [filter, setFilter] = useState<TraceFilter>(emptyFilter);
  const [pairDiff, setPairDiff] = useState<{ left: TracePair; right: TracePair } | null>(null);
  const [compareOpen, setCompareOpen] = useState(false);
  const [conformanceOpen, setConformanceOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [oauthOpen, setOauthOpen] = useState(false);
  const [sidecarStopped, setSidecarStopped] = useState<string | null>(null);
  const [updateOffer, setUpdateOffer] = useState<UpdateOffer | null>(null);
  const [installing, setInstalling] = useState(false);
  const [installFailed, setInstallFailed] = useState(false);
  const [suiteShown, setSuiteShown] = useState(true);
  const [tracesShown, setTracesShown] = useState(true);
  const [imported, setImported] = useState<TraceRecord[]>([]);
  const [detailWidth, setDetailWidth] = useState(520);
  const fileInput = useRef<HTMLInputElement>(null);

  // Everything derived from the records is kept up to date from the new
  // records alone while the lists only grow.
  const joined = useRef(new JoinedRecords());
  const allRecords = useMemo(() => joined.current.update(imported, feed.traces), [imported, feed.traces]);
  const sessionCounts = useRef(new SessionCounts());
  const counts = useMemo(() => sessionCounts.current.update(allRecords), [allRecords]);
  const pairer = useRef(new Pairer());
  const allPairs = useMemo(() => pairer.current.update(allRecords), [allRecords]);
  const errorCount = pairer.current.errorCount;
  const visible = useMemo(() => filterPairs(allPairs, filter), [allPairs, filter]);
  const selected = useMemo(
    () => (selectedId === null ? null : (pairer.current.find(selectedId) ?? null)),
    [allPairs, selectedId],
  );

  // A pair the filter hides is never shown in the detail panel.
  useEffect(() => {
    if (selectedId === null) return;
    const shown = isEmptyFilter(filter) ? selected !== null : visible.some((p) => p.id === selectedId);
    if (!shown) setSelectedId(null);
  }, [visible, selectedId, selected, filter]);

  // The back end's events.
  useEffect(() => {
    const pending: Promise<Unlisten | null>[] = [
      listen("sidecar-dead", (p) => setSidecarStopped(String(p?.reason ?? ""))).catch(() => null),
      listen("update-available", (p) => {
        setUpdateOffer({ version: String(p?.version ?? ""), notes: typeof p?.notes === "string" ? p.notes : "" });
        setInstallFailed(false);
      }).catch(() => null),
    ];
    return () => {
      for (const p of pending) void p.then((un) => un?.());
    };
  }, []);

  const doReplay = useCallback(
    (p: TracePair) => {
      const id = p.req.req_id;
      if (id !== null && id !== undefined) void replay(id);
    },
    [replay],
  );

  const onContextAction = useCallback(
    (p: TracePair, action: ContextAction) => {
      if (action === "compare") setPairDiff({ left: p, right: p });
      else if (action === "export") downloadPairTrace(p);
      else doReplay(p);
    },
    [doReplay],
  );

  const onSelect = useCallback((p: TracePair | null) => setSelectedId(p ? p.id : null), []);
  const onSessionFilter = useCallback((session: string) => setFilter((f) => ({ ...f, session })), []);
  const onServerNameFilter = useCallback((server_name: string) => setFilter((f) => ({ ...f, server_name })), []);
  const onClientFilter = useCallback((client: string) => setFilter((f) => ({ ...f, client })), []);
  const clearFilter = useCallback(() => setFilter(emptyFilter), []);
  const openProxyPanel = useCallback(() => setSuiteShown(true), []);

  const dialogOpen = pairDiff !== null || compareOpen || conformanceOpen || settingsOpen || oauthOpen;

  // The keyboard, reading the latest state through a ref.
  const keyState = useRef({ selected, visible, dialogOpen, doReplay });
  keyState.current = { selected, visible, dialogOpen, doReplay };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = keyState.current;
      const d = decideKey(e, { hasSelection: s.selected !== null, dialogOpen: s.dialogOpen });
      if (!d) return;
      if (d.preventDefault) e.preventDefault();
      switch (d.action) {
        case "open-settings":
          setSettingsOpen(true);
          break;
        case "toggle-suite":
          setSuiteShown((v) => !v);
          break;
        case "focus-search":
          window.dispatchEvent(new Event("focus-search"));
          break;
        case "clear-filter":
          setFilter(emptyFilter);
          break;
        case "clear-selection":
          setSelectedId(null);
          break;
        case "download-pair":
          if (s.selected) downloadPairTrace(s.selected);
          break;
        case "replay-pair":
          if (s.selected) s.doReplay(s.selected);
          break;
        case "compare-pair":
          if (s.selected) setPairDiff({ left: s.selected, right: s.selected });
          break;
        case "select-next":
        case "select-prev": {
          const n = s.visible.length;
          if (n === 0) break;
          const i = s.selected ? s.visible.findIndex((p) => p.id === s.selected!.id) : -1;
          setSelectedId(s.visible[moveSelection(i, n, d.action === "select-next")].id);
          break;
        }
        case "none":
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const onImport = (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    if (!file) return;
    const reading = file.text();
    e.target.value = "";
    const sid = newImportSessionId();
    reading.then(
      (text) => {
        const records = parseTraceFile(text, sid);
        if (records.length === 0) {
          toast("No traces found in that file", "info");
          return;
        }
        setImported((old) => old.concat(records));
        labelImport(sid);
        toast("Imported " + records.length + (records.length === 1 ? " trace" : " traces"), "success");
      },
      (err) => toast("Import failed: " + errorText(err), "error"),
    );
  };

  const deleteSession = async (sid: string) => {
    const onlyImported = imported.some((r) => r.session_id === sid) && !feed.traces.some((r) => r.session_id === sid);
    setImported((old) => old.filter((r) => r.session_id !== sid));
    feed.removeSession(sid);
    removeLabel(sid);
    setFilter((f) => (f.session === sid ? { ...f, session: null } : f));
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
  };

  const drag = useRef<{ x0: number; w0: number } | null>(null);
  const onResizeDown = (e: PointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { x0: e.clientX, w0: detailWidth };
  };
  const onResizeMove = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) setDetailWidth(clampDetailWidth(drag.current.w0, drag.current.x0, e.clientX));
  };
  const onResizeUp = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = null;
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
  };

  const install = async () => {
    setInstalling(true);
    setInstallFailed(false);
    try {
      await invoke("download_and_install_update");
    } catch {
      setInstalling(false);
      setInstallFailed(true);
    }
  };

  const replayId = selected?.req.req_id;
  const canReplay = replayId !== null && replayId !== undefined;

  return (
    <div className="dark flex h-full w-full overflow-hidden bg-bg text-[#e2e8f0]">
      <input ref={fileInput} type="file" accept=".mcp-trace,.jsonl" hidden onChange={onImport} data-testid="import-input" />
      <Sidebar
        counts={counts}
        filter={filter}
        onFilter={setFilter}
        labels={labels}
        onLabelChange={setLabel}
        onDeleteSession={(sid) => void deleteSession(sid)}
      />
      <main className="flex min-w-0 flex-1 flex-col">
        <Banners
          sidecarStopped={sidecarStopped}
          onDismissSidecar={() => setSidecarStopped(null)}
          offer={updateOffer}
          installing={installing}
          installFailed={installFailed}
          onInstall={() => void install()}
          onLater={() => setUpdateOffer(null)}
        />
        <header className="flex h-11 shrink-0 items-center gap-3 border-b border-muted bg-surface px-4">
          <span className="font-mono text-sm font-bold text-accent">Corvid</span>
          <span className="font-mono text-[11px] text-gray-400" data-testid="call-count">
            {visible.length + " / " + allPairs.length + " calls"}
          </span>
          <div className="ml-auto flex items-center gap-1">
            <ConnectionStatus
              connected={feed.connected}
              count={feed.traces.length}
              onReconnect={feed.reconnect}
              aggregatorUrl={settings.aggregator_url}
            />
            <span className="mx-1 h-5 w-px bg-muted" />
            <button type="button" className={iconBtn()} title="Import .mcp-trace file" onClick={() => fileInput.current?.click()}>
              <FileUp size={14} />
            </button>
            <button
              type="button"
              className={iconBtn()}
              title={"Export " + visible.length + " visible pairs as CSV"}
              disabled={visible.length === 0}
              onClick={() => exportCsv(visible)}
            >
              <FileDown size={14} />
            </button>
            <button type="button" className={iconBtn()} title="Compare two sessions (tool schemas + capabilities)" onClick={() => setCompareOpen(true)}>
              <GitCompare size={14} />
            </button>
            <button type="button" className={iconBtn()} title="Check JSON-RPC / MCP conformance" onClick={() => setConformanceOpen(true)}>
              <ShieldCheck size={14} />
            </button>
            <button type="button" className={iconBtn()} title="OAuth 2.0 Debugger" onClick={() => setOauthOpen(true)}>
              <KeyRound size={14} />
            </button>
            <button
              type="button"
              className={iconBtn(tracesShown)}
              title={tracesShown ? "Hide traces" : "Show traces"}
              onClick={() => setTracesShown((v) => !v)}
            >
              <ListIcon size={14} />
            </button>
            <button type="button" className={iconBtn(suiteShown)} title="Launch Proxy" onClick={() => setSuiteShown((v) => !v)}>
              <Terminal size={14} />
            </button>
            <button type="button" className={iconBtn()} title="Settings (Ctrl+,)" onClick={() => setSettingsOpen(true)}>
              <SettingsIcon size={14} />
            </button>
          </div>
        </header>
        <StatsBar calls={allPairs.length} errors={errorCount} />
        <McpSuitePanel hidden={!suiteShown} expand={!tracesShown} onClose={() => setSuiteShown(false)} />
        {tracesShown ? (
          <div className="flex min-h-0 flex-1">
            <div className="flex min-w-0 flex-1 flex-col">
              {filter.errorOnly ? <ErrorSummary pairs={visible} onSearch={(search) => setFilter((f) => ({ ...f, search }))} /> : null}
              <div className="min-h-0 flex-1">
                <Timeline
                  pairs={visible}
                  selected={selected}
                  onSelect={onSelect}
                  onContextAction={onContextAction}
                  onSessionFilter={onSessionFilter}
                  onServerNameFilter={onServerNameFilter}
                  onClientFilter={onClientFilter}
                  totalCount={allPairs.length}
                  wsPort={feed.port}
                  onOpenProxyPanel={openProxyPanel}
                  onClearFilter={clearFilter}
                />
              </div>
            </div>
            {selected ? (
              <>
                <div
                  className="w-1 shrink-0 cursor-col-resize bg-muted/40 hover:bg-accent/60"
                  title="Drag to resize"
                  data-testid="resize-handle"
                  onPointerDown={onResizeDown}
                  onPointerMove={onResizeMove}
                  onPointerUp={onResizeUp}
                />
                <div className="shrink-0" style={{ width: detailWidth }} data-testid="detail-box">
                  <DetailPanel
                    pair={selected}
                    onClose={() => setSelectedId(null)}
                    onReplay={canReplay ? () => doReplay(selected) : undefined}
                    isReplaying={canReplay && replaying.has(replayId)}
                    onCompare={() => setPairDiff({ left: selected, right: selected })}
                    searchTerm={filter.search || undefined}
                  />
                </div>
              </>
            ) : null}
          </div>
        ) : null}
      </main>
      {pairDiff ? <Modal title="Compare pairs" onClose={() => setPairDiff(null)} /> : null}
      {compareOpen ? <Modal title="Compare sessions" onClose={() => setCompareOpen(false)} /> : null}
      {conformanceOpen ? <Modal title="Conformance" onClose={() => setConformanceOpen(false)} /> : null}
      {settingsOpen ? <Modal title="Settings" onClose={() => setSettingsOpen(false)} /> : null}
      {oauthOpen ? <Modal title="OAuth 2.0 Debugger" onClose={() => setOauthOpen(false)} /> : null}
    </div>
  );
}
