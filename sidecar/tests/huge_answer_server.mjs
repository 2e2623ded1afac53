// A Streamable HTTP MCP server that answers every POST with a tools/call
// result of a chosen size, streamed in chunks as fast as the connection
// takes them (never held whole):
//   node huge_answer_server.mjs BYTES [LF|CR|CRLF|JSON|JSON-CHUNKED]
// BYTES is the size of the JSON-RPC message. It comes as one SSE event
// whose lines end as named (LF by default), or, with JSON, as an
// application/json body with its Content-Length (JSON-CHUNKED: in chunks,
// without one). The result comes first and the id last, as some SDKs write
// them. Prints its port on the first line, then one line per answer:
// {"id":…,"size":…,"sha256":…} over the whole body it sent.
import http from "node:http";
import crypto from "node:crypto";

const bytes = Number(process.argv[2]);
const mode = process.argv[3] ?? "LF";
const json = mode.startsWith("JSON");
const eol = { CR: "\r", CRLF: "\r\n" }[mode] ?? "\n";
const chunk = Buffer.alloc(1 << 20, "abcdefghijklmnopqrstuvwxyz0123456789");

const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    const id = JSON.parse(body).id;
    const head = `{"result":{"content":[{"type":"text","text":"`;
    const tail = `"}]},"jsonrpc":"2.0","id":${JSON.stringify(id)}}`;
    let left = bytes - head.length - tail.length;
    const hash = crypto.createHash("sha256");
    let sent = 0;
    const put = (b) => {
      hash.update(b);
      sent += b.length;
      return res.write(b);
    };
    if (json) {
      const headers = { "Content-Type": "application/json" };
      if (mode === "JSON") headers["Content-Length"] = String(bytes);
      res.writeHead(200, headers);
      put(head);
    } else {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      put(`event: message${eol}data: ${head}`);
    }
    const pump = () => {
      while (left > 0) {
        const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
        left -= piece.length;
        if (!put(piece)) return res.once("drain", pump);
      }
      put(json ? tail : `${tail}${eol}${eol}`);
      res.end();
      process.stdout.write(JSON.stringify({ id, size: sent, sha256: hash.digest("hex") }) + "\n");
    };
    pump();
  });
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`${server.address().port}\n`));
