import { dismissUpdate, installUpdate, openReleaseNotes } from "../features/update/update";
import { NOT_OUR_SERVE } from "../feed/feedController";
import {
  dismissCaptureBanner,
  dismissInterceptsNotice,
  dismissSettingsBanner,
  dismissSidecarBanner,
  STORE_UNUSABLE_PREFIX,
} from "../store/actions";
import { useApp, type StoreRefusal } from "../store/state";

export function isWebUrl(text: string): boolean {
  try {
    const u = new URL(text);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

const PORT_IN_USE = /^port \d+ is in use by another program$/;

/**
 * The banner's text for a stop reason: a busy port, or one held by a program
 * that could not prove it is our serve, is fixed in Settings; anything else
 * by a new start.
 */
export function sidecarBannerText(reason: string): string {
  if (NOT_OUR_SERVE.test(reason)) return "Live feed not connected: " + reason + ". Choose another port in Settings.";
  // serve's own line: "trace store {path}: {error}".
  if (reason.startsWith(STORE_UNUSABLE_PREFIX))
    return "The trace store cannot be used: " + reason.slice(STORE_UNUSABLE_PREFIX.length) + ". Reopen the app once it is mended.";
  const next = PORT_IN_USE.test(reason) ? "Choose another port in Settings." : "Reopen the app to restart.";
  return "Sidecar process stopped: " + reason + ". " + next;
}

export function storeRefusalText(r: StoreRefusal): string {
  return "Captured records are not being stored: " + r.error + " (" + r.lost + (r.lost === 1 ? " record" : " records") + " lost so far).";
}

export function captureDroppedText(n: number): string {
  return (
    (n === 1 ? "1 captured record" : n + " captured records") +
    " never reached Corvid: the relay or intercept that captured " +
    (n === 1 ? "it" : "them") +
    " could not hold " +
    (n === 1 ? "it" : "them") +
    " while the sidecar was unreachable (its standard error says more)."
  );
}

export function settingsUnreadableText(error: string): string {
  return "config.json could not be read (" + error + "); Corvid uses the defaults until you save your settings.";
}

const errorStrip = "flex shrink-0 items-center gap-3 border-b border-error/40 bg-error/10 px-4 py-1.5 text-xs text-red-300";

/** The back end's news: the sidecar stopped, the store refuses records, capture processes gave records up, the settings or the intercepts list could not be read, an update is available. */
export function Banners() {
  const sidecarStopped = useApp((s) => s.sidecarStopped);
  const storeRefusal = useApp((s) => s.storeRefusal);
  const captureDropped = useApp((s) => (s.captureDropped > s.captureDroppedSeen ? s.captureDropped : 0));
  const settingsUnreadable = useApp((s) => s.settingsUnreadable);
  const offer = useApp((s) => s.updateOffer);
  const installing = useApp((s) => s.installing);
  const installFailed = useApp((s) => s.installFailed);
  const interceptsNotice = useApp((s) => s.interceptsNotice);
  return (
    <>
      {interceptsNotice !== null ? (
        <div className="flex shrink-0 items-center gap-3 border-b border-error/40 bg-error/10 px-4 py-1.5 text-xs text-red-300" data-testid="intercepts-banner">
          <span className="flex-1">{"HTTP intercepts not restored: " + interceptsNotice}</span>
          <button type="button" className="text-red-300 hover:text-white" onClick={dismissInterceptsNotice}>
            ✕
          </button>
        </div>
      ) : null}
      {sidecarStopped !== null ? (
        <div className={errorStrip} data-testid="sidecar-banner">
          <span className="flex-1">{sidecarBannerText(sidecarStopped)}</span>
          <button type="button" className="text-red-300 hover:text-white" onClick={dismissSidecarBanner}>
            ✕
          </button>
        </div>
      ) : null}
      {storeRefusal !== null ? (
        <div className={errorStrip} data-testid="store-banner">
          <span className="flex-1">{storeRefusalText(storeRefusal)}</span>
        </div>
      ) : null}
      {captureDropped > 0 ? (
        <div className={errorStrip} data-testid="capture-banner">
          <span className="flex-1">{captureDroppedText(captureDropped)}</span>
          <button type="button" className="text-red-300 hover:text-white" onClick={dismissCaptureBanner}>
            ✕
          </button>
        </div>
      ) : null}
      {settingsUnreadable !== null ? (
        <div className={errorStrip} data-testid="settings-banner">
          <span className="flex-1">{settingsUnreadableText(settingsUnreadable)}</span>
          <button type="button" className="text-red-300 hover:text-white" onClick={dismissSettingsBanner}>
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
                onClick={() => openReleaseNotes(offer.notes)}
              >
                What's new
              </button>
            ) : (
              <span className="min-w-0 truncate text-cyan-300/80" title={offer.notes}>
                {offer.notes}
              </span>
            )
          ) : null}
          {installFailed ? <span className="text-red-300">Install failed — try again or update manually.</span> : null}
          <span className="ml-auto flex gap-2">
            <button
              type="button"
              className="rounded bg-accent px-2 py-0.5 text-white disabled:opacity-50"
              disabled={installing}
              onClick={() => void installUpdate()}
            >
              {installing ? "Installing…" : installFailed ? "Retry" : "Install now"}
            </button>
            <button type="button" className="rounded border border-accent/40 px-2 py-0.5 disabled:opacity-50" disabled={installing} onClick={dismissUpdate}>
              Later
            </button>
          </span>
        </div>
      ) : null}
    </>
  );
}
