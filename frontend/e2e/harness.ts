// Serves the built page with the policy the window sends with it, starts
// Chromium, and answers the page's commands through a test bridge installed
// as window.__CORVID__ (the shell's place). The live feed comes from a real
// serve sidecar (./serve.ts) unless a test brings a stand-in of its own.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync, existsSync, readdirSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { PAGE_POLICY, Serve } from "./serve";

/** The script files under `dir`, by path. */
function scripts(dir: string): string[] {
  return readdirSync(dir, { recursive: true, encoding: "utf8" })
    .filter((f) => /\.m?js$/i.test(f))
    .sort()
    .map((f) => join(dir, f));
}

/**
 * The Content-Security-Policy header the window sends with the page in
 * `dir`: the back end's own policy, with a hash for each of its scripts.
 */
export function windowPolicy(dir: string): string {
  const hashes = scripts(dir).map((f) => "'sha256-" + createHash("sha256").update(readFileSync(f)).digest("base64") + "'");
  return execFileSync(PAGE_POLICY, hashes, { encoding: "utf8" }).trim();
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

export async function servePage(dir: string): Promise<{ url: string; close(): Promise<void> }> {
  const policy = windowPolicy(dir);
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(dir, path === "/" ? "index.html" : path);
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": policy });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((r) => { server.closeAllConnections(); server.close(() => r()); }),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

export type Handler = (args: Record<string, unknown>) => unknown;

/** What the page's feed needs from a serve: its address, its token and its history. */
export interface FeedSource {
  port: number;
  token: string;
  /** The page's origin, which may POST to /inject. */
  allowedOrigin: string;
  start(port?: number): Promise<void>;
  dispose(): Promise<void>;
  recent(limit: number): unknown;
  watch?(page: Page): void;
}

export interface Session<S extends FeedSource = Serve> {
  page: Page;
  context: BrowserContext;
  serve: S;
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Map<string, Handler>;
  emit(event: string, payload: unknown): Promise<void>;
  violations(): Promise<string[]>;
  close(): Promise<void>;
}

export async function openPage<S extends FeedSource = Serve>(
  browser: Browser,
  pageUrl: string,
  opts: { settings?: Record<string, unknown>; serve?: S } = {},
): Promise<Session<S>> {
  const serve = opts.serve ?? (new Serve() as unknown as S);
  serve.allowedOrigin = new URL(pageUrl).origin;
  await serve.start();
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  serve.watch?.(page);
  const calls: Session["calls"] = [];
  const listeners: { event: string; handler: number; id: number }[] = [];
  let nextListener = 1;
  const handlers = new Map<string, Handler>([
    ["get_settings", () => ({ ws_port: 8765, theme: "dark", auto_replay: false, aggregator_url: null, aggregator_api_key: null, ...opts.settings })],
    ["get_sidecar_auth", () => ({ token: serve.token, port: serve.port })],
    ["get_recent_traces", (a) => serve.recent(Number(a.limit))],
    ["plugin:app|version", () => "0.3.0"],
    ["delete_session", () => 3],
    ["plugin:event|listen", (a) => {
      const id = nextListener++;
      listeners.push({ event: String(a.event), handler: Number(a.handler), id });
      return id;
    }],
    ["plugin:event|unlisten", (a) => {
      const i = listeners.findIndex((l) => l.id === a.eventId);
      if (i >= 0) listeners.splice(i, 1);
      return null;
    }],
  ]);
  await page.exposeFunction("__harnessInvoke", async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const h = handlers.get(cmd);
    if (!h) return { err: `command ${cmd} not found` };
    try {
      return { ok: await h(args ?? {}) };
    } catch (e) {
      return { err: typeof e === "string" ? e : String((e as Error).message) };
    }
  });
  await page.addInitScript(() => {
    const w = window as unknown as Record<string, unknown>;
    const callbacks: Record<number, (m: unknown) => void> = {};
    let next = 1000;
    const violations: string[] = [];
    w.__violations = violations;
    w.__callbacks = callbacks;
    document.addEventListener("securitypolicyviolation", (e) =>
      violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
    w.__CORVID__ = {
      invoke: async (cmd: string, args: unknown) => {
        const r = (await (w.__harnessInvoke as (c: string, a: unknown) => Promise<{ ok?: unknown; err?: string }>)(cmd, args)) ;
        if ("err" in r) throw r.err;
        return r.ok;
      },
      transformCallback: (fn: (m: unknown) => void) => {
        const id = next++;
        callbacks[id] = fn;
        return id;
      },
    };
  });
  await page.goto(pageUrl);
  return {
    page,
    context,
    serve,
    calls,
    handlers,
    async emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) {
        await page.evaluate(
          ({ h, id, event, payload }) =>
            ((window as unknown as { __callbacks: Record<number, (m: unknown) => void> }).__callbacks[h])({ event, id, payload }),
          { h: l.handler, id: l.id, event, payload },
        );
      }
    },
    violations: () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations.slice()),
    async close() {
      await context.close();
      await serve.dispose();
    },
  };
}
