// The real sidecar in serve mode for the browser tests: started the way the
// back end starts it (the token in CRVD_AUTH_TOKEN, --ws-port, --db), fed
// through its own /inject-batch, and its history read with get-traces, as
// the back end's get_recent_traces does.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import type { Page } from "playwright-core";
import { WebSocket } from "ws";

/** Where the build puts the programs (`make build`). */
export const BIN_DIR = process.env.CORVID_BIN_DIR ?? join(import.meta.dirname, "..", "..", "build", "bin");
export const SIDECAR = join(BIN_DIR, "corvid-sidecar");
export const PAGE_POLICY = join(BIN_DIR, "corvid_page_policy");

export function requireBuiltPrograms(): void {
  for (const p of [SIDECAR, PAGE_POLICY]) {
    if (!existsSync(p)) throw new Error(`${p} is missing: the browser tests need the built programs (make build)`);
  }
}

export interface Record_ {
  session_id: string;
  ts: number;
  [k: string]: unknown;
}

/** A port nothing listens on just now. */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address() as { port: number };
      srv.close(() => resolve(port));
    });
  });
}

const START_TIMEOUT_MS = 10000;

/** One serve process; resolves once it listens. */
function startServe(port: number, db: string, token: string, origins: string): Promise<ChildProcess> {
  const child = spawn(SIDECAR, ["serve", "--ws-port", String(port), "--db", db], {
    env: { ...process.env, CRVD_AUTH_TOKEN: token, CRVD_PARENT_PID: String(process.pid), CRVD_INJECT_ORIGINS: origins },
    stdio: ["ignore", "ignore", "pipe"],
  });
  return new Promise((resolve, reject) => {
    let err = "";
    const fail = (why: string) => {
      clearTimeout(timer);
      child.kill("SIGKILL");
      reject(new Error(`corvid-sidecar serve on ${port}: ${why}\n${err}`));
    };
    const timer = setTimeout(() => fail("not listening after " + START_TIMEOUT_MS + " ms"), START_TIMEOUT_MS);
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (chunk: string) => {
      err += chunk;
      if (err.includes(`listening on 127.0.0.1:${port}`)) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.once("exit", (code, sig) => fail(`ended (${code ?? sig}) before listening`));
    child.once("error", (e) => fail(e.message));
  });
}

function stopProcess(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

async function post(port: number, token: string, path: string, body: unknown): Promise<void> {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Auth-Token": token },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
}

export class Serve {
  /** The records serve has sent on its feed, and those stored while it was down, in order. */
  store: Record_[] = [];
  port = 0;
  token = randomBytes(32).toString("hex");
  /** The page's origin, which may POST to /inject. */
  allowedOrigin = "";
  private readonly dir = mkdtempSync(join(tmpdir(), "corvid-serve-"));
  readonly db = join(this.dir, "traces.db");
  private child: ChildProcess | null = null;
  private observer: WebSocket | null = null;
  private seen: (() => void)[] = [];
  /** Starts, stops and records go to serve one after another, in the order they were asked for. */
  private queue: Promise<unknown> = Promise.resolve();
  private pageSockets = 0;

  private then<T>(step: () => Promise<T>): Promise<T> {
    const next = this.queue.then(step);
    this.queue = next.catch(() => {});
    return next;
  }

  /** Starts serve on `port` (a free one when 0). */
  start(port = 0): Promise<void> {
    return this.then(async () => {
      this.port = port || (await freePort());
      this.child = await startServe(this.port, this.db, this.token, this.allowedOrigin);
      await this.observe();
    });
  }

  stop(): Promise<void> {
    return this.then(async () => {
      const ws = this.observer;
      this.observer = null;
      ws?.terminate();
      const child = this.child;
      this.child = null;
      if (child) await stopProcess(child);
    });
  }

  async dispose(): Promise<void> {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  /** The page's live-feed sockets to serve that are opening or open, as the browser reports them. */
  get clientCount(): number {
    return this.pageSockets;
  }

  /** Counts the page's sockets to this serve. */
  watch(page: Page): void {
    page.on("websocket", (ws) => {
      if (!ws.url().startsWith(`ws://127.0.0.1:${this.port}/ws`)) return;
      this.pageSockets++;
      ws.once("close", () => this.pageSockets--);
    });
  }

  /**
   * Stores a record through serve's /inject-batch, which sends it on the
   * feed. With `broadcast` false serve must be stopped: the record is then
   * stored by a serve of its own on the same trace store, which nobody
   * listens to, as if it had come in while the page could not hear it.
   */
  capture(r: Record_, broadcast = true): Promise<void> {
    return this.then(async () => {
      if (broadcast) {
        if (!this.child) throw new Error("capture: serve is not running");
        const shown = new Promise<void>((resolve) => this.seen.push(resolve));
        await post(this.port, this.token, "/inject-batch", { traces: [r] });
        await shown;
        return;
      }
      if (this.child) throw new Error("capture: a running serve sends every record on its feed");
      // Not the page's port, which the page keeps trying: it would hear this serve.
      let port = await freePort();
      while (port === this.port) port = await freePort();
      const quiet = await startServe(port, this.db, this.token, "");
      try {
        await post(port, this.token, "/inject-batch", { traces: [r] });
        this.store.push({ ...r });
      } finally {
        await stopProcess(quiet);
      }
    });
  }

  /**
   * Stores the records through one /inject-batch, which serve sends on the
   * feed one frame each, and waits until all have come back on it: for a test
   * that needs many records, which one post each would make a wait of
   * hundreds of round trips on a busy machine.
   */
  captureAll(rs: Record_[]): Promise<void> {
    return this.then(async () => {
      if (!this.child) throw new Error("captureAll: serve is not running");
      const shown = rs.map(() => new Promise<void>((resolve) => this.seen.push(resolve)));
      await post(this.port, this.token, "/inject-batch", { traces: rs });
      await Promise.all(shown);
    });
  }

  /** What get_recent_traces answers: the sidecar's get-traces over the trace store. */
  async recent(limit: number): Promise<unknown> {
    const { stdout } = await promisify(execFile)(SIDECAR, ["get-traces", "--db", this.db, "--limit", String(limit)]);
    return JSON.parse(stdout);
  }

  /** A feed client of our own, which fills `store` with what serve sends. */
  private observe(): Promise<void> {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${this.port}/ws?token=${this.token}`);
      ws.on("message", (data) => {
        const frame = JSON.parse(String(data)) as { type?: string; data?: Record_ };
        if (frame.type !== "trace" || !frame.data) return;
        this.store.push(frame.data);
        this.seen.shift()?.();
      });
      ws.once("open", () => {
        this.observer = ws;
        resolve();
      });
      ws.once("error", reject);
    });
  }
}
