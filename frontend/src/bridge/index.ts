// The only module that touches the shell's page-side bridge, window.__CORVID__.
// Everything else calls these functions; tests install a fake __CORVID__
// (see ./fake.ts) and exercise the real code path.
import type { CommandArgs, CommandName, CommandResult, EventMap } from "./commands";

export type { CommandMap, CommandName, EventMap, Settings, SidecarAuth, GetTracesResult } from "./commands";
export type { DeployConfig, DeployResult, DockerStatus, OAuthConfig, OAuthReply, OAuthStatus } from "./commands";
export type { Direction, FeedFrame, ReplayResult, TraceRecord } from "./feed";

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface CorvidShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (msg: unknown) => void, once?: boolean): number;
}

declare global {
  interface Window {
    __CORVID__?: CorvidShell;
  }
}

function shell(): CorvidShell {
  const s = typeof window !== "undefined" ? window.__CORVID__ : undefined;
  if (!s) throw new Error("the shell bridge is not available");
  return s;
}

/** The text of a rejection, as the back end gave it. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

function call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return shell().invoke(cmd, args).catch((e: unknown) => Promise.reject(errorText(e)));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

/** Calls a back-end command; rejects with the back end's error text. */
export function invoke<K extends CommandName>(
  cmd: K,
  ...args: CommandArgs<K> extends Record<string, never> ? [] | [CommandArgs<K>] : [CommandArgs<K>]
): Promise<CommandResult<K>> {
  return call(cmd, (args[0] ?? {}) as Record<string, unknown>) as Promise<CommandResult<K>>;
}

export type Unlisten = () => void;

/** Listens for a back-end event; resolves to the function that stops listening. */
export async function listen<E extends keyof EventMap>(
  event: E,
  handler: (payload: EventMap[E]) => void,
): Promise<Unlisten> {
  const handlerId = shell().transformCallback((msg) => {
    const m = msg as ShellEvent<EventMap[E]> | null;
    if (m && typeof m === "object") handler(m.payload);
  });
  const eventId = (await call("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler: handlerId,
  })) as number;
  return () => {
    void unlisten(event, eventId).catch(() => {});
  };
}

export function unlisten(event: string, eventId: number): Promise<void> {
  return call("plugin:event|unlisten", { event, eventId }) as Promise<void>;
}

/** The application's version ("0.3.0"). */
export function appVersion(): Promise<string> {
  return call("plugin:app|version", {}) as Promise<string>;
}

/** The system's folder picker: the chosen path, or null when cancelled. */
export function openFolder(): Promise<string | null> {
  return call("plugin:dialog|open", { options: { directory: true, multiple: false } }) as Promise<
    string | null
  >;
}
