// A stand-in for the sidecar's feed, for what a real serve cannot be made to
// do: send frames from a bare loop, with no store behind them, as fast as the
// socket takes them (the benchmark's ingest and its bare-page floor). It has
// the WebSocket at /ws, which proves the token both ways as serve does
// before it sends anything, and nothing else.
import { createHmac, randomBytes } from "node:crypto";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { WebSocketServer, type WebSocket } from "ws";

export class FakeServe {
  port = 0;
  token = "a".repeat(64);
  allowedOrigin = "";
  private server: Server | null = null;
  private wss: WebSocketServer | null = null;
  private clients = new Set<WebSocket>();

  async start(port = 0): Promise<void> {
    const wss = new WebSocketServer({ noServer: true });
    const server = createServer((_req, res) => res.writeHead(404).end());
    server.on("upgrade", (req, socket, head) => {
      const url = new URL(req.url ?? "/", "http://x");
      if (url.pathname !== "/ws" || url.search !== "") {
        socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => {
        const sign = (label: string, pageNonce: string, serveNonce: string) =>
          createHmac("sha256", this.token).update(label + "\n" + pageNonce + "\n" + serveNonce + "\n").digest("hex");
        const serveNonce = randomBytes(32).toString("hex");
        let pageNonce = "";
        ws.on("message", (data) => {
          if (this.clients.has(ws)) return;
          const m = JSON.parse(String(data)) as { type?: string; nonce?: string; proof?: string };
          if (!pageNonce && m.type === "hello" && typeof m.nonce === "string") {
            pageNonce = m.nonce;
            ws.send(JSON.stringify({ type: "challenge", nonce: serveNonce, proof: sign("corvid feed serve", pageNonce, serveNonce) }));
          } else if (pageNonce && m.type === "answer" && m.proof === sign("corvid feed page", pageNonce, serveNonce)) {
            this.clients.add(ws);
            ws.send(JSON.stringify({ type: "ready" }));
          } else {
            ws.close(1008, "token proof failed");
          }
        });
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

  dispose(): Promise<void> {
    return this.stop();
  }

  get clientCount(): number {
    return this.clients.size;
  }

  broadcast(frame: unknown): void {
    const text = JSON.stringify(frame);
    for (const c of this.clients) c.send(text);
  }

  /** An empty history. */
  recent(_limit: number) {
    return { ok: true, traces: [], count: 0, error: null };
  }
}

/**
 * Another program on serve's port: it takes the page's socket, logs every
 * byte it is sent, and answers the page's hello with a challenge it cannot
 * prove (it does not hold the token the back end gave the page).
 */
export class Stranger implements Pick<FakeServe, "port" | "token" | "allowedOrigin"> {
  port = 0;
  token = "b".repeat(64);
  allowedOrigin = "";
  received = Buffer.alloc(0);
  /** What the page sent over its sockets, unmasked. */
  messages: string[] = [];
  private server: Server | null = null;
  private wss: WebSocketServer | null = null;

  async start(port = 0): Promise<void> {
    const wss = new WebSocketServer({ noServer: true });
    const server = createServer((_req, res) => res.writeHead(404).end());
    server.on("connection", (socket) => socket.on("data", (d: Buffer) => (this.received = Buffer.concat([this.received, d]))));
    server.on("upgrade", (req, socket, head) => {
      wss.handleUpgrade(req, socket, head, (ws) => {
        ws.on("message", (data) => {
          this.messages.push(String(data));
          const nonce = randomBytes(32).toString("hex");
          ws.send(JSON.stringify({ type: "challenge", nonce, proof: createHmac("sha256", "a guess").update(nonce).digest("hex") }));
        });
      });
    });
    await new Promise<void>((resolve) => server.listen(port, "127.0.0.1", resolve));
    this.port = (server.address() as AddressInfo).port;
    this.server = server;
    this.wss = wss;
  }

  async dispose(): Promise<void> {
    for (const c of this.wss?.clients ?? []) c.terminate();
    this.wss?.close();
    const s = this.server;
    this.server = null;
    if (s) {
      s.closeAllConnections();
      await new Promise<void>((resolve) => s.close(() => resolve()));
    }
  }

  recent(_limit: number) {
    return { ok: true, traces: [], count: 0, error: null };
  }
}
