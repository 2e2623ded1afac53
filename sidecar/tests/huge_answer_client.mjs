// POSTs one tools/call to URL and reads the answer as it comes, keeping
// nothing of it: node huge_answer_client.mjs URL ID
// Prints {"status":…,"size":…,"sha256":…} over the whole body it read.
import http from "node:http";
import crypto from "node:crypto";

const [url, id] = process.argv.slice(2);
const body = JSON.stringify({ jsonrpc: "2.0", id: Number(id), method: "tools/call", params: { name: "huge" } });
const req = http.request(url, {
  method: "POST",
  headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
});
req.on("response", (res) => {
  const hash = crypto.createHash("sha256");
  let size = 0;
  res.on("data", (d) => {
    hash.update(d);
    size += d.length;
  });
  res.on("end", () =>
    process.stdout.write(JSON.stringify({ status: res.statusCode, size, sha256: hash.digest("hex") }) + "\n"),
  );
  res.on("error", (e) => process.stdout.write(JSON.stringify({ error: String(e) }) + "\n"));
});
req.on("error", (e) => process.stdout.write(JSON.stringify({ error: String(e) }) + "\n"));
req.end(body);
