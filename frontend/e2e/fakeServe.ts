// A stand-in for the sidecar's serve mode as the page meets it: the token-
// checked WebSocket at /ws with trace frames, and POST /inject (CORS for the
// page's origin), which stores and broadcasts a record.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { WebSocketServer, type WebSocket } from "ws";

export interface Record_ {
  session_id: string;
  ts: number;
  [k: string]: unknown;
}

export class FakeServe {
  store: Record_[] = [];
  port = 0;
  token = "a".repeat(64);
  allowedOrigin = "";
  private server: Server | null = null;
  private wss: WebSocketServer | null = null;
  private clients = new Set<WebSocket>();

  async start(port = 0): Promise<void> {
    const wss = new WebSocketServer({ noServer: true });
    const server = createServer((req, res) => this.http(req, res));
    server.on("upgrade", (req, socket, head) => {
      const url = new URL(req.url ?? "/", "http://x");
      if (url.pathname !== "/ws" || url.searchParams.get("token") !== this.token) {
        socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => {
        this.clients.add(ws);
        ws.on("close", () => this.clients.delete(ws));
      });
    });
    await new Promise<void>((resolve) => server.listen(port, "127.0.0.1", resolve));
    this.port = (server.address() as AddressInfo).port;
    this.server = server;
    this.wss = wss;
  }

  async stop(): Promise<void> {
    for (const c of this.clients) c.terminate();
    this.clients.clear();
    this.wss?.close();
    const s = this.server;
    this.server = null;
    if (s) {
      s.closeAllConnections();
      await new Promise<void>((resolve) => s.close(() => resolve()));
    }
  }

  get clientCount(): number {
    return this.clients.size;
  }

  /** Stores and broadcasts a record, as a proxy's --ws-inject would. */
  capture(r: Record_, broadcast = true): void {
    this.store.push(r);
    if (broadcast) this.broadcast({ type: "trace", data: r });
  }

  broadcast(frame: unknown): void {
    const text = JSON.stringify(frame);
    for (const c of this.clients) c.send(text);
  }

  recent(limit: number) {
    const traces = [...this.store].sort((a, b) => a.ts - b.ts).slice(-limit);
    return { ok: true, traces, count: traces.length, error: null };
  }

  private http(req: IncomingMessage, res: ServerResponse): void {
    const origin = req.headers.origin;
    if (origin && origin === this.allowedOrigin) res.setHeader("Access-Control-Allow-Origin", origin);
    res.setHeader("Vary", "Origin");
    if (req.url !== "/inject") {
      res.writeHead(404).end();
      return;
    }
    if (req.method === "OPTIONS") {
      res.setHeader("Access-Control-Allow-Methods", "POST");
      res.setHeader("Access-Control-Allow-Headers", "Content-Type");
      res.writeHead(204).end();
      return;
    }
    if (req.method !== "POST" || !String(req.headers["content-type"]).startsWith("application/json")) {
      res.writeHead(415).end();
      return;
    }
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      try {
        const { data } = JSON.parse(body);
        this.capture(data);
        res.writeHead(200, { "Content-Type": "application/json" }).end('{"ok":true}');
      } catch {
        res.writeHead(400).end();
      }
    });
  }
}
