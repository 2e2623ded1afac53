// A server's badge and its one-line entry in the suite's lists.
import type { ReactNode } from "react";
import { badgeClasses, secondLine, secondLineClass, typeClass, type ScannedServer } from "./servers";

export function SourceBadge(props: { source: string; label: string }) {
  return (
    <span className={`rounded border px-1.5 py-px text-[9px] font-medium ${badgeClasses(props.source)}`} data-source={props.source}>
      {props.label}
    </span>
  );
}

export interface ServerRowProps {
  server: ScannedServer;
  selected: boolean;
  httpIntercepting: boolean;
  /** The intercept's proxy address, while there is one (the row shows the server's own). */
  proxyUrl?: string;
  /** A line under the row on the intercept's proxy (restarted, or stopped and why). */
  proxyNote?: { text: string; stopped: boolean } | null;
  discoveredName?: string;
  toolCount?: number;
  onSelect?: (s: ScannedServer) => void;
  onHttpIntercept?: () => void;
  onQuickProxy?: () => void;
  onRemove?: () => void;
}

function SmallButton(props: { title: string; onClick: () => void; always?: boolean; className: string; children: ReactNode }) {
  return (
    <button
      type="button"
      title={props.title}
      className={`shrink-0 rounded px-1 font-mono text-[11px] ${
        props.always ? "" : "opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 focus:opacity-100"
      } ${props.className}`}
      onClick={(e) => {
        e.stopPropagation();
        props.onClick();
      }}
    >
      {props.children}
    </button>
  );
}

export function ServerRow(p: ServerRowProps) {
  const s = p.server;
  const line2 = secondLine(s, p.discoveredName);
  return (
    <div
      className={`group flex items-center gap-1 rounded border ${
        p.selected ? "border-accent/40 bg-accent/10" : "border-transparent hover:bg-white/5"
      }`}
      data-server-id={s.id}
    >
      <button type="button" className="min-w-0 flex-1 px-2 py-1 text-left" onClick={() => p.onSelect?.(s)}>
        <div className="flex items-center gap-1.5 text-[11px]">
          <span className="truncate font-mono text-gray-200">{p.discoveredName ?? s.name}</span>
          <span className={`text-[9px] ${typeClass(s.type)}`}>{s.type}</span>
          {p.toolCount !== undefined ? <span className="text-[9px] text-gray-500">{p.toolCount}t</span> : null}
          {p.httpIntercepting && !p.proxyNote?.stopped ? (
            <span
              title={p.proxyUrl ? "HTTP proxy active: " + p.proxyUrl : "HTTP proxy active"}
              className="h-1.5 w-1.5 animate-pulse rounded-full bg-cyan-400"
            />
          ) : null}
          {s.has_env_secrets ? (
            <span title={"Env: " + s.env_keys.join(", ")} className="text-[9px] text-amber-400">
              🔑
            </span>
          ) : null}
          {s.api_key ? (
            <span title="API key configured" className="text-[9px] text-blue-400">
              🔑
            </span>
          ) : null}
        </div>
        {line2 ? <div className={`truncate font-mono text-[10px] ${secondLineClass(s.type)}`}>{line2}</div> : null}
        {p.proxyNote ? (
          <div
            data-proxy-note={p.proxyNote.stopped ? "stopped" : "restarted"}
            className={`whitespace-normal text-[10px] ${p.proxyNote.stopped ? "text-error" : "text-amber-400"}`}
          >
            {p.proxyNote.text}
          </div>
        ) : null}
      </button>
      {p.onHttpIntercept ? (
        p.httpIntercepting ? (
          <SmallButton title="Stop intercept — revert config" always className="text-red-400 hover:text-red-300" onClick={p.onHttpIntercept}>
            ■
          </SmallButton>
        ) : (
          <SmallButton title="Intercept: start proxy + patch client config" className="text-cyan-400 hover:text-cyan-300" onClick={p.onHttpIntercept}>
            ◉
          </SmallButton>
        )
      ) : null}
      {p.onQuickProxy ? (
        <SmallButton title="Set up HTTP proxy for this server" className="text-gray-400 hover:text-accent" onClick={p.onQuickProxy}>
          ⇒
        </SmallButton>
      ) : null}
      {p.onRemove ? (
        <SmallButton title="Remove" className="text-gray-500 hover:text-error" onClick={p.onRemove}>
          ✕
        </SmallButton>
      ) : null}
    </div>
  );
}
