// The HTTP Proxy tab: the back end's HTTP proxy between an AI client and one
// upstream server, launched from the typed upstream and port, and its address.
import { useStore } from "../../../store/createStore";
import { copyText, textField } from "../shared/widgets";
import type { ProxyState, ProxyStore } from "./proxy";

const button = "rounded border px-3 py-0.5 text-[11px] disabled:opacity-50";
const caption = "mb-0.5 block text-[10px] text-gray-400";
const all = (s: ProxyState) => s;

export interface HttpProxyTabProps {
  proxy: ProxyStore;
  /** The form's fields, kept by the panel: the Servers tab's ⇒ fills them in, and they outlast the tab. */
  upstream: string;
  portText: string;
  onUpstream: (text: string) => void;
  onPortText: (text: string) => void;
}

export function HttpProxyTab({ proxy, upstream, portText, onUpstream, onPortText }: HttpProxyTabProps) {
  const { status, error, busy, proxyUrl, notice } = useStore(proxy, all);
  return (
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
          <button type="button" className="ml-auto text-[10px] text-green-400 hover:text-green-200" onClick={() => copyText(proxyUrl)}>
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
            onChange={(e) => onUpstream(e.target.value)}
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
            onChange={(e) => onPortText(e.target.value)}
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
      {notice ? (
        <div className="text-warn" data-testid="proxy-notice">
          {notice}
        </div>
      ) : null}
      {error ? (
        <div className="font-mono text-error" data-testid="proxy-error">
          {error}
        </div>
      ) : null}
    </div>
  );
}
