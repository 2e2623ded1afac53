// The ROR Udore panel: the band with the Clients, Servers, HTTP Proxy and
// Stdio proxy tabs (each in its folder), and the back end's proxy mode in its
// header. The proxy tabs' fields are kept here: they outlast their tabs.
import { X } from "lucide-react";
import { useState } from "react";
import { useOwnStore, useStore } from "../../store/createStore";
import { ClientsTab } from "./clients/ClientsTab";
import { createProxyStore, type ProxyState } from "./proxy/proxy";
import { HttpProxyTab } from "./proxy/HttpProxyTab";
import { StdioProxyTab } from "./proxy/StdioProxyTab";
import { ServersTab } from "./servers/ServersTab";

type Tab = "clients" | "inspect" | "http" | "stdio";

const TABS: { id: Tab; label: string }[] = [
  { id: "clients", label: "Clients" },
  { id: "inspect", label: "Servers" },
  { id: "http", label: "HTTP Proxy" },
  { id: "stdio", label: "Stdio proxy" },
];

const status = (s: ProxyState) => s.status;

export interface McpSuitePanelProps {
  wsPort: number;
  hidden: boolean;
  expand: boolean;
  onClose: () => void;
}

export function McpSuitePanel({ wsPort, hidden, expand, onClose }: McpSuitePanelProps) {
  const [tab, setTab] = useState<Tab>("clients");
  const proxy = useOwnStore(createProxyStore);
  const { running, mode, summary } = useStore(proxy, status);
  const [upstream, setUpstream] = useState("http://localhost:3000");
  const [portText, setPortText] = useState("8080");
  const [stdioCmd, setStdioCmd] = useState("");

  const quickProxy = (url: string) => {
    setUpstream(url);
    setPortText("9999");
    setTab("http");
  };

  return (
    <section
      data-testid="suite-panel"
      hidden={hidden}
      className={`flex flex-col border-b border-muted bg-surface/30 ${expand ? "min-h-0 flex-1" : "max-h-[45vh] shrink-0"}`}
    >
      <div className="flex shrink-0 items-center gap-3 px-4 pt-2 text-xs text-gray-300">
        <span className="font-semibold tracking-wider uppercase">ROR Udore</span>
        {running ? (
          <span className="flex items-center gap-1.5 font-mono text-[10px] text-ok" data-testid="proxy-status">
            <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-ok" />
            {(mode ?? "").toUpperCase()} proxy — {summary}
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
          <HttpProxyTab proxy={proxy} upstream={upstream} portText={portText} onUpstream={setUpstream} onPortText={setPortText} />
        ) : null}
        {tab === "stdio" ? <StdioProxyTab wsPort={wsPort} command={stdioCmd} onCommand={setStdioCmd} /> : null}
      </div>
    </section>
  );
}
