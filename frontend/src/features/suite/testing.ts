// Helpers for the suite's tests.
import { act } from "@testing-library/react";
import type { ScannedServer } from "./servers";

/** Lets the pending replies of the fake bridge arrive. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

export function server(p: Partial<ScannedServer> & { name: string }): ScannedServer {
  return {
    id: p.source ? `${p.source}:${p.name}` : p.name,
    type: "http",
    source: "cursor",
    source_label: "Cursor",
    has_env_secrets: false,
    env_keys: [],
    ...p,
  };
}

/** A promise with its resolve and reject at hand. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
