// A store outside React: one state value, replaced whole on every change, and
// the components that read it through a selector. A component re-renders only
// when what its selector returns changes (compared with Object.is), so a
// selector must return a value kept in the state, not one it builds anew.
import { useEffect, useState, useSyncExternalStore } from "react";

export interface Store<S> {
  get(): S;
  /** Merges the changed fields into a new state and tells every reader; a patch that changes nothing is dropped. */
  set(patch: Partial<S> | ((s: S) => Partial<S>)): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const p = typeof patch === "function" ? patch(state) : patch;
      let changed = false;
      for (const k in p) {
        if (!Object.is(p[k], state[k])) {
          changed = true;
          break;
        }
      }
      if (!changed) return;
      state = { ...state, ...p };
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

/** What `select` reads from the store, kept up to date. */
export function useStore<S extends object, T>(store: Store<S>, select: (s: S) => T): T {
  return useSyncExternalStore(
    store.subscribe,
    () => select(store.get()),
    () => select(store.get()),
  );
}

/**
 * A store a component keeps for itself (a dialog's form, a suite tab's lists,
 * the replies of their calls), with what it does on its own: `start` sends its
 * first requests and starts its polls, and returns what stops them, after
 * which late replies are dropped. Plain code, so it is tested without React.
 */
export interface OwnStore<S extends object> {
  store: Store<S>;
  start(): () => void;
}

/**
 * The opening of an own store whose first requests go once (a component's
 * strict-mode second mount sends none) and whose replies count while it is
 * open: `start` for the store, `isOpen` for its replies.
 */
export function openOnce(first: () => void): { start(): () => void; isOpen(): boolean } {
  let open = false;
  let sent = false;
  return {
    start() {
      open = true;
      if (!sent) {
        sent = true;
        first();
      }
      return () => void (open = false);
    },
    isOpen: () => open,
  };
}

/** The calling component's own store: made once, started while the component is mounted. */
export function useOwnStore<F extends { start(): () => void }>(make: () => F): F {
  const [own] = useState(make);
  useEffect(() => own.start(), [own]);
  return own;
}
