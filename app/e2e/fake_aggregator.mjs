// A stand-in for the team aggregator server, on 127.0.0.1 only, with what
// the program and the page use of it:
//   GET  /health                   200, no key needed
//   GET  /api/traces?limit=N       the last N posted records (X-API-Key)
//   POST /api/traces               {"traces":[…]}, the relay's endpoint
//                                  (X-API-Key); each record then goes out
//                                  as a {"type":"trace","data":…} frame
//   WS   /ws?key=K                 the live feed
// CORS admits the listed origins (the app's own by default) with X-API-Key.
// An empty key admits every caller, as an aggregator started without one.
//
// As a program (the fake docker starts it so):
//   node fake_aggregator.mjs --port P --key K [--delay-ms D] [--origin O]…
// As a module: `await startFakeAggregator({ port, key, origins })`.
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { pathToFileURL } from "node:url";

const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

function frame(opcode, payload) {
  const n = payload.length;
  let head;
  if (n < 126) {
    head = Buffer.from([0x80 | opcode, n]);
  } else if (n < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(n, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}

// Reads the client's frames far enough to answer a ping and a close; the
// feed's clients send nothing else.
function watchClient(socket, onClose) {
  let pending = Buffer.alloc(0);
  socket.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 2) {
      const opcode = pending[0] & 0x0f;
      let len = pending[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (pending.length < 4) return;
        len = pending.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (pending.length < 10) return;
        len = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (pending[1] & 0x80) !== 0;
      const total = at + (masked ? 4 : 0) + len;
      if (pending.length < total) return;
      const payload = Buffer.from(pending.subarray(total - len, total));
      if (masked) {
        const mask = pending.subarray(at, at + 4);
        for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      }
      pending = pending.subarray(total);
      if (opcode === 0x9) socket.write(frame(0xa, payload));
      if (opcode === 0x8) {
        socket.end(frame(0x8, payload.subarray(0, 2)));
        onClose();
        return;
      }
    }
  });
  socket.on("close", onClose);
  socket.on("error", onClose);
}

export async function startFakeAggregator({
  port = 0,
  key = "",
  origins = ["corvid://localhost"],
  delayMs = 0,
} = {}) {
  const traces = [];
  const clients = new Set();
  const keyOk = (given) => key === "" || given === key;

  const broadcast = (message) => {
    const bytes = frame(0x1, Buffer.from(JSON.stringify(message)));
    for (const c of clients) c.write(bytes);
  };

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const origin = req.headers.origin;
    if (origin && origins.includes(origin)) {
      res.setHeader("Access-Control-Allow-Origin", origin);
      res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.setHeader("Access-Control-Allow-Headers", "X-API-Key, Content-Type");
      res.setHeader("Vary", "Origin");
    }
    const send = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    if (url.pathname === "/health" && req.method === "GET") return send(200, { ok: true });
    if (url.pathname !== "/api/traces") return send(404, { ok: false, error: "not found" });
    if (!keyOk(req.headers["x-api-key"] ?? "")) return send(401, { ok: false, error: "invalid API key" });
    if (req.method === "GET") {
      const limit = Math.max(0, Number.parseInt(url.searchParams.get("limit") ?? "100", 10) || 0);
      const last = limit === 0 ? [] : traces.slice(-limit);
      return send(200, { ok: true, traces: last, count: last.length, error: null });
    }
    if (req.method !== "POST") return send(405, { ok: false, error: "method not allowed" });
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      let posted;
      try {
        posted = JSON.parse(Buffer.concat(chunks).toString("utf8")).traces;
      } catch {
        posted = undefined;
      }
      if (!Array.isArray(posted)) return send(400, { ok: false, error: "expected {\"traces\":[…]}" });
      for (const record of posted) {
        traces.push(record);
        broadcast({ type: "trace", data: record });
      }
      send(200, { ok: true, accepted: posted.length });
    });
  });

  server.on("upgrade", (req, socket) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const wsKey = req.headers["sec-websocket-key"];
    if (url.pathname !== "/ws" || !wsKey || !keyOk(url.searchParams.get("key") ?? "")) {
      socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const accept = createHash("sha1").update(wsKey + WS_GUID).digest("base64");
    socket.write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    clients.add(socket);
    watchClient(socket, () => clients.delete(socket));
  });

  if (delayMs > 0) await new Promise((r) => setTimeout(r, delayMs));
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });

  return {
    port: server.address().port,
    traces,
    broadcast,
    get clientCount() {
      return clients.size;
    },
    async stop() {
      for (const c of clients) c.destroy();
      clients.clear();
      server.closeAllConnections();
      await new Promise((r) => server.close(() => r()));
    },
  };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const args = process.argv.slice(2);
  const options = { origins: [] };
  for (let i = 0; i < args.length; i += 2) {
    const [flag, value] = [args[i], args[i + 1] ?? ""];
    if (flag === "--port") options.port = Number(value);
    else if (flag === "--key") options.key = value;
    else if (flag === "--delay-ms") options.delayMs = Number(value);
    else if (flag === "--origin") options.origins.push(value);
  }
  if (options.origins.length === 0) delete options.origins;
  const aggregator = await startFakeAggregator(options);
  const stop = () => aggregator.stop().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  console.log(`fake aggregator on 127.0.0.1:${aggregator.port}`);
}
