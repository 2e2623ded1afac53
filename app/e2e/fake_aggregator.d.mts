// Types of the aggregator stand-in, for the page's TypeScript tests.
export interface FakeAggregatorOptions {
  /** 0: a free port. */
  port?: number;
  /** The X-API-Key and ?key= the stand-in wants; "" admits every caller. */
  key?: string;
  /** The origins CORS admits; the app's own by default. */
  origins?: string[];
  /** How long it waits before it listens. */
  delayMs?: number;
}

export interface FakeAggregator {
  readonly port: number;
  /** Every record posted, oldest first. */
  readonly traces: unknown[];
  readonly clientCount: number;
  /** Sends one frame to every feed client. */
  broadcast(frame: unknown): void;
  stop(): Promise<void>;
}

export function startFakeAggregator(options?: FakeAggregatorOptions): Promise<FakeAggregator>;
