// A scripted MCP upstream for the HTTP proxy tests. It prints its port on
// standard output once listening and ends when its standard input ends.
//   POST /mcp   a JSON-RPC answer that echoes the request's headers and the
//               port it came from, with a session id and headers of its own.
//               An idle connection is closed after about a second.
//   POST /echo  a JSON-RPC answer whose result is the request's params
//   POST /sse-answer  the answer as an event stream
//   GET  /events  an event stream: an `endpoint` event naming this server,
//               one notification, then nothing for a long time
import http from "node:http";

let port = 0;
const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const msg = body ? JSON.parse(body) : null;
    if (req.method === "POST" && req.url.startsWith("/mcp")) {
      res.writeHead(msg && msg.id === undefined ? 202 : 200, {
        "Content-Type": "application/json",
        "Mcp-Session-Id": req.headers["mcp-session-id"] || "sess-assigned",
        "WWW-Authenticate": 'Bearer realm="test"',
        "X-Server-Key": "server-key-1",
        "Set-Cookie": "a=1; Path=/",
      });
      if (msg && msg.id === undefined) return res.end();
      res.end(JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { url: req.url, headers: req.headers, from_port: req.socket.remotePort } }));
    } else if (req.method === "POST" && req.url === "/echo") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: msg.params }));
    } else if (req.method === "POST" && req.url === "/sse-answer") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Mcp-Session-Id": "sess-sse" });
      res.write(`event: message\ndata: ${JSON.stringify({ jsonrpc: "2.0", method: "notifications/progress", params: { p: 1 } })}\n\n`);
      res.end(`event: message\ndata: ${JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { ok: true } })}\n\n`);
    } else if (req.method === "GET" && req.url === "/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(`event: endpoint\ndata: http://127.0.0.1:${port}/messages?sessionId=abc\n\n`);
      res.write(`data: ${JSON.stringify({ jsonrpc: "2.0", method: "notifications/first" })}\n\n`);
      setTimeout(() => res.end(), 20000).unref();
    } else {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("no such path");
    }
  });
});
server.keepAliveTimeout = 300;
server.listen(0, "127.0.0.1", () => {
  port = server.address().port;
  process.stdout.write(`${port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
