// The OAuth 2.0 debugger: configures the sidecar's OAuth client, starts an
// authorisation and shows the token the sidecar holds, polled every 2 s.
import type { ReactNode } from "react";
import { ExternalLink, KeyRound, RefreshCw, Trash2, X } from "lucide-react";
import { useOwnStore, useStore } from "../../store/createStore";
import { sidecarPort, useApp } from "../../store/state";
import { ModalFrame } from "../../ui/Modal";
import { CollapsibleJson } from "./CollapsibleJson";
import { createOAuthDebugger } from "./debugger";
import { formatExpiry } from "./format";

const input =
  "w-full min-w-0 rounded border border-muted bg-bg px-2 py-1 text-[12px] text-gray-100 placeholder:text-gray-600 focus:border-accent focus:outline-none";
const button =
  "inline-flex items-center gap-1 rounded border border-muted px-3 py-1 text-[12px] text-gray-200 hover:border-accent disabled:cursor-not-allowed disabled:opacity-40";

function Field(props: { label: string; note?: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1 text-[12px] text-gray-300">
      <span>
        {props.label}
        {props.note ? <span className="text-gray-500">{" " + props.note}</span> : null}
      </span>
      {props.children}
    </label>
  );
}

export function OAuthDebugger(props: { isOpen: boolean; onClose: () => void }) {
  if (!props.isOpen) return null;
  return <Debugger onClose={props.onClose} />;
}

function Debugger({ onClose }: { onClose: () => void }) {
  const d = useOwnStore(createOAuthDebugger);
  const { form, status, busy, error, info } = useStore(d.store, (s) => s);
  const code = form.grant_type === "authorization_code";
  const hasToken = status?.has_token === true;
  // The callback is served by the running serve, on its port.
  const port = useApp(sidecarPort);

  const mainLabel = code ? (busy ? "Opening…" : hasToken ? "Re-authorize" : "Authorize") : busy ? "Fetching…" : "Get Token";
  const mainDisabled = busy || form.client_id === "" || form.token_url === "" || (code && form.auth_url === "");

  return (
    // Its close buttons are the way out: Escape does nothing.
    <ModalFrame
      label="OAuth 2.0 Debugger"
      className="flex max-h-[90vh] w-[560px] max-w-[95vw] flex-col overflow-hidden rounded-lg border border-muted bg-surface text-gray-200 shadow-xl"
    >
      <div className="flex items-center gap-2 border-b border-muted px-4 py-2">
        <KeyRound size={14} className="text-accent" />
        <h2 className="text-sm font-semibold text-gray-100">OAuth 2.0 Debugger</h2>
        <button type="button" title="Close" aria-label="Close" className="ml-auto text-gray-500 hover:text-gray-200" onClick={onClose}>
          <X size={14} />
        </button>
      </div>

      <div className="flex flex-col gap-3 overflow-y-scroll px-4 py-3">
        {error !== null ? (
          <div className="rounded border border-error/50 bg-error/10 p-2 text-[12px] text-error" data-testid="oauth-error">
            {error}
          </div>
        ) : info !== null ? (
          <div className="rounded border border-ok/50 bg-ok/10 p-2 text-[12px] text-ok" data-testid="oauth-info">
            {info}
          </div>
        ) : null}

        {hasToken && status ? (
          <div className="flex flex-col gap-1 rounded border border-ok/40 bg-bg p-3 text-[12px]" data-testid="token-card">
            <div className="flex items-center gap-2">
              <span className="font-semibold text-ok">Token Active</span>
              <div className="ml-auto flex gap-1">
                {status.has_refresh_token ? (
                  <button type="button" title="Force refresh" aria-label="Force refresh" disabled={busy} className="text-gray-400 hover:text-gray-100 disabled:opacity-40" onClick={() => void d.refresh()}>
                    <RefreshCw size={12} />
                  </button>
                ) : null}
                <button type="button" title="Clear token" aria-label="Clear token" className="text-gray-400 hover:text-gray-100" onClick={() => void d.clear()}>
                  <Trash2 size={12} />
                </button>
              </div>
            </div>
            {status.expires_at && status.expires_at > 0 ? (
              <div className={status.is_expired ? "text-error" : "text-gray-300"}>{"Expires: " + formatExpiry(status.expires_at)}</div>
            ) : null}
            {status.scope ? <div className="text-gray-300">{"Scopes: " + status.scope}</div> : null}
            {status.token_type ? <div className="text-gray-300">{"Type: " + status.token_type}</div> : null}
            <CollapsibleJson label="JWT payload" value={status.decoded_payload} />
            <CollapsibleJson label="JWT header" value={status.decoded_header} />
          </div>
        ) : null}

        <h3 className="text-[10px] font-semibold tracking-wider text-gray-400 uppercase">Configuration</h3>
        <Field label="Grant Type">
          <select className={input} value={form.grant_type} onChange={(e) => d.edit({ grant_type: e.target.value })}>
            <option value="authorization_code">Authorization Code + PKCE (recommended)</option>
            <option value="client_credentials">Client Credentials</option>
          </select>
        </Field>
        <Field label="Client ID">
          <input className={input} placeholder="your-client-id" value={form.client_id} onChange={(e) => d.edit({ client_id: e.target.value })} />
        </Field>
        <Field label="Client Secret" note={code ? "(leave empty for public clients)" : undefined}>
          <input type="password" className={input} placeholder="••••••••" value={form.client_secret} onChange={(e) => d.edit({ client_secret: e.target.value })} />
        </Field>
        {code ? (
          <Field label="Authorization URL">
            <input type="url" className={input} placeholder="https://auth.example.com/oauth/authorize" value={form.auth_url} onChange={(e) => d.edit({ auth_url: e.target.value })} />
          </Field>
        ) : null}
        <Field label="Token URL">
          <input type="url" className={input} placeholder="https://auth.example.com/oauth/token" value={form.token_url} onChange={(e) => d.edit({ token_url: e.target.value })} />
        </Field>
        <Field label="Scopes (space-separated)">
          <input className={input} placeholder="openid profile email" value={form.scopes} onChange={(e) => d.edit({ scopes: e.target.value })} />
        </Field>
        {code ? (
          <Field label="Redirect URI" note="(auto-set to sidecar callback if empty)">
            <input type="url" className={input} placeholder={`http://127.0.0.1:${port}/oauth/callback`} value={form.redirect_uri} onChange={(e) => d.edit({ redirect_uri: e.target.value })} />
          </Field>
        ) : null}
        <p className="text-[11px] text-gray-500">
          {"Once a token is active, the HTTP proxy will inject"}{" "}
          <code className="font-mono text-gray-300">Authorization: Bearer …</code>{" "}
          {"on all outgoing requests where no Authorization header is present."}
        </p>
      </div>

      <div className="flex items-center gap-2 border-t border-muted px-4 py-2">
        <button type="button" className={button} disabled={!hasToken && !status?.config} onClick={() => void d.clear()}>
          <Trash2 size={12} />
          Clear
        </button>
        <div className="ml-auto flex gap-2">
          <button type="button" className={button} onClick={onClose}>
            Close
          </button>
          <button type="button" className={button + " border-accent/60 bg-accent/15 text-accent"} disabled={mainDisabled} onClick={() => void d.authorize()}>
            {code ? <ExternalLink size={12} /> : <KeyRound size={12} />}
            {mainLabel}
          </button>
        </div>
      </div>
    </ModalFrame>
  );
}
