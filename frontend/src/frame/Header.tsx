// The header: the counts and the live status, each reading its own figures,
// and the toolbar, which reads none of the records and so is not drawn again
// when they change.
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
import { ConnectionStatus } from "../feed/views/ConnectionStatus";
import { exportCsv } from "../exports/csv";
import { openDialog, toggleSuite, toggleTraces } from "../store/actions";
import { reconnectFeed } from "../store/feed";
import { app, useApp } from "../store/state";
import { iconBtn } from "../ui/buttons";

function CallCount() {
  const visible = useApp((s) => s.visible.length);
  const total = useApp((s) => s.pairs.length);
  return (
    <span className="font-mono text-[11px] text-gray-400" data-testid="call-count">
      {visible + " / " + total + " calls"}
    </span>
  );
}

function LiveStatus() {
  const connected = useApp((s) => s.connected);
  const count = useApp((s) => s.live.length);
  const aggregatorUrl = useApp((s) => s.settings.aggregator_url);
  const refusal = useApp((s) => s.storeRefusal);
  return (
    <ConnectionStatus connected={connected} count={count} onReconnect={reconnectFeed} aggregatorUrl={aggregatorUrl} storeRefusal={refusal} />
  );
}

function CsvExportButton() {
  const n = useApp((s) => s.visible.length);
  return (
    <button
      type="button"
      className={iconBtn()}
      title={"Export " + n + " visible pairs as CSV"}
      disabled={n === 0}
      onClick={() => exportCsv(app.get().visible)}
    >
      <FileDown size={14} />
    </button>
  );
}

export function Header(props: { onImport: () => void }) {
  const tracesShown = useApp((s) => s.tracesShown);
  const suiteShown = useApp((s) => s.suiteShown);
  return (
    <header className="flex h-11 shrink-0 items-center gap-3 border-b border-muted bg-surface px-4">
      <span className="font-mono text-sm font-bold text-accent">Corvid</span>
      <CallCount />
      <div className="ml-auto flex items-center gap-1">
        <LiveStatus />
        <span className="mx-1 h-5 w-px bg-muted" />
        <button type="button" className={iconBtn()} title="Import .mcp-trace file" onClick={props.onImport}>
          <FileUp size={14} />
        </button>
        <CsvExportButton />
        <button
          type="button"
          className={iconBtn()}
          title="Compare two sessions (tool schemas + capabilities)"
          onClick={() => openDialog({ kind: "compare-sessions" })}
        >
          <GitCompare size={14} />
        </button>
        <button type="button" className={iconBtn()} title="Check JSON-RPC / MCP conformance" onClick={() => openDialog({ kind: "conformance" })}>
          <ShieldCheck size={14} />
        </button>
        <button type="button" className={iconBtn()} title="OAuth 2.0 Debugger" onClick={() => openDialog({ kind: "oauth" })}>
          <KeyRound size={14} />
        </button>
        <button type="button" className={iconBtn(tracesShown)} title={tracesShown ? "Hide traces" : "Show traces"} onClick={toggleTraces}>
          <ListIcon size={14} />
        </button>
        <button type="button" className={iconBtn(suiteShown)} title="Launch Proxy" onClick={toggleSuite}>
          <Terminal size={14} />
        </button>
        <button type="button" className={iconBtn()} title="Settings (Ctrl+,)" onClick={() => openDialog({ kind: "settings" })}>
          <SettingsIcon size={14} />
        </button>
      </div>
    </header>
  );
}
