// A stranger on serve's port, for the capture tests: it listens on
// 127.0.0.1 at the port given as its last argument, answers every request
// head with 200 and a made-up proof (as a listener that wants records
// would), and prints every byte it is sent, one JSON line per piece:
// {"connection": n, "bytes": "<the bytes as Latin-1 text>"}, and each
// connection as it opens: {"connection": n, "opened": true}. With
// hang-up, it closes each connection when the first bytes come instead
// of answering (a listener that takes nothing). Node built-ins only, so
// that it runs as another user from its text alone
// (node --input-type=module -e "<this file>" [hang-up] PORT).
import { createServer } from "node:net";

const port = Number(process.argv[process.argv.length - 1]);
const hangUp = process.argv.includes("hang-up");
const answer = JSON.stringify({ ok: true, proof: "0".repeat(64), injected: 1 });
const reply =
  `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${answer.length}\r\n` +
  `Connection: keep-alive\r\n\r\n${answer}`;
let connections = 0;
const server = createServer((socket) => {
  const n = ++connections;
  process.stdout.write(JSON.stringify({ connection: n, opened: true }) + "\n");
  let held = "";
  socket.on("data", (chunk) => {
    const text = chunk.toString("latin1");
    process.stdout.write(JSON.stringify({ connection: n, bytes: text }) + "\n");
    if (hangUp) {
      socket.destroy();
      return;
    }
    held += text;
    for (let end = held.indexOf("\r\n\r\n"); end >= 0; end = held.indexOf("\r\n\r\n")) {
      held = held.slice(end + 4);
      socket.write(reply);
    }
  });
  socket.on("error", () => {});
});
server.listen(port, "127.0.0.1", () => console.error(`listening on 127.0.0.1:${port}`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
