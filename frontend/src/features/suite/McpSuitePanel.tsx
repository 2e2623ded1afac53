// The ROR Udore panel: the band with the Clients, Servers, HTTP Proxy and
// Stdio proxy tabs, and the back end's proxy mode in its header.
import { X } from "lucide-react";
import { useState } from "react";
import { useOwnStore, useStore } from "../../store/createStore";
import { ClientsTab } from "./ClientsTab";
import { createProxyStore, type ProxyState } from "./proxy";
import { ServersTab } from "./ServersTab";
import { textField } from "./widgets";

type Tab = "clients" | "inspect" | "http" | "stdio";

const TABS: { id: Tab; label: string }[] = [
  { id: "clients", label: "Clients" },
  { id: "inspect", label: "Servers" },
  { id: "http", label: "HTTP Proxy" },
  { id: "stdio", label: "Stdio proxy" },
];

export function stdioCommandLine(text: string, wsPort: number): string {
  const cmd = text.trim();
  return cmd ? `corvid-sidecar stdio --cmd "${cmd}" --ws-port ${wsPort}` : "";
}

function copy(text: string) {
  void navigator.clipboard?.writeText(text).catch(() => {});
}

const button = "rounded border px-3 py-0.5 text-[11px] disabled:opacity-50";
const caption = "mb-0.5 block text-[10px] text-gray-400";
const all = (s: ProxyState) => s;

export interface McpSuitePanelProps {
  wsPort: number;
  hidden: boolean;
  expand: boolean;
  onClose: () => void;
}

export function McpSuitePanel({ wsPort, hidden, expand, onClose }: McpSuitePanelProps) {
  const [tab, setTab] = useState<Tab>("clients");
  const proxy = useOwnStore(createProxyStore);
  const { status, error, busy, proxyUrl } = useStore(proxy, all);
  const [upstream, setUpstream] = useState("http://localhost:3000");
  const [portText, setPortText] = useState("8080");
  const [stdioCmd, setStdioCmd] = useState("");

  const quickProxy = (url: string) => {
    setUpstream(url);
    setPortText("9999");
    setTab("http");
  };

  const line = stdioCommandLine(stdioCmd, wsPort);

  return (
    <section
      data-testid="suite-panel"
      hidden={hidden}
      className={`flex flex-col border-b border-muted bg-surface/30 ${expand ? "min-h-0 flex-1" : "max-h-[45vh] shrink-0"}`}
    >
      <div className="flex shrink-0 items-center gap-3 px-4 pt-2 text-xs text-gray-300">
        <span className="font-semibold tracking-wider uppercase">ROR Udore</span>
        {status.running ? (
          <span className="flex items-center gap-1.5 font-mono text-[10px] text-ok" data-testid="proxy-status">
            <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-ok" />
            {(status.mode ?? "").toUpperCase()} proxy — {status.summary}
          </span>
        ) : null}
        <button type="button" aria-label="Close" title="Close" className="ml-auto text-gray-500 hover:text-gray-200" onClick={onClose}>
          <X size={12} />
        </button>
      </div>
      <div className="flex shrink-0 gap-3 border-b border-muted px-4 text-[11px]" role="tablist">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            className={`-mb-px border-b-2 px-1 py-1 ${tab === t.id ? "border-accent text-accent" : "border-transparent text-gray-400 hover:text-gray-200"}`}
            onClick={() => setTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div hidden={tab !== "clients"}>
          <ClientsTab wsPort={wsPort} />
        </div>
        <div hidden={tab !== "inspect"}>
          <ServersTab wsPort={wsPort} onQuickProxy={quickProxy} />
        </div>
        {tab === "http" ? (
          <div className="max-w-xl space-y-3 p-4 text-[11px] text-gray-400">
            <p>
              Intercept traffic between an AI client and any HTTP MCP server (streamable-HTTP or SSE). Set <b className="text-gray-200">Upstream</b> to the
              server's base URL, launch the proxy, then point your MCP client at the proxy URL instead — all traffic appears in the timeline. Active servers
              in the <b className="text-gray-200">Servers</b> tab show a <span className="font-mono">⇒</span> button to pre-fill this form.
            </p>
            {proxyUrl && status.running ? (
              <div className="flex items-center gap-2 rounded border border-green-800 bg-green-950/40 p-2">
                <span className="text-[10px] text-green-400">Proxy URL</span>
                <span className="font-mono text-green-300" data-testid="proxy-url">
                  {proxyUrl}
                </span>
                <button type="button" className="ml-auto text-[10px] text-green-400 hover:text-green-200" onClick={() => copy(proxyUrl)}>
                  Copy
                </button>
              </div>
            ) : null}
            <div className="flex gap-2">
              <label className="flex-1">
                <span className={caption}>Upstream URL</span>
                <input
                  className={textField}
                  placeholder="http://localhost:3000"
                  value={upstream}
                  disabled={status.running}
                  onChange={(e) => setUpstream(e.target.value)}
                />
              </label>
              <label className="w-28">
                <span className={caption}>Listen port</span>
                <input
                  className={textField}
                  type="number"
                  min={1}
                  max={65535}
                  value={portText}
                  disabled={status.running}
                  onChange={(e) => setPortText(e.target.value)}
                />
              </label>
            </div>
            {status.running ? (
              <button type="button" disabled={busy} className={`${button} border-red-800 text-red-400`} onClick={() => void proxy.stop()}>
                {busy ? "Stopping…" : "Stop"}
              </button>
            ) : (
              <button type="button" disabled={busy} className={`${button} border-accent/50 text-accent`} onClick={() => void proxy.launch(upstream, portText)}>
                {busy ? "Launching…" : "Launch"}
              </button>
            )}
            {error ? (
              <div className="font-mono text-error" data-testid="proxy-error">
                {error}
              </div>
            ) : null}
          </div>
        ) : null}
        {tab === "stdio" ? (
          <div className="max-w-xl space-y-2 p-4 text-[11px] text-gray-400">
            <label className="block">
              <span className={caption}>MCP server command</span>
              <input
                className={textField}
                placeholder="e.g. npx @modelcontextprotocol/server-github"
                value={stdioCmd}
                onChange={(e) => setStdioCmd(e.target.value)}
              />
            </label>
            {line ? (
              <>
                <div>Configure your MCP client to run this command instead:</div>
                <div className="flex items-center gap-2 rounded border border-muted bg-bg p-2">
                  <code className="min-w-0 flex-1 font-mono break-all text-green-400" data-testid="stdio-line">
                    {line}
                  </code>
                  <button type="button" title="Copy" className="text-[10px] text-gray-400 hover:text-gray-200" onClick={() => copy(line)}>
                    Copy
                  </button>
                </div>
                <div>The proxy broadcasts traces to this corvid on WS port {wsPort}.</div>
              </>
            ) : null}
          </div>
        ) : null}
      </div>
    </section>
  );
}
