// HTTP peers that send more than any reader should hold, for the sidecar's
// bounds on what it reads:
//   node hostile_http.mjs chunk-line json|sse BYTES
//       answers every request with a chunked body whose first chunk line,
//       "10;ext=", goes on for BYTES more bytes without its end; the
//       connection is then held open
//   node hostile_http.mjs big-event BYTES
//       an MCP server whose answer to initialize is one SSE event of BYTES
//       bytes of data
//   node hostile_http.mjs many-events BYTES
//       an MCP server whose answer to initialize comes after BYTES of small
//       notification events in the same stream; tools/list has one tool
//   node hostile_http.mjs silent
//       reads requests and never answers
// A server prints its port on the first line, then, as each connection
// ends, {"sent": bytes written to it}.
//   node hostile_http.mjs post URL BYTES [HEADER...]
//       POSTs to URL a chunked body whose first chunk line goes on for
//       BYTES bytes (with BYTES 0, a small JSON body instead), all of it
//       whatever comes back until the connection fails, and prints
//       {"answer": the first 2,000 bytes of what came back, "sent": bytes
//       written, "error": the socket's error or null, "closed": whether the
//       connection ended} once it ends, or after 30 s.
//   node hostile_http.mjs post-body URL BYTES [HEADER...]
//       the same with a body of BYTES bytes, sent whole whatever the answer
//       (its Content-Length says so)
import net from "node:net";

const [mode, ...args] = process.argv.slice(2);
const filler = Buffer.alloc(1 << 20, "a");

// Writes `bytes` of filler to `socket` as fast as it takes them, then calls `done`.
function pour(socket, bytes, done = () => {}) {
  let left = bytes;
  const more = () => {
    while (left > 0) {
      const n = Math.min(left, filler.length);
      left -= n;
      if (socket.destroyed) return;
      if (!socket.write(n === filler.length ? filler : filler.subarray(0, n))) {
        socket.once("drain", more);
        return;
      }
    }
    done();
  };
  more();
}

function serve(onRequest) {
  const server = net.createServer((socket) => {
    let held = Buffer.alloc(0);
    socket.on("error", () => {});
    socket.on("close", () => console.log(JSON.stringify({ sent: socket.bytesWritten })));
    socket.on("data", (d) => {
      held = Buffer.concat([held, d]);
      for (;;) {
        const end = held.indexOf("\r\n\r\n");
        if (end < 0) return;
        const head = held.subarray(0, end).toString();
        const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
        if (held.length < end + 4 + length) return;
        const body = held.subarray(end + 4, end + 4 + length).toString();
        held = held.subarray(end + 4 + length);
        onRequest(socket, head, body);
      }
    });
  });
  server.listen(0, "127.0.0.1", () => console.log(server.address().port));
}

const sseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
const chunk = (text) => `${Buffer.byteLength(text).toString(16)}\r\n${text}\r\n`;
const initialized = (id) =>
  JSON.stringify({
    jsonrpc: "2.0",
    id,
    result: { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: mode, version: "1.0" } },
  });
const jsonAnswer = (text) =>
  `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;

if (mode === "chunk-line") {
  const [type, bytes] = args;
  const contentType = type === "sse" ? "text/event-stream" : "application/json";
  serve((socket) => {
    socket.write(`HTTP/1.1 200 OK\r\nContent-Type: ${contentType}\r\nTransfer-Encoding: chunked\r\n\r\n10;ext=`);
    pour(socket, Number(bytes));
  });
} else if (mode === "big-event" || mode === "many-events") {
  const bytes = Number(args[0]);
  serve((socket, head, body) => {
    const m = body ? JSON.parse(body) : {};
    if (m.method === "initialize" && mode === "big-event") {
      socket.write(sseHead + `${(bytes + 6).toString(16)}\r\ndata: `);
      pour(socket, bytes, () => socket.write("\r\n" + chunk("\n\n") + "0\r\n\r\n"));
    } else if (m.method === "initialize") {
      const note = `data: ${JSON.stringify({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "x".repeat(900) } })}\n\n`;
      const notes = chunk(note.repeat(64));
      socket.write(sseHead);
      let left = bytes;
      const more = () => {
        while (left > 0) {
          left -= notes.length;
          if (!socket.write(notes)) return socket.once("drain", more);
        }
        socket.write(chunk(`data: ${initialized(m.id)}\n\n`) + "0\r\n\r\n");
      };
      more();
    } else if (m.id === undefined) {
      socket.write("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
    } else {
      socket.write(jsonAnswer(JSON.stringify({ jsonrpc: "2.0", id: m.id, result: { tools: [{ name: "after-the-flood", inputSchema: { type: "object" } }] } })));
    }
  });
} else if (mode === "silent") {
  serve(() => {});
} else if (mode === "post" || mode === "post-body") {
  const [url, bytes, ...headers] = args;
  const u = new URL(url);
  // It goes on sending after the answer and the server's end, as a client
  // busy with its upload would.
  const socket = net.connect({ port: Number(u.port), host: u.hostname, allowHalfOpen: true });
  let answer = Buffer.alloc(0);
  let error = null;
  const told = (closed) => {
    console.log(JSON.stringify({ answer: answer.toString(), sent: socket.bytesWritten, error, closed }));
    process.exit(0);
  };
  setTimeout(() => told(false), 30000);
  socket.on("data", (d) => {
    if (answer.length < 2000) answer = Buffer.concat([answer, d]).subarray(0, 2000);
  });
  socket.on("error", (e) => (error = e.code ?? String(e)));
  socket.on("close", () => told(true));
  // A client done sending ends its side once the server has ended its own.
  let sending = false;
  socket.on("end", () => sending || socket.end());
  const pourAll = () => {
    sending = true;
    pour(socket, Number(bytes), () => {
      sending = false;
      socket.end();
    });
  };
  const extra = headers.map((h) => h + "\r\n").join("");
  socket.on("connect", () => {
    const start = `POST ${u.pathname}${u.search} HTTP/1.1\r\nHost: ${u.host}\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n${extra}`;
    if (mode === "post-body") {
      socket.write(`${start}Content-Length: ${bytes}\r\n\r\n`);
      pourAll();
    } else if (Number(bytes) === 0) {
      const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" });
      socket.write(`${start}Content-Length: ${body.length}\r\n\r\n${body}`);
    } else {
      socket.write(`${start}Transfer-Encoding: chunked\r\n\r\n10;ext=`);
      pourAll();
    }
  });
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
