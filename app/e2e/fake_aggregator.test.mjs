// The aggregator stand-in answers as the program, the page and the relay
// expect. Run: node --experimental-websocket --test fake_aggregator.test.mjs
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startFakeAggregator } from "./fake_aggregator.mjs";

const key = "0123456789abcdef0123456789abcdef";
let agg;
let base;

before(async () => {
  agg = await startFakeAggregator({ key });
  base = `http://127.0.0.1:${agg.port}`;
});
after(() => agg.stop());

const record = (id) => ({ id, session_id: "s1", direction: "request", method: "tools/list" });

function openFeed(query) {
  const ws = new WebSocket(`ws://127.0.0.1:${agg.port}/ws${query}`);
  const frames = [];
  const opened = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer to the upgrade")), 3000);
    const settle = (ok) => {
      clearTimeout(timer);
      resolve(ok);
    };
    ws.onopen = () => settle(true);
    ws.onerror = () => settle(false);
    ws.onclose = () => settle(false);
  });
  ws.onmessage = (e) => frames.push(JSON.parse(e.data));
  return { ws, frames, opened };
}

test("health needs no key", async () => {
  const r = await fetch(`${base}/health`);
  assert.equal(r.status, 200);
});

test("the traces endpoints want the key", async () => {
  for (const headers of [{}, { "X-API-Key": "wrong" }]) {
    assert.equal((await fetch(`${base}/api/traces?limit=5`, { headers })).status, 401);
    const post = await fetch(`${base}/api/traces`, { method: "POST", headers, body: '{"traces":[]}' });
    assert.equal(post.status, 401);
  }
});

test("posted records come back from the history and go out on the feed", async () => {
  const feed = openFeed(`?key=${key}`);
  assert.equal(await feed.opened, true);
  const posted = [record(1), record(2), record(3)];
  const post = await fetch(`${base}/api/traces`, {
    method: "POST",
    headers: { "X-API-Key": key, "Content-Type": "application/json" },
    body: JSON.stringify({ traces: posted }),
  });
  assert.equal(post.status, 200);
  const got = await (await fetch(`${base}/api/traces?limit=2`, { headers: { "X-API-Key": key } })).json();
  assert.deepEqual(got, { ok: true, traces: posted.slice(1), count: 2, error: null });
  for (let i = 0; i < 50 && feed.frames.length < 3; i++) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(
    feed.frames,
    posted.map((data) => ({ type: "trace", data })),
  );
  feed.ws.close();
});

test("a malformed post is refused", async () => {
  const r = await fetch(`${base}/api/traces`, { method: "POST", headers: { "X-API-Key": key }, body: "{" });
  assert.equal(r.status, 400);
});

test("the feed wants the key", async () => {
  for (const query of ["", "?key=wrong"]) assert.equal(await openFeed(query).opened, false);
});

test("CORS admits the app's origin with X-API-Key and no other", async () => {
  const ask = (origin) =>
    fetch(`${base}/api/traces`, {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Headers": "x-api-key" },
    });
  const app = await ask("corvid://localhost");
  assert.equal(app.status, 204);
  assert.equal(app.headers.get("access-control-allow-origin"), "corvid://localhost");
  assert.match(app.headers.get("access-control-allow-headers"), /X-API-Key/);
  const other = await ask("http://evil.example");
  assert.equal(other.headers.get("access-control-allow-origin"), null);
});
