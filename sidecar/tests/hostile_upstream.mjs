// A Streamable HTTP MCP server that answers every POST in one chosen,
// hostile way, for the HTTP proxy's tests: node hostile_upstream.mjs MODE [ARGS]
//   silent             reads the request and never answers
//   hangup-json        a JSON answer that breaks off halfway through its Content-Length
//   hangup-sse         an event stream with one notification, broken off before the answer
//   not-json           an event stream: an event whose data is not JSON, then the answer
//   events COUNT BYTES an event stream: COUNT notifications of BYTES each, then the answer
//   stall BYTES        an event stream: the first half of a BYTES notification, then
//                      "STALLED" in its data, then nothing
// Prints its port on the first line, then, once it has sent an answer whole,
// {"id":…,"size":…,"sha256":…} over its body.
import http from "node:http";
import crypto from "node:crypto";

const [mode, ...args] = process.argv.slice(2);
const sse = { "Content-Type": "text/event-stream" };

// A notification of exactly `bytes` bytes.
const notification = (i, bytes) => {
  const head = `{"jsonrpc":"2.0","method":"notifications/message","params":{"n":${i},"data":"`;
  const tail = `"}}`;
  return head + "x".repeat(bytes - head.length - tail.length) + tail;
};

// What a stalled stream sends, made once: the streams come many at a time,
// and making each its own would hold the server up for seconds.
let stalledBytes;
const stalled = () => {
  if (!stalledBytes) {
    const event = `data: ${notification(0, Number(args[0]))}\n\n`;
    stalledBytes = Buffer.from(event.slice(0, event.length >> 1) + "STALLED");
  }
  return stalledBytes;
};

const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    const id = JSON.parse(body).id;
    const answer = JSON.stringify({ jsonrpc: "2.0", id, result: { content: [{ type: "text", text: "done" }] } });
    const hash = crypto.createHash("sha256");
    let sent = 0;
    // Written as bytes: node copes with a large string on a slow connection
    // far worse than with its bytes, enough to hold up all its streams.
    const put = (s) => {
      const bytes = Buffer.from(s);
      hash.update(bytes);
      sent += bytes.length;
      return res.write(bytes);
    };
    const finish = () => {
      res.end();
      process.stdout.write(JSON.stringify({ id, size: sent, sha256: hash.digest("hex") }) + "\n");
    };
    if (mode === "silent") return;
    if (mode === "hangup-json") {
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": String(answer.length) });
      res.write(answer.slice(0, answer.length >> 1));
      return setTimeout(() => res.socket.destroy(), 100);
    }
    res.writeHead(200, sse);
    if (mode === "hangup-sse") {
      res.write(`data: ${notification(0, 100)}\n\n`);
      return setTimeout(() => res.socket.destroy(), 100);
    }
    if (mode === "not-json") {
      put("event: message\ndata: hello, not JSON\n\n");
      put(`event: message\ndata: ${answer}\n\n`);
      return finish();
    }
    if (mode === "stall") return res.write(stalled());
    // events COUNT BYTES, as fast as the connection takes them.
    const count = Number(args[0]);
    const bytes = Number(args[1]);
    let i = 0;
    const pump = () => {
      while (i < count) {
        if (!put(`data: ${notification(i++, bytes)}\n\n`)) return res.once("drain", pump);
      }
      put(`data: ${answer}\n\n`);
      finish();
    };
    pump();
  });
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`${server.address().port}\n`));
