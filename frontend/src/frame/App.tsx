// The frame: the page's regions and where each sits. The regions read the
// store themselves; nothing here reads the records.
import { useCallback, useEffect, useRef, type ChangeEvent } from "react";
import { McpSuitePanel } from "../features/suite/McpSuitePanel";
import { TIMELINE_MIN } from "../features/timeline/columns";
import { TimelinePanel } from "../features/timeline/TimelinePanel";
import { Sidebar } from "../features/sidebar/Sidebar";
import { ErrorSummary } from "../features/stats/ErrorSummary";
import { StatsBar } from "../features/stats/StatsBar";
import { hideSuite, importTraceFile } from "../store/actions";
import { sidecarPort, useApp } from "../store/state";
import { Banners } from "./Banners";
import { Connections } from "./Connections";
import { DetailSplit } from "./DetailSplit";
import { Dialogs } from "./Dialogs";
import { Header } from "./Header";
import { TipLayer } from "../ui/Tip";
import { installKeyboard } from "./keyboard";

function onImport(e: ChangeEvent<HTMLInputElement>) {
  const file = e.target.files?.[0];
  if (!file) return;
  void importTraceFile(file);
  e.target.value = "";
}

export function App() {
  const tracesShown = useApp((s) => s.tracesShown);
  const suiteShown = useApp((s) => s.suiteShown);
  const port = useApp(sidecarPort);
  const fileInput = useRef<HTMLInputElement>(null);
  const chooseFile = useCallback(() => fileInput.current?.click(), []);
  useEffect(() => installKeyboard(), []);

  return (
    <div className="dark flex h-full w-full overflow-hidden bg-bg text-[#e2e8f0]">
      <Connections />
      <input ref={fileInput} type="file" accept=".mcp-trace,.jsonl" hidden onChange={onImport} data-testid="import-input" />
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col">
        <Banners />
        <Header onImport={chooseFile} />
        <StatsBar />
        <McpSuitePanel wsPort={port} hidden={!suiteShown} expand={!tracesShown} onClose={hideSuite} />
        {tracesShown ? (
          <div className="flex min-h-0 flex-1">
            <div className="flex flex-1 flex-col" style={{ minWidth: TIMELINE_MIN }}>
              <ErrorSummary />
              <div className="min-h-0 flex-1">
                <TimelinePanel />
              </div>
            </div>
            <DetailSplit />
          </div>
        ) : null}
      </main>
      <Dialogs />
      <TipLayer />
    </div>
  );
}
