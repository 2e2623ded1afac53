import { invoke } from "../bridge";

export interface UpdateOffer {
  version: string;
  notes: string;
}

export function isWebUrl(text: string): boolean {
  try {
    const u = new URL(text);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

export function Banners(props: {
  sidecarStopped: string | null;
  onDismissSidecar: () => void;
  offer: UpdateOffer | null;
  installing: boolean;
  installFailed: boolean;
  onInstall: () => void;
  onLater: () => void;
}) {
  const { offer } = props;
  return (
    <>
      {props.sidecarStopped !== null ? (
        <div className="flex shrink-0 items-center gap-3 border-b border-error/40 bg-error/10 px-4 py-1.5 text-xs text-red-300" data-testid="sidecar-banner">
          <span className="flex-1">{"Sidecar process stopped: " + props.sidecarStopped + ". Reopen the app to restart."}</span>
          <button type="button" className="text-red-300 hover:text-white" onClick={props.onDismissSidecar}>
            ✕
          </button>
        </div>
      ) : null}
      {offer ? (
        <div className="flex shrink-0 items-center gap-3 border-b border-accent/40 bg-accent/10 px-4 py-1.5 text-xs text-cyan-200" data-testid="update-banner">
          <span>{"v" + offer.version + " available"}</span>
          {offer.notes ? (
            isWebUrl(offer.notes) ? (
              <button
                type="button"
                className="underline hover:text-white"
                onClick={() => void invoke("oauth_open_browser", { url: offer.notes }).catch(() => {})}
              >
                What's new
              </button>
            ) : (
              <span className="min-w-0 truncate text-cyan-300/80" title={offer.notes}>
                {offer.notes}
              </span>
            )
          ) : null}
          {props.installFailed ? <span className="text-red-300">Install failed — try again or update manually.</span> : null}
          <span className="ml-auto flex gap-2">
            <button
              type="button"
              className="rounded bg-accent px-2 py-0.5 text-white disabled:opacity-50"
              disabled={props.installing}
              onClick={props.onInstall}
            >
              {props.installing ? "Installing…" : props.installFailed ? "Retry" : "Install now"}
            </button>
            <button type="button" className="rounded border border-accent/40 px-2 py-0.5 disabled:opacity-50" disabled={props.installing} onClick={props.onLater}>
              Later
            </button>
          </span>
        </div>
      ) : null}
    </>
  );
}
