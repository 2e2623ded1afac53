// An HTTP server that refuses Streamable HTTP, for the MCP client's
// fallback tests: node refusing_http_server.mjs MODE PORT
//   401, 403          every POST answered with that status (GET: 404)
//   404               every POST and GET answered 404
//   foreign-endpoint  POST 405; GET opens an event stream whose endpoint is on another origin
//   no-endpoint       POST 405; GET opens an event stream that never names its endpoint
import http from "node:http";

const [mode, port] = process.argv.slice(2);
const reasons = { 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed" };

http
  .createServer((req, res) => {
    const stream = mode === "foreign-endpoint" || mode === "no-endpoint";
    if (req.method === "POST") {
      const status = stream ? 405 : Number(mode);
      res.writeHead(status, reasons[status], { "content-type": "text/plain" });
      res.end("refused");
    } else if (req.method === "GET" && stream) {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      res.write(": hello\n\n");
      if (mode === "foreign-endpoint") res.write("event: endpoint\ndata: http://127.0.0.2:1/x\n\n");
    } else {
      res.writeHead(404, "Not Found", { "content-type": "text/plain" });
      res.end("no");
    }
  })
  .listen(Number(port), "127.0.0.1", () => console.error("listening"));
