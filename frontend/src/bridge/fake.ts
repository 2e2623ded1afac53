// A stand-in for the shell's window.__CORVID__, for tests: commands are
// answered by handlers, events are emitted by the test.
import type { CorvidShell } from "./index";

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handle(cmd: string, fn: FakeHandler): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

export function installFakeBridge(handlers: Record<string, FakeHandler> = {}): FakeBridge {
  const table = new Map<string, FakeHandler>(Object.entries(handlers));
  const callbacks = new Map<number, (msg: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextId = 1;
  const calls: FakeBridge["calls"] = [];
  const shell: CorvidShell = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        const id = nextId++;
        listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(Number(args.eventId));
        return Promise.resolve(null);
      }
      if (cmd === "plugin:app|version" && !table.has(cmd)) return Promise.resolve("0.3.0");
      const fn = table.get(cmd);
      if (!fn) return Promise.reject(`command ${cmd} not found`);
      try {
        return Promise.resolve(fn(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
  };
  window.__CORVID__ = shell;
  return {
    calls,
    handle: (cmd, fn) => void table.set(cmd, fn),
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    listenerCount: (event) => [...listeners.values()].filter((l) => l.event === event).length,
    uninstall() {
      if (window.__CORVID__ === shell) delete window.__CORVID__;
    },
  };
}
