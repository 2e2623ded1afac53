// The OAuth debugger's state and calls: the form, the status the sidecar
// reports (polled every 2 s while the debugger is open), and the outcome of
// the last action. A store of its own, made when the debugger opens.
import { errorText, invoke, type OAuthStatus } from "../../bridge";
import { createStore } from "../../store/createStore";
import { configOf, defaultOAuthForm, takeOver, type OAuthForm } from "./format";

export const POLL_MS = 2000;

export interface DebuggerState {
  form: OAuthForm;
  status: OAuthStatus | null;
  busy: boolean;
  error: string | null;
  info: string | null;
}

const clientIdOf = (s: OAuthStatus | null) => s?.config?.client_id ?? undefined;

export function createOAuthDebugger() {
  const store = createStore<DebuggerState>({ form: defaultOAuthForm, status: null, busy: false, error: null, info: null });
  const set = store.set;
  // Polls are numbered: a reply applies only when newer than the last one
  // applied, and never when its poll was sent before a Clear finished.
  let sent = 0;
  let applied = 0;
  let cleared = 0;
  let open = false;

  /** A new status; a stored configuration with another client id replaces the form (never the secret). */
  function showStatus(status: OAuthStatus): void {
    set((s) => {
      const config = status.config;
      const takes = config && clientIdOf(status) !== clientIdOf(s.status);
      return takes ? { status, form: takeOver(s.form, config) } : { status };
    });
  }

  async function poll(): Promise<void> {
    const n = ++sent;
    try {
      const r = await invoke("oauth_get_status");
      if (!open || n <= applied || n <= cleared) return;
      if (r && r.ok === true && r.status) {
        applied = n;
        showStatus(r.status);
      }
    } catch {
      // polling failures are silent
    }
  }

  /** Runs `action` with the debugger busy; a rejection shows as the error. */
  async function busyWith(action: () => Promise<void>): Promise<void> {
    set({ busy: true });
    try {
      await action();
    } catch (e) {
      set({ error: errorText(e) });
    } finally {
      set({ busy: false });
    }
  }

  return {
    store,
    start() {
      open = true;
      void poll();
      const timer = setInterval(() => void poll(), POLL_MS);
      return () => {
        open = false;
        clearInterval(timer);
      };
    },
    poll,
    edit: (p: Partial<OAuthForm>) => set((s) => ({ form: { ...s.form, ...p } })),
    /** Configures the client from the form; an authorization URL in the reply opens in the browser. */
    authorize(): Promise<void> {
      set({ error: null, info: null });
      return busyWith(async () => {
        const r = await invoke("oauth_configure", { config: configOf(store.get().form) });
        if (r?.ok !== true) {
          set({ error: r?.error ?? "configure failed" });
        } else if (r.auth_url) {
          await invoke("oauth_open_browser", { url: r.auth_url });
          set({ info: "Browser opened. After authorizing, come back here — the token will appear automatically." });
        } else {
          set({ info: "Token acquired via client credentials." });
          void poll();
        }
      });
    },
    refresh(): Promise<void> {
      set({ error: null });
      return busyWith(async () => {
        const r = await invoke("oauth_refresh");
        if (r?.ok === true) void poll();
        else set({ error: r?.error ?? "refresh failed" });
      });
    },
    /** Clears the token and the configuration; a failure shows its error and changes nothing else. */
    async clear(): Promise<void> {
      set({ error: null, info: null });
      try {
        await invoke("oauth_clear");
      } catch (e) {
        set({ error: errorText(e) });
        return;
      }
      cleared = sent;
      set({ status: null, form: defaultOAuthForm });
    },
  };
}

export type OAuthDebuggerStore = ReturnType<typeof createOAuthDebugger>;
