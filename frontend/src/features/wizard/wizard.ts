// The aggregator wizard's rules, state and calls, apart from its component.
import { errorText, invoke, type DockerStatus } from "../../bridge";
import { createStore } from "../../store/createStore";
import { updateSettings } from "../../store/settings";

export const DEFAULT_AGGREGATOR_PORT = 8800;
export const HEALTH_ATTEMPTS = 45;
export const HEALTH_INTERVAL_MS = 2000;
export const DOCKER_DOWNLOAD_URL = "https://www.docker.com/products/docker-desktop/";

/** The port a text in the port field gives: 8800 for no number or 0, else clamped into 1024..65535. */
export function clampAggregatorPort(text: string): number {
  const n = Number(text);
  const v = Number.isNaN(n) || n === 0 ? DEFAULT_AGGREGATOR_PORT : n;
  return Math.min(65535, Math.max(1024, v));
}

/** A fresh key: a random version-4 UUID without its dashes, 32 hex digits. */
export function randomKey(): string {
  return crypto.randomUUID().replace(/-/g, "");
}

export const localAddress = (port: number) => "http://localhost:" + port;

// The wizard's state and calls: a store of its own for as long as it is open.

export type Step = "mode" | "docker-check" | "configure" | "deploying" | "report" | "connect";
export type ConnectTest = "idle" | "checking" | "ok" | "fail";

export interface WizardState {
  step: Step;
  /** The last docker check's answer; null before the first. */
  docker: DockerStatus | null;
  checking: boolean;
  port: number;
  apiKey: string;
  progress: string;
  /** Seconds waited for health so far. */
  elapsed: number;
  error: string | null;
  stopping: boolean;
  lanIps: string[];
  /** The key the deployment runs with, as the back end kept it. */
  keyInEffect: string;
  connectUrl: string;
  connectKey: string;
  connectTest: ConnectTest;
}

const NO_DOCKER: DockerStatus = { installed: false, running: false, version: "" };
export const HEALTH_TIMEOUT =
  "Containers started but /health did not respond within 90s. Open Docker Desktop to check logs, then Stop & retry.";
const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** The wizard over the saved aggregator address and key, which the connect step starts from. */
export function createWizard(saved: { url: string; key: string }) {
  const apiKey = randomKey();
  // The database's password goes to the deployment only: it is never shown.
  const pgPassword = randomKey();
  const store = createStore<WizardState>({
    step: "mode",
    docker: null,
    checking: false,
    port: DEFAULT_AGGREGATOR_PORT,
    apiKey,
    progress: "",
    elapsed: 0,
    error: null,
    stopping: false,
    lanIps: [],
    keyInEffect: apiKey,
    connectUrl: saved.url,
    connectKey: saved.key,
    connectTest: "idle",
  });
  const set = store.set;
  // Once closed, the replies of calls still running are dropped.
  let open = true;

  async function checkDocker(): Promise<void> {
    set({ checking: true });
    let status: DockerStatus;
    try {
      status = await invoke("aggregator_docker_status");
    } catch {
      status = NO_DOCKER;
    }
    if (open) set({ docker: status, checking: false });
  }

  return {
    store,
    start() {
      open = true;
      return () => void (open = false);
    },
    /** Goes to a step; the docker check asks again each time it is shown. */
    goTo(step: Step): void {
      set({ step });
      if (step === "docker-check") void checkDocker();
    },
    checkDocker,
    setPort: (text: string) => set({ port: clampAggregatorPort(text) }),
    setApiKey: (apiKey: string) => set({ apiKey }),
    /** Deploys, then waits for health attempt by attempt; a failure goes back to the form with its error. */
    async deploy(): Promise<void> {
      const { port, apiKey } = store.get();
      const local = localAddress(port);
      set({ step: "deploying", error: null, elapsed: 0, progress: "Pulling images & starting containers…" });
      try {
        const reply = await invoke("aggregator_deploy", { config: { port, api_key: apiKey, pg_password: pgPassword, image: null } });
        if (open) set({ keyInEffect: reply.api_key, progress: "Containers up — waiting for health…" });
        let healthy = false;
        for (let i = 1; i <= HEALTH_ATTEMPTS && !healthy; i++) {
          await wait(HEALTH_INTERVAL_MS);
          if (open) set({ elapsed: 2 * i });
          healthy = (await invoke("aggregator_health", { url: local })) === true;
        }
        if (!healthy) throw new Error(HEALTH_TIMEOUT);
        const ips = await invoke("aggregator_lan_ips");
        if (open) set({ lanIps: ips, step: "report" });
      } catch (e) {
        if (open) set({ error: e instanceof Error ? "Error: " + e.message : errorText(e), step: "configure" });
      }
    },
    /** Stops the containers; the error goes whether or not the stop succeeds. */
    async stopContainers(): Promise<void> {
      set({ stopping: true });
      try {
        await invoke("aggregator_down");
      } catch {
        // the error box goes all the same
      }
      if (open) set({ stopping: false, error: null });
    },
    /** A new address needs a new test before it is saved. */
    setConnectUrl: (connectUrl: string) => set({ connectUrl, connectTest: "idle" }),
    setConnectKey: (connectKey: string) => set({ connectKey }),
    async testConnect(): Promise<void> {
      set({ connectTest: "checking" });
      let ok: boolean;
      try {
        ok = (await invoke("aggregator_health", { url: store.get().connectUrl })) === true;
      } catch {
        ok = false;
      }
      if (open) set({ connectTest: ok ? "ok" : "fail" });
    },
    /** Saves the address and key (an empty key absent); true when saved with the wizard still open. */
    async save(url: string, key: string): Promise<boolean> {
      try {
        await updateSettings({ aggregator_url: url, aggregator_api_key: key || undefined });
      } catch {
        return false; // the wizard stays open at its step
      }
      return open;
    },
    openDownload: () => void invoke("oauth_open_browser", { url: DOCKER_DOWNLOAD_URL }).catch(() => {}),
  };
}

export type Wizard = ReturnType<typeof createWizard>;
