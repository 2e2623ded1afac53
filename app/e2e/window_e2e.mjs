// End-to-end test of the real window: WebKitWebDriver starts the program
// (with CORVID_AUTOMATION=1) and drives its web view over W3C WebDriver.
// Run under a virtual display and a private session bus:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" node window_e2e.mjs <path to corvid> <output folder>
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, realpathSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import assert from "node:assert/strict";
import { checks, endAll, freePort, isolatedHome, Keys, processesOf, removeIsolatedHome, saveTwice, sleep, startDriver, waitFor } from "./webdriver.mjs";

const [binary, outDir = tmpdir()] = process.argv.slice(2);
if (!binary) {
  console.error("usage: window_e2e.mjs <corvid binary> [output folder]");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

// A minimal WebSocket server: completes the handshake and nothing more.
function wsServer(host) {
  return new Promise((resolve) => {
    const server = createServer((_, res) => res.end("ok"));
    server.on("upgrade", (req, socket) => {
      const accept = createHash("sha1")
        .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
        .digest("base64");
      socket.write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
          `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
      );
      socket.on("error", () => {});
    });
    server.listen(0, host, () => resolve(server));
  });
}

// A home and XDG folders of the run's own, with a serve port of its own so
// that runs in other build trees do not meet. `appdata` is the folder the
// program's data folder sits in; downloads land in the home's Downloads.
const sandbox = await isolatedHome("corvid-e2e-");
const { home } = sandbox;
const appdata = sandbox.XDG_CONFIG_HOME;
// The fake docker comes first on the program's PATH: a deployment from the
// wizard starts the aggregator stand-in, which takes a while to listen.
const e2eDir = dirname(new URL(import.meta.url).pathname);
const fakeDocker = join(sandbox.root, "fake-docker");
mkdirSync(fakeDocker);
writeFileSync(join(fakeDocker, "version.out"), "27.1.1\n");
// The program's standard error comes through the driver's: shown as it
// comes, and kept for the checks that read its diagnostics.
let stderrText = "";
const driver = await startDriver({
  env: {
    ...sandbox.env,
    PATH: join(e2eDir, "fake-docker") + ":" + process.env.PATH,
    FAKE_DOCKER_DIR: fakeDocker,
    FAKE_DOCKER_LOG: join(fakeDocker, "calls.log"),
    FAKE_DOCKER_AGGREGATOR: join(e2eDir, "fake_aggregator.mjs"),
    FAKE_DOCKER_START_MS: "2500",
  },
  onStderr: (chunk) => (stderrText += chunk),
});
const waitForStderr = (pattern, from, ms = 5000) => driver.waitForStderr(pattern, from, ms);
const { wd } = driver;
const servers = [];
// The MCP peers of sidecar/tests: the SDK's client and server-everything.
const testsDir = join(e2eDir, "..", "..", "sidecar", "tests");
const everything = join(testsDir, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");
// The SDK client's one call (sidecar/tests/mcp_client.mjs) over Streamable
// HTTP at `url`: its JSON answer, or {ok: false} when it printed none.
const sdkCallThrough = (url) =>
  new Promise((resolve) => {
    const c = spawn("node", [join(testsDir, "mcp_client.mjs"), "http", url], { cwd: testsDir });
    let out = "";
    c.stdout.on("data", (d) => (out += d));
    c.on("exit", () => resolve(JSON.parse(out || '{"ok":false}')));
  });
let session;
let view;
const run = (script, args = []) => view.run(script, args);
const runAsync = (script, args = []) => view.runAsync(script, args);
// Runs `body` (an async function's text) in the page; returns its result or
// {error} with the rejection as text.
const inPage = (body) => view.inPage(body);

const sidecarBinary = join(dirname(realpathSync(binary)), "corvid-sidecar");
const waitForBridge = async () => {
  for (let i = 0; i < 100; i++) {
    try {
      if (await run("return !!(window.__CORVID__ && window.__CORVID__.invoke) && document.readyState === 'complete';"))
        return true;
    } catch {}
    await sleep(100);
  }
  return false;
};
const rightClick = (x, y) => execFileSync("xdotool", ["mousemove", String(x), String(y), "click", "3"]);
const closeMenu = () => execFileSync("xdotool", ["key", "Escape"]);

const { check, results, finish } = checks({
  outDir,
  artifacts: () => ({ screenshot: (file) => view?.screenshot(file), log: driver.log }),
});

try {
  view = await driver.open(binary);
  session = view.id;

  // Wait for the page to mount.
  for (let i = 0; i < 100; i++) {
    const ready = await run("return !!document.getElementById('root') && document.readyState === 'complete';");
    if (ready) break;
    await sleep(100);
  }

  await check("the page loads from corvid://localhost", async () => {
    assert.equal(await wd("GET", `/session/${session}/url`), "corvid://localhost/index.html");
    assert.equal(await wd("GET", `/session/${session}/title`), "Corvid");
    assert.equal(await run("return location.origin"), "corvid://localhost");
  });

  await check('the window is 1200x800 and titled "Corvid"', async () => {
    assert.deepEqual(await run("return [innerWidth, innerHeight]"), [1200, 800]);
    const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
    assert.match(tree, /"Corvid": \("Corvid" "Corvid"\)\s+1200x800\+/);
  });

  await check("the page renders (screenshot)", async () => {
    const png = Buffer.from(await wd("GET", `/session/${session}/screenshot`), "base64");
    writeFileSync(join(outDir, "window.png"), png);
    assert.equal(png.subarray(1, 4).toString(), "PNG");
    assert.ok(png.length > 2000);
  });

  await check("the policy header carries the script hashes", async () => {
    const r = await inPage(`const r = await fetch("/index.html"); return r.headers.get("content-security-policy");`);
    assert.ok(r.value, JSON.stringify(r));
    assert.match(r.value, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+;/);
    const js = await inPage(
      `const src = document.querySelector("script[src]").getAttribute("src");
       return (await fetch(src)).headers.get("content-security-policy");`,
    );
    assert.equal(js.value, null);
  });

  await check("an unknown command rejects with its name", async () => {
    assert.deepEqual(await inPage(`return await window.__CORVID__.invoke("x");`), { error: "Command x not found" });
    assert.deepEqual(await inPage(`return await window.__CORVID__.invoke("nope", {});`), {
      error: "Command nope not found",
    });
  });

  await check('plugin:app|version gives "0.3.0"', async () => {
    assert.deepEqual(await inPage(`return await window.__CORVID__.invoke("plugin:app|version");`), { value: "0.3.0" });
  });

  await check("service keys that are not granted are refused", async () => {
    assert.deepEqual(await inPage(`return await window.__CORVID__.invoke("plugin:window|close");`), {
      error: "plugin:window|close not allowed",
    });
    assert.deepEqual(await inPage(`return await window.__CORVID__.invoke("plugin:shell|spawn", {program: "sh"});`), {
      error: "plugin:shell|spawn is not available",
    });
    assert.deepEqual(await run("return [innerWidth, innerHeight]"), [1200, 800]);
  });

  await check("a frame inside the page cannot call, though it reaches the handler", async () => {
    const r = await inPage(`
      const frame = document.createElement("iframe");
      frame.src = "/index.html";
      const loaded = new Promise((resolve) => (frame.onload = resolve));
      document.body.appendChild(frame);
      await loaded;
      const w = frame.contentWindow;
      const own = typeof w.__CORVID__;
      let reply;
      try {
        reply = await w.webkit.messageHandlers.corvid.postMessage(JSON.stringify({ cmd: "get_settings", args: {} }));
      } catch (e) {
        reply = "threw: " + e;
      }
      frame.remove();
      return { own, reply: JSON.parse(reply) };`);
    assert.deepEqual(r.value, {
      own: "undefined",
      reply: { ok: false, error: "calls are only accepted from the app's own page" },
    });
  });

  await check("a listener gets the payload of an emitted event", async () => {
    const r = await inPage(`
      const got = new Promise((resolve) => {
        const handler = window.__CORVID__.transformCallback((e) => resolve(e));
        window.__ready = window.__CORVID__.invoke("plugin:event|listen",
          { event: "update-available", target: { kind: "Any" }, handler });
      });
      const id = await window.__ready;
      await window.__CORVID__.invoke("plugin:event|emit",
        { event: "update-available", payload: { version: "0.4.0", notes: "" } });
      const e = await got;
      return { id, e };`);
    assert.ok(r.value, JSON.stringify(r));
    assert.deepEqual(r.value.e, { event: "update-available", id: r.value.id, payload: { version: "0.4.0", notes: "" } });
  });

  await check("an injected inline script is blocked", async () => {
    const r = await inPage(`
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.head.appendChild(s);
      await new Promise((r) => setTimeout(r, 300));
      return { ran: window.__inlineRan === true, violations };`);
    assert.equal(r.value.ran, false);
    assert.ok(r.value.violations.some((d) => d.startsWith("script-src")), JSON.stringify(r.value));
  });

  const local = await wsServer("127.0.0.1");
  const other = await wsServer("127.0.0.2");
  servers.push(local, other);
  const probe = (url) =>
    inPage(`
      const violations = [];
      const onViolation = (e) => violations.push(e.blockedURI);
      document.addEventListener("securitypolicyviolation", onViolation);
      let state;
      try {
        const ws = new WebSocket(${JSON.stringify(url)});
        state = await new Promise((resolve) => {
          ws.onopen = () => { ws.close(); resolve("open"); };
          ws.onerror = () => resolve("error");
          setTimeout(() => resolve("timeout"), 3000);
        });
      } catch (e) {
        state = "thrown: " + e.name;
      }
      await new Promise((r) => setTimeout(r, 200));
      document.removeEventListener("securitypolicyviolation", onViolation);
      return { state, violations };`);

  await check("a WebSocket to 127.0.0.1 opens without a violation", async () => {
    const r = await probe(`ws://127.0.0.1:${local.address().port}/ws`);
    assert.deepEqual(r.value, { state: "open", violations: [] });
  });

  await check("a WebSocket to 127.0.0.2 raises a violation", async () => {
    const r = await probe(`ws://127.0.0.2:${other.address().port}/ws`);
    assert.notEqual(r.value.state, "open");
    // One report per enforced policy: the header's and the document's own.
    assert.ok(r.value.violations.length >= 1, JSON.stringify(r.value));
    assert.ok(r.value.violations.every((u) => u.startsWith("ws://127.0.0.2:")), JSON.stringify(r.value));
  });

  await check("a file the page saves lands in Downloads, never over another, and the page is told", async () => {
    const save = (text, name) =>
      inPage(`
        const saved = new Promise((resolve) => {
          const handler = window.__CORVID__.transformCallback((e) => resolve(e.payload));
          window.__CORVID__.invoke("plugin:event|listen", { event: "download-saved", target: { kind: "Any" }, handler });
        });
        await new Promise((r) => setTimeout(r, 50));
        const url = URL.createObjectURL(new Blob([${JSON.stringify(text)}], { type: "text/csv" }));
        const a = document.createElement("a");
        a.href = url;
        a.download = ${JSON.stringify(name)};
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(url), 1000);
        return await Promise.race([saved, new Promise((r) => setTimeout(() => r("no notice"), 5000))]);`);
    const downloads = join(home, "Downloads");
    const csv = "timestamp,direction,method\r\n2026-12-15T23:00:00.000Z,request,tools/list\r\n";
    const first = await save(csv, "corvid-traces.csv");
    assert.deepEqual(first.value, { name: "corvid-traces.csv", path: join(downloads, "corvid-traces.csv") });
    const second = await save("other", "corvid-traces.csv");
    assert.deepEqual(second.value, { name: "corvid-traces (1).csv", path: join(downloads, "corvid-traces (1).csv") });
    assert.equal(readFileSync(join(downloads, "corvid-traces.csv"), "utf8"), csv);
    assert.equal(readFileSync(join(downloads, "corvid-traces (1).csv"), "utf8"), "other");
    // Nothing half-written is left beside them.
    assert.deepEqual(readdirSync(downloads).sort(), ["corvid-traces (1).csv", "corvid-traces.csv"]);
    // Going to such a URL is still a navigation, and refused.
    await run(`location.href = URL.createObjectURL(new Blob(["x"])); return null;`);
    await sleep(500);
    assert.equal(await wd("GET", `/session/${session}/url`), "corvid://localhost/index.html");
    assert.equal(readdirSync(downloads).length, 2);
    // A downloads folder that cannot be made: the page hears why.
    renameSync(downloads, downloads + ".kept");
    writeFileSync(downloads, "not a folder");
    const from = stderrText.length;
    const failed = await inPage(`
      const told = new Promise((resolve) => {
        const handler = window.__CORVID__.transformCallback((e) => resolve(e.payload));
        window.__CORVID__.invoke("plugin:event|listen", { event: "download-failed", target: { kind: "Any" }, handler });
      });
      await new Promise((r) => setTimeout(r, 50));
      const a = document.createElement("a");
      a.href = URL.createObjectURL(new Blob(["x"]));
      a.download = "lost.csv";
      document.body.appendChild(a);
      a.click();
      a.remove();
      return await Promise.race([told, new Promise((r) => setTimeout(() => r("no notice"), 5000))]);`);
    assert.equal(failed.value.name, "lost.csv", JSON.stringify(failed));
    assert.ok(failed.value.error, JSON.stringify(failed));
    assert.ok(await waitForStderr(/shell: download failed: lost\.csv: /, from));
    rmSync(downloads);
    renameSync(downloads + ".kept", downloads);
  });

  // The page's own CSV export, as a user starts it, written by the window.
  await check("the CSV button writes the CSV's exact text, a second lands beside it, the notice names it", async () => {
    const demo = await inPage(`
      const button = [...document.querySelectorAll("button")].find((b) => b.innerText.trim() === "Try demo");
      if (!button) return "no Try demo button";
      button.click();
      for (let i = 0; i < 100 && document.querySelectorAll("[data-pair-id]").length < 8; i++)
        await new Promise((r) => setTimeout(r, 100));
      return document.querySelectorAll("[data-pair-id]").length;`);
    assert.deepEqual(demo, { value: 8 });
    // What the page hands the link, to compare with what the window wrote,
    // and every toast shown from here on (each lives 4.5 s).
    await run(`window.__texts = [];
      const made = URL.createObjectURL;
      URL.createObjectURL = (b) => (window.__texts.push(b.text()), made.call(URL, b));
      window.__seen = new Set();
      new MutationObserver(() =>
        document.querySelectorAll('[role="status"]').forEach((e) => window.__seen.add(e.innerText.trim())),
      ).observe(document.body, { childList: true, subtree: true, characterData: true });
      return null;`);
    const downloads = join(home, "Downloads");
    const csvFiles = () => readdirSync(downloads).filter((f) => f.startsWith("mcp-traces-"));
    // One click at a time (two links clicked in one go make one navigation).
    const exportOnce = async () => {
      const before = new Set(csvFiles());
      await run(`document.querySelector('button[title="Export 8 visible pairs as CSV"]').click(); return null;`);
      for (let i = 0; i < 100; i++) {
        const added = csvFiles().find((f) => !before.has(f));
        if (added) return added;
        await sleep(50);
      }
      throw new Error("no CSV file appeared");
    };
    const [first, second] = await saveTwice(exportOnce);
    assert.match(first, /^mcp-traces-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.csv$/);
    assert.equal(second, first.replace(/\.csv$/, " (1).csv"));
    await sleep(300);
    const r = await inPage(`return { texts: await Promise.all(window.__texts), toasts: [...window.__seen] };`);
    assert.ok(r.value, JSON.stringify(r));
    const [csv] = r.value.texts;
    assert.ok(r.value.texts.every((t) => t === csv), "every export made the same CSV");
    const lines = csv.split("\n");
    assert.equal(lines[0], "id,session_id,method,transport,status,latency_ms,timestamp,error_code,error_message");
    assert.equal(lines.length, 9);
    for (const f of [first, second]) assert.equal(readFileSync(join(downloads, f), "utf8"), csv);
    assert.ok(r.value.toasts.includes(`Saved ${second} in Downloads`), JSON.stringify(r.value.toasts));
    assert.ok(r.value.toasts.includes(`Saved ${first} in Downloads`), JSON.stringify(r.value.toasts));
    // Nothing half-written is left beside them.
    assert.deepEqual(readdirSync(downloads).filter((f) => f.startsWith(".")), []);
  });

  await check("at 1200 x 800 with a row selected the timeline fits: no horizontal scroll bar, headings apart", async () => {
    const r = await inPage(`
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
      for (let i = 0; i < 50 && !document.querySelector('[data-testid="detail-box"]'); i++)
        await new Promise((r) => setTimeout(r, 50));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100)));
      const list = document.querySelector('[data-testid="timeline-list"]');
      const heads = [...document.querySelectorAll("[data-heading]")].map((e) => {
        const b = e.getBoundingClientRect();
        return { text: e.innerText, left: b.left, right: b.right, cut: e.scrollWidth > e.clientWidth };
      });
      return {
        detail: !!document.querySelector('[data-testid="detail-box"]'),
        page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        list: list.scrollWidth - list.clientWidth,
        listRight: list.getBoundingClientRect().right,
        heads,
      };`);
    const png = Buffer.from(await wd("GET", `/session/${session}/screenshot`), "base64");
    writeFileSync(join(outDir, "window-selected.png"), png);
    assert.ok(r.value, JSON.stringify(r));
    const { detail, page, list, listRight, heads } = r.value;
    assert.deepEqual({ detail, page, list }, { detail: true, page: 0, list: 0 });
    assert.ok(heads.some((h) => h.text === "LATENCY"), JSON.stringify(heads));
    for (let i = 1; i < heads.length; i++) assert.ok(heads[i].left >= heads[i - 1].right, JSON.stringify(heads));
    assert.ok(heads.at(-1).right <= listRight, JSON.stringify(heads));
    assert.deepEqual(heads.filter((h) => h.cut), []);
    await run(`window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return null;`);
  });

  await check("a session's tooltip is the page's: it shows under the resting pointer and goes with the row deleted beneath it", async () => {
    const at = await run(`const b = document.querySelector("[data-session] button");
      const r = b.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), b.closest("[data-session]").dataset.session];`);
    // The window sits at the screen's corner: the pointer is the X server's own.
    execFileSync("xdotool", ["mousemove", String(at[0]), String(at[1])]);
    const tooltip = () => run(`const t = document.querySelector('[role="tooltip"]'); return t ? t.innerText : null;`);
    assert.ok(await waitFor(async () => (await tooltip())?.includes(at[2]), 5000), String(await tooltip()));
    // Deleted with the pointer still: the page's clicks, not the pointer's.
    const gone = await inPage(`
      const row = document.querySelector('[data-session="' + ${JSON.stringify(at[2])} + '"]');
      row.querySelector('[aria-label="Session actions"]').click();
      await new Promise((r) => setTimeout(r, 50));
      const by = (t) => [...row.querySelectorAll("button")].find((b) => b.innerText.trim() === t);
      by("Delete").click();
      await new Promise((r) => setTimeout(r, 50));
      by("Yes").click();
      await new Promise((r) => setTimeout(r, 200));
      return [document.querySelectorAll('[data-session="' + ${JSON.stringify(at[2])} + '"]').length, document.querySelectorAll('[role="tooltip"]').length];`);
    assert.deepEqual(gone, { value: [0, 0] });
    execFileSync("xdotool", ["mousemove", "5", "795"]);
  });

  await check("navigation away from the app is refused", async () => {
    await run(`location.href = "https://example.invalid/";`);
    await sleep(500);
    assert.equal(await wd("GET", `/session/${session}/url`), "corvid://localhost/index.html");
  });
  // Bridge calls under load: every call answered once, whichever thread
  // answers it, while WebDriver drives the view in between.
  await check("hundreds of bridge calls, from the page and from WebDriver, all answer", async () => {
    const mixed = `
      const names = ["get_settings", "get_proxy_status", "list_db_sessions", "plugin:app|version", "no_such_command"];
      const calls = [];
      for (let i = 0; i < 300; i++)
        calls.push(window.__CORVID__.invoke(names[i % names.length], {}).then(() => "resolved", () => "rejected"));
      const outcomes = await Promise.all(calls);
      return outcomes.reduce((n, o) => ((n[o] = (n[o] || 0) + 1), n), {});`;
    // A burst from the page keeps running while WebDriver sends its own.
    await run(`window.__burst = (async () => { ${mixed} })(); return null;`);
    for (let i = 0; i < 120; i++) {
      const name = ["get_settings", "list_db_sessions", "get_proxy_status"][i % 3];
      const r = await runAsync(
        `const done = arguments[arguments.length - 1];
         window.__CORVID__.invoke(${JSON.stringify(name)}, {}).then(() => done("ok"), (e) => done("rejected: " + e));`,
      );
      assert.ok(r === "ok" || r.startsWith("rejected: "), String(r));
      if (i % 4 === 0) assert.equal(await wd("GET", `/session/${session}/title`), "Corvid");
      if (i % 4 === 1) assert.equal(await wd("GET", `/session/${session}/url`), "corvid://localhost/index.html");
      if (i % 4 === 2) assert.equal(await run("return 1 + 1"), 2);
      if (i % 30 === 3) assert.ok((await wd("GET", `/session/${session}/screenshot`)).length > 2000);
    }
    const burst = await inPage(`return await window.__burst;`);
    assert.ok(burst.value, JSON.stringify(burst));
    // get_settings, get_proxy_status and the version always answer; the
    // unknown name always rejects; list_db_sessions either way.
    assert.equal((burst.value.resolved || 0) + (burst.value.rejected || 0), 300, JSON.stringify(burst.value));
    assert.ok(burst.value.rejected >= 60, JSON.stringify(burst.value));
    const last = await inPage(`return await window.__CORVID__.invoke("plugin:app|version");`);
    assert.deepEqual(last, { value: "0.3.0" });
  });

  await check("ten reloads in a row, with calls in flight, leave the page working", async () => {
    for (let i = 0; i < 10; i++) {
      // Replies to these arrive after their page has gone: dropped quietly.
      await run(`for (let i = 0; i < 20; i++) window.__CORVID__.invoke(i % 2 ? "list_db_sessions" : "get_settings", {});
                 setTimeout(() => location.reload(), 0); return null;`);
      await sleep(300);
      assert.ok(await waitForBridge(), `the page after reload ${i + 1}`);
      const r = await inPage(`return typeof (await window.__CORVID__.invoke("get_settings", {}));`);
      assert.deepEqual(r, { value: "object" });
    }
    assert.equal(await wd("GET", `/session/${session}/url`), "corvid://localhost/index.html");
  });

  await check("the context menu offers no navigation; a text field keeps its editing items", async () => {
    let from = stderrText.length;
    rightClick(600, 700);
    const empty = await waitForStderr(/shell: context menu: \[([^\]]*)\]/, from);
    closeMenu();
    assert.ok(empty, "no context menu was asked for");
    assert.doesNotMatch(empty[1], /back|forward|stop|reload/);
    await run(`const i = document.createElement("input");
               i.id = "__field"; i.value = "some text";
               Object.assign(i.style, { position: "fixed", left: "100px", top: "100px", width: "200px", zIndex: 99999 });
               document.body.appendChild(i); i.focus(); i.select(); return null;`);
    await sleep(200);
    from = stderrText.length;
    rightClick(150, 110);
    const field = await waitForStderr(/shell: context menu: \[([^\]]*)\]/, from);
    closeMenu();
    await run(`document.getElementById("__field").remove(); return null;`);
    assert.ok(field, "no context menu was asked for over the field");
    assert.match(field[1], /paste/);
    assert.doesNotMatch(field[1], /back|forward|stop|reload/);
  });

  await check("Ctrl+, typed on the window opens Settings with the focus inside it, Tab keeps it there, Escape closes it", async () => {
    const where = `const d = document.activeElement && document.activeElement.closest('[role="dialog"]');
                   return d ? d.getAttribute("aria-label") : (document.activeElement || document.body).tagName;`;
    const win = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Corvid$"], { encoding: "utf8" }).trim().split("\n")[0];
    assert.ok(win, "no window named Corvid");
    execFileSync("xdotool", ["mousemove", "600", "400"]);
    execFileSync("xdotool", ["windowfocus", "--sync", win]);
    await run(`if (document.activeElement && document.activeElement.blur) document.activeElement.blur(); return null;`);
    execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+comma"]);
    let at = null;
    for (let i = 0; i < 50 && at !== "Settings"; i++) {
      await sleep(100);
      at = await run(where);
    }
    assert.equal(at, "Settings", "the focus is not inside the Settings dialog");
    execFileSync("xdotool", ["key", "Tab"]);
    await sleep(200);
    assert.equal(await run(where), "Settings", "Tab left the dialog");
    execFileSync("xdotool", ["key", "Escape"]);
    for (let i = 0; i < 50 && (await run(`return document.querySelectorAll('[role="dialog"]').length`)) > 0; i++) await sleep(100);
    assert.equal(await run(`return document.querySelectorAll('[role="dialog"]').length`), 0, "Escape did not close Settings");
  });

  await check("a hand-over client that trickles its bytes does not hold the window", async () => {
    const { createConnection } = await import("node:net");
    const client = createConnection(join(appdata, "dev.corvid.app", "instance.sock"));
    await new Promise((resolve, reject) => client.once("connect", resolve).once("error", reject));
    client.on("error", () => {});
    const trickle = setInterval(() => client.write("x"), 50);
    try {
      await sleep(200);
      const times = [];
      for (let i = 0; i < 5; i++) {
        const r = await inPage(`const t = performance.now(); await window.__CORVID__.invoke("get_settings", {});
                                return performance.now() - t;`);
        times.push(r.value);
        await sleep(100);
      }
      // The old reader held the loop as long as bytes kept coming.
      assert.ok(Math.max(...times) < 500, JSON.stringify(times));
    } finally {
      clearInterval(trickle);
      client.destroy();
    }
  });

  // Proxy mode in front of a real MCP server: the page replays a captured
  // request from its detail panel and compares the stored session.
  await check("proxy mode: a captured tools/call replays from the detail panel; the session compares; its conformance report passes", async () => {
    const upPort = await freePort();
    const up = spawn("node", [everything, "streamableHttp"], { env: { ...process.env, PORT: String(upPort) }, stdio: ["ignore", "ignore", "pipe"] });
    let upErr = "";
    up.stderr.on("data", (c) => (upErr += c));
    const proxyPort = await freePort();
    const inDom = (body) => run(body);
    try {
      for (let i = 0; i < 100 && !upErr.includes("listening"); i++) await sleep(100);
      assert.ok(upErr.includes("listening"), "server-everything did not start: " + upErr);
      const started = await inPage(
        `return await window.__CORVID__.invoke("start_http_proxy", { upstream: "http://127.0.0.1:${upPort}/mcp", port: ${proxyPort} });`,
      );
      assert.ok(!started.error, JSON.stringify(started));
      // The page's feed finds the proxy's on the same port.
      let live = "";
      for (let i = 0; i < 100; i++) {
        await sleep(200);
        live = await inDom(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`);
        if (/Live:/.test(live)) break;
      }
      assert.match(live, /Live:/);
      const client = await sdkCallThrough(`http://127.0.0.1:${proxyPort}/mcp`);
      assert.ok(client.ok, JSON.stringify(client));
      let clicked = false;
      for (let i = 0; i < 100 && !clicked; i++) {
        await sleep(100);
        clicked = await inDom(`
          // The newest: the demo traffic of an earlier check has tools/call rows too.
          const row = [...document.querySelectorAll("[data-pair-id]")].filter((r) => r.innerText.includes("tools/call") && r.getAttribute("data-status") !== "in-flight").pop();
          if (!row) return false;
          row.click();
          return true;`);
      }
      assert.ok(clicked, "no answered tools/call row");
      // Every label the replay button shows, from the click on.
      const seen = await inDom(`
        const button = document.querySelector('[data-testid="replay-button"]');
        if (!button) return null;
        window.__replayLabels = [button.innerText];
        new MutationObserver(() => {
          const b = document.querySelector('[data-testid="replay-button"]');
          const t = b ? b.innerText : "";
          if (window.__replayLabels[window.__replayLabels.length - 1] !== t) window.__replayLabels.push(t);
        }).observe(document.querySelector('[data-testid="detail-panel"]'), { subtree: true, childList: true, characterData: true });
        button.click();
        return window.__replayLabels.slice();`);
      if (!seen) {
        const diag = await inDom(`const d = document.querySelector('[data-testid="detail-panel"]'); return d ? d.innerText.slice(0, 600) : "no detail panel";`);
        assert.fail("no replay button in the detail panel: " + diag);
      }
      let panel = "";
      for (let i = 0; i < 100; i++) {
        await sleep(100);
        // The echoed text sits below the depth that opens by itself: open the replay result's nodes.
        panel = (await inPage(`
          const section = document.querySelector('[data-section^="replay result ("]');
          if (!section) return "";
          for (const b of section.querySelectorAll('button[aria-expanded="false"]')) b.click();
          await new Promise((r) => setTimeout(r, 50));
          return section.getAttribute("data-section") + "\\n" + section.textContent;`)).value ?? "";
        if (panel.includes("hello through corvid")) break;
      }
      const labels = await inDom(`return window.__replayLabels;`);
      assert.deepEqual(labels.filter((l) => l === "Running…" || l === "Replayed"), ["Running…", "Replayed"], JSON.stringify(labels));
      assert.match(panel, /replay result \(\d+\.\dms\)/i);
      assert.ok(panel.includes("Echo: hello through corvid"), panel);
      // The session comparison lists the stored session, with its schema.
      await inDom(`document.querySelector('[title="Compare two sessions (tool schemas + capabilities)"]').click(); return null;`);
      let options = [];
      for (let i = 0; i < 50; i++) {
        await sleep(100);
        options = await inDom(`return [...document.querySelectorAll('[aria-label="Left session"] option')].map((o) => o.textContent);`);
        if (options.length) break;
      }
      const short = String(client.session_id).slice(0, 8);
      assert.ok(options.includes(short), JSON.stringify({ options, short }));
      await inDom(`document.querySelector('[role="dialog"] [title="Close"]').click(); return null;`);
      // The sidecar checks the proxied session's captured messages: the real client and server conform.
      await inDom(`document.querySelector('[title="Check JSON-RPC / MCP conformance"]').click(); return null;`);
      let report = "";
      for (let i = 0; i < 100; i++) {
        await sleep(100);
        report = await inDom(`
          const select = document.querySelector('[role="dialog"] select[aria-label="Session"]');
          if (!select || ![...select.options].some((o) => o.value === ${JSON.stringify(String(client.session_id))})) return "";
          if (select.value !== ${JSON.stringify(String(client.session_id))}) {
            Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, ${JSON.stringify(String(client.session_id))});
            select.dispatchEvent(new Event("change", { bubbles: true }));
            return "";
          }
          return document.querySelector('[data-testid="conformance-body"]')?.textContent ?? "";`);
        if (report && !report.includes("Checking…")) break;
      }
      assert.match(report, /Passed — no errors/, report);
      await inDom(`document.querySelector('[role="dialog"] [title="Close"]').click(); return null;`);
    } finally {
      up.kill();
      await inPage(`return await window.__CORVID__.invoke("stop_proxy", {});`);
    }
  });

  await check("serve killed twenty times, once a second: the program runs on and serve comes back", async () => {
    const program = processesOf(realpathSync(binary));
    assert.equal(program.length, 1);
    const from = stderrText.length;
    for (let i = 0; i < 20; i++) {
      for (const pid of processesOf(sidecarBinary, "serve")) {
        try {
          process.kill(Number(pid), "SIGKILL");
        } catch {}
      }
      await sleep(1000);
      // A child the program is spawning (serve again) runs its binary for a
      // moment between fork and exec: the program is each one not its child.
      const parentOf = (pid) => {
        try {
          return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ")[1];
        } catch {
          return null;
        }
      };
      const running = processesOf(realpathSync(binary)).filter((pid) => !program.includes(parentOf(pid)));
      assert.deepEqual(running, program, `the program after kill ${i + 1}`);
    }
    // Four quick deaths end supervision (the restart policy); the page is
    // told, and stop_proxy starts serve again.
    assert.ok(await waitForStderr(/sidecar: max restarts \(3\) reached/, from), "no max-restarts line");
    const version = await inPage(`return await window.__CORVID__.invoke("plugin:app|version");`);
    assert.deepEqual(version, { value: "0.3.0" });
    const stopped = await inPage(`return await window.__CORVID__.invoke("stop_proxy", {});`);
    assert.ok(!stopped.error, JSON.stringify(stopped));
    let sessions;
    for (let i = 0; i < 50; i++) {
      await sleep(200);
      sessions = await inPage(`return await window.__CORVID__.invoke("list_db_sessions", {});`);
      if (!sessions.error) break;
    }
    assert.ok(!sessions.error, JSON.stringify(sessions));
    assert.equal(processesOf(sidecarBinary, "serve").length, 1);
  });

  // The suite panel against server-everything, as a user drives it: a
  // manual stdio server's tool run through our sidecar's MCP client, then
  // the HTTP Proxy tab in front of it over Streamable HTTP. Its own element
  // helpers, so that it stands alone.
  await check("suite panel: a manual stdio server's echo runs and is traced; the HTTP Proxy tab proxies an SDK client and stops back to serve", async () => {
    const elements = (xpath) => view.elements(xpath);
    const find = (xpath, ms) => view.find(xpath, ms);
    const click = (xpath) =>
      view.click(xpath).catch((e) => {
        throw new Error(`${xpath}: ${e.message}`);
      });
    const type = async (xpath, text) => {
      const el = await find(xpath);
      await wd("POST", `/session/${session}/element/${el}/clear`, {});
      await wd("POST", `/session/${session}/element/${el}/value`, { text });
    };
    const textOf = async (xpath) => view.text(await find(xpath));
    const waitFor = async (what, probe, ms = 20000) => {
      let last;
      for (let waited = 0; waited < ms; waited += 200) {
        last = await probe();
        if (last) return last;
        await sleep(200);
      }
      throw new Error(`${what}: not seen in ${ms} ms`);
    };
    const panel = "//*[@data-testid='suite-panel']";
    const tab = (label) => `${panel}//button[@role='tab' and normalize-space(.)=${JSON.stringify(label)}]`;
    const runner = `${panel}//*[@data-testid='tool-runner']`;
    const chipText = () => run(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`);
    // Selects the newest answered tools/call row in the timeline (of
    // `client` when it is not null); the detail panel's text, or "" while
    // there is none.
    const openNewestCall = (client) =>
      run(
        `const row = [...document.querySelectorAll("[data-pair-id]")]
           .filter((r) => r.innerText.startsWith("tools/call") && r.getAttribute("data-status") !== "in-flight"
             && (arguments[0] === null || r.querySelector('[title="Filter by client: ' + arguments[0] + '"]')))
           .pop();
         if (!row) return "";
         row.click();
         return document.querySelector('[data-testid="detail-panel"]')?.innerText ?? "";`,
        [client],
      );

    // A dialog an earlier check left open would take the clicks.
    await run(`document.querySelectorAll('[role="dialog"] [title="Close"]').forEach((b) => b.click()); return null;`);
    const panelShown = () => run(`const p = document.querySelector('[data-testid="suite-panel"]'); return !!p && !p.hidden;`);
    if (!(await panelShown())) await click(`//button[@title="Launch Proxy"]`);
    await waitFor("the suite panel", panelShown);
    await click(tab("Servers"));
    await type(`${panel}//input[@placeholder="command..."]`, `node '${everything}' stdio`);
    await click(`${panel}//button[normalize-space(.)='Go']`);
    const title = await waitFor("the runner's title", async () => {
      const found = await elements(`${runner}//*[@data-testid='runner-title']`);
      return found.length ? textOf(`${runner}//*[@data-testid='runner-title']`) : "";
    }, 30000);
    assert.equal(title, "mcp-servers/everything v2.0.0");
    await click(`${runner}//button[div[normalize-space(.)='echo']]`);
    await type(`${runner}//input[@aria-label='message']`, "hello from the window");
    await click(`${runner}//button[normalize-space(.)='Execute']`);
    const result = await waitFor("the call's result", async () => {
      const found = await elements(`${runner}//*[@data-testid='call-result']`);
      return found.length ? textOf(`${runner}//*[@data-testid='call-result']`) : "";
    }, 30000);
    assert.match(result, /^Result/);
    assert.ok(result.includes("Echo: hello from the window"), result);
    // Recorded through serve: our client's call, answered, in a stdio session.
    const detail = await waitFor("our tools/call in the timeline", async () => {
      const text = await openNewestCall("corvid");
      return /transport\s*stdio/.test(text) ? text : "";
    });
    assert.ok(detail.includes("tools/call"), detail);

    const upPort = await freePort();
    const up = spawn("node", [everything, "streamableHttp"], { env: { ...process.env, PORT: String(upPort) }, stdio: ["ignore", "ignore", "pipe"] });
    let upErr = "";
    up.stderr.on("data", (c) => (upErr += c));
    let proxyPort;
    do proxyPort = await freePort();
    while (proxyPort < 10000);
    let stopped = false;
    try {
      await waitFor("server-everything over HTTP", async () => upErr.includes("listening"));
      await click(tab("HTTP Proxy"));
      await type(`${panel}//label[contains(., 'Upstream URL')]//input`, `http://127.0.0.1:${upPort}/mcp`);
      await type(`${panel}//label[contains(., 'Listen port')]//input`, String(proxyPort));
      await click(`${panel}//button[normalize-space(.)='Launch']`);
      const running = await waitFor("the header's running line", async () => {
        const found = await elements(`${panel}//*[@data-testid='proxy-status']`);
        return found.length ? textOf(`${panel}//*[@data-testid='proxy-status']`) : "";
      }, 30000).catch(async (e) => {
        const said = await run(`return document.querySelector('[data-testid="proxy-error"]')?.innerText ?? "no error shown";`);
        throw new Error(`${e.message} (${said})`);
      });
      assert.match(running, /^HTTP proxy — /);
      assert.equal(await textOf(`${panel}//*[@data-testid='proxy-url']`), `http://127.0.0.1:${proxyPort}`);
      await waitFor("the feed of proxy mode", async () => /Live:/.test(await chipText()));
      const client = await sdkCallThrough(`http://127.0.0.1:${proxyPort}/mcp`);
      assert.ok(client.ok, JSON.stringify(client));
      // Proxy mode names no server or client: the call is known by its session.
      await waitFor("the SDK client's call in the timeline", async () =>
        (await openNewestCall(null)).includes(String(client.session_id)),
      );
      await click(`${panel}//button[normalize-space(.)='Stop']`);
      stopped = true;
      await waitFor("the running line gone", async () => !(await elements(`${panel}//*[@data-testid='proxy-status']`)).length);
      await waitFor("serve back", async () => processesOf(sidecarBinary, "serve").length === 1);
      await waitFor("the chip live again", async () => /Live:/.test(await chipText()));
    } finally {
      up.kill();
      if (!stopped) await inPage(`return await window.__CORVID__.invoke("stop_proxy", {});`).catch(() => {});
      if (await panelShown().catch(() => false)) await click(`//button[@title="Launch Proxy"]`).catch(() => {});
    }
  });

  // Team mode set up from the page as a user does it: Settings, the wizard,
  // a deployment through the fake docker, then the stand-in's feed.
  await check("the wizard deploys the aggregator on a typed port and the page switches to it", async () => {
    const elements = (xpath) => view.elements(xpath);
    const find = (xpath, ms) => view.find(xpath, ms);
    const click = (xpath) => view.click(xpath);
    const press = (...keys) => view.press(...keys);
    const Home = "\uE011";
    const Shift = "\uE008";
    const Right = "\uE014";
    const selectNext = [{ type: "keyDown", value: Shift }, { type: "keyDown", value: Right }, { type: "keyUp", value: Right }, { type: "keyUp", value: Shift }];
    const wizard = "//*[@role='dialog' and @aria-label='Set up Team Aggregator']";
    const button = (label) => `${wizard}//button[contains(normalize-space(.), ${JSON.stringify(label)})]`;
    const valueOf = async (xpath) => wd("GET", `/session/${session}/element/${await find(xpath)}/property/value`);
    const chipText = () => run(`return document.querySelector('[data-testid="connection-status"]')?.innerText ?? "";`);
    // The port field clamps at every keystroke, so its five digits are put
    // over one at a time, each edit still a port.
    let aggPort;
    do aggPort = await freePort();
    while (aggPort < 10000 || aggPort >= 60000);
    try {
      await click(`//button[@title="Settings (Ctrl+,)"]`);
      await click(`//*[@role='dialog' and @aria-label='Settings']//button[contains(., 'Set up Team Aggregator…')]`);
      await click(button("Run it with Docker"));
      await find(`${wizard}//*[text()=' Docker is ready (server 27.1.1).']`);
      await click(button("Continue"));
      const portField = `${wizard}//label[contains(., 'Port')]//input`;
      assert.equal(await valueOf(portField), "8800");
      await click(portField);
      await press(Home, "1");
      assert.equal(await valueOf(portField), "18800");
      await press(Home, ...[...String(aggPort)].flatMap((d) => [selectNext, d]));
      assert.equal(await valueOf(portField), String(aggPort));
      const key = await valueOf(`${wizard}//label[contains(., 'API key')]//input`);
      assert.match(key, /^[0-9a-f]{32}$/);
      await click(button("Deploy"));
      // The stand-in listens only after the first health attempt.
      await find(`${wizard}//*[@data-testid='deploy-progress'][contains(., '(2s / 90s)')]`, 10000);
      await find(`${wizard}//*[text()=' Aggregator is up and healthy.']`, 30000);
      const rows = await run(`return [...document.querySelectorAll('[data-testid="report-row"]')]
        .map((r) => [...r.querySelectorAll("span")].map((s) => s.textContent));`);
      assert.deepEqual(rows[0], [`http://localhost:${aggPort}`]);
      assert.deepEqual(rows[rows.length - 1], ["key", key]);
      await click(button("Use it in this app"));
      for (let i = 0; i < 50; i++) {
        if (!(await elements(wizard)).length) break;
        await sleep(100);
      }
      let chip = "";
      for (let i = 0; i < 100; i++) {
        chip = await chipText();
        if (chip.startsWith(`Team · localhost:${aggPort}`) && chip.includes("Live:")) break;
        await sleep(100);
      }
      assert.match(chip, new RegExp(`^Team · localhost:${aggPort}\\s*Live: 0 traces`), chip);
      // What a relay posts to the aggregator comes through its feed.
      const trace = (id, ts, direction, method) => ({
        session_id: "team-e2e", ts, direction, transport: "http", method, msg_id: id,
        params_json: method ? "{}" : null, result_json: method ? null : '{"tools":[]}', error_json: null,
      });
      const posted = await fetch(`http://127.0.0.1:${aggPort}/api/traces`, {
        method: "POST",
        headers: { "X-API-Key": key, "Content-Type": "application/json" },
        body: JSON.stringify({ traces: [trace("7", Date.now() / 1000, "client->server", "tools/list"), trace("7", Date.now() / 1000 + 0.01, "server->client", null)] }),
      });
      assert.equal(posted.status, 200);
      let rowsShown = [];
      for (let i = 0; i < 100; i++) {
        rowsShown = await run(`return [...document.querySelectorAll("[data-pair-id]")].map((r) => r.innerText);`);
        if (rowsShown.length) break;
        await sleep(100);
      }
      assert.equal(rowsShown.length, 1, JSON.stringify(rowsShown));
      assert.match(rowsShown[0], /tools\/list/);
      // The row shows with the request; the answer may come in a frame after it.
      await waitFor(async () => /Live: 2 traces/.test(await chipText()), 5000);
      assert.match(await chipText(), /Live: 2 traces/);
      // The deployment went through the fake docker in the program's folder for it.
      const calls = readFileSync(join(fakeDocker, "calls.log"), "utf8").trim().split("\n").map((l) => JSON.parse(l).args.join(" "));
      assert.ok(calls.includes("compose up -d"), JSON.stringify(calls));
    } finally {
      await press("\uE00C").catch(() => {});
      try {
        process.kill(Number(readFileSync(join(fakeDocker, "standin.pid"), "utf8")), "SIGTERM");
      } catch {}
    }
  });

  // The OAuth debugger against a fake authorisation server through our serve.
  // The back end opens the authorization URL through GIO's default handler
  // for http(s), which here is a desktop entry in the test's own XDG folders
  // that only writes the URL down; the test then goes there as a browser
  // would.
  await check("OAuth: Authorize opens the authorization URL; once the browser comes back the token shows as active", async () => {
    const { startFakeOAuthServer } = await import(new URL("../../sidecar/tests/fake_oauth_server.mjs", import.meta.url).href);
    const secret = "window+secret/1";
    const auth = await startFakeOAuthServer({ clients: { "corvid-test": secret } });
    const opened = join(appdata, "opened-urls.txt");
    const opener = join(appdata, "record-url.sh");
    writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    const apps = join(home, ".local", "share", "applications");
    mkdirSync(apps, { recursive: true });
    writeFileSync(
      join(apps, "corvid-e2e-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=URL recorder\nExec=${opener} %u\nNoDisplay=true\n` +
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
    );
    mkdirSync(join(home, ".config"), { recursive: true });
    writeFileSync(
      join(home, ".config", "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/http=corvid-e2e-browser.desktop\nx-scheme-handler/https=corvid-e2e-browser.desktop\n",
    );
    const elements = (xpath) => view.elements(xpath);
    const find = (xpath, ms) => view.find(xpath, ms);
    const click = (xpath) => view.click(xpath);
    const type = (xpath, text) => view.sendKeys(xpath, text);
    const dialog = "//*[@role='dialog' and @aria-label='OAuth 2.0 Debugger']";
    const field = (placeholder) => `${dialog}//input[@placeholder=${JSON.stringify(placeholder)}]`;
    try {
      await click(`//button[@title="OAuth 2.0 Debugger"]`);
      await type(field("your-client-id"), "corvid-test");
      await type(field("••••••••"), secret);
      await type(field("https://auth.example.com/oauth/authorize"), `${auth.url}/authorize`);
      await type(field("https://auth.example.com/oauth/token"), `${auth.url}/token`);
      await click(`${dialog}//button[normalize-space(.)='Authorize']`);
      await find(`${dialog}//*[contains(., 'Browser opened. After authorizing, come back here')]`);
      let url = "";
      for (let i = 0; i < 100 && !url; i++) {
        try {
          url = readFileSync(opened, "utf8").trim();
        } catch {}
        if (!url) await sleep(100);
      }
      assert.ok(url.startsWith(`${auth.url}/authorize?`), `the handler recorded ${JSON.stringify(url)}`);
      // The browser: the authorisation server sends it back to our callback.
      const toServer = await fetch(url, { redirect: "manual" });
      assert.equal(toServer.status, 302);
      const callback = toServer.headers.get("location");
      assert.match(callback, /^http:\/\/127\.0\.0\.1:\d+\/oauth\/callback\?code=/);
      const page = await fetch(callback);
      const pageText = await page.text();
      assert.equal(page.status, 200, pageText);
      assert.match(pageText, /Authorization complete/);
      await find(`${dialog}//*[text()='Token Active']`, 10000);
      const expires = await run(
        `return [...document.querySelectorAll('[aria-label="OAuth 2.0 Debugger"] div')].map((d) => d.innerText).find((t) => t.startsWith("Expires: ")) ?? "";`,
      );
      assert.match(expires, /^Expires: (60m|1h)$/);
      await click(`${dialog}//button[normalize-space(.)='JWT payload']`);
      const payload = await run(`return document.querySelector('[aria-label="OAuth 2.0 Debugger"] pre')?.textContent ?? "";`);
      assert.equal(JSON.parse(payload).aud, "corvid-test");
      // The token request was the code grant's, with PKCE and the secret in Basic.
      const token = auth.requests.find((r) => r.path === "/token");
      assert.equal(new URLSearchParams(token.body).get("grant_type"), "authorization_code");
      assert.match(token.headers.authorization, /^Basic /);
      // The page never saw the token or the secret.
      const shown = await run(`return document.body.innerText;`);
      for (const t of auth.issued) assert.ok(!shown.includes(t.access_token) && !shown.includes(t.refresh_token));
      assert.ok(!shown.includes(secret));
      await click(`${dialog}//button[normalize-space(.)='Clear']`);
      await find(`${dialog}//button[normalize-space(.)='Authorize']`);
      assert.equal((await elements(`${dialog}//*[text()='Token Active']`)).length, 0);
    } finally {
      await click(`${dialog}//button[normalize-space(.)='Close']`).catch(() => {});
      await auth.stop();
    }
  });

  // Last, since it ends the program the session drives.
  await check("restart_app starts the program again with a window, and the old one ends", async () => {
    const exe = realpathSync(binary);
    const running = () => processesOf(exe);
    const before = running();
    assert.equal(before.length, 1, `corvid processes before: ${before}`);
    await run(`window.__CORVID__.invoke("restart_app"); return null;`).catch(() => {});
    let after = [];
    let window = "";
    for (let i = 0; i < 100; i++) {
      await sleep(100);
      after = running();
      if (after.length === 1 && after[0] !== before[0]) {
        // A window that goes while the tree is read makes xwininfo fail: read again.
        try {
          window = execFileSync("xwininfo", ["-root", "-tree"], { stdio: ["ignore", "pipe", "ignore"] }).toString();
        } catch {
          continue;
        }
        if (/"Corvid".* 1200x800\+/.test(window)) break;
      }
    }
    assert.equal(after.length, 1, `corvid processes after: ${after}`);
    assert.notEqual(after[0], before[0]);
    assert.match(window, /"Corvid".* 1200x800\+/);
    process.kill(Number(after[0]), "SIGTERM");
  });
} catch (e) {
  results.push(`FAIL set-up: ${e.message}`);
} finally {
  await view?.close();
  driver.kill();
  await endAll(realpathSync(binary));
  for (const s of servers) s.close();
  removeIsolatedHome(sandbox.root);
}

// A new user whose serve port another program holds: a start of its own,
// with the port taken by a listener of the test's before the program starts.
{
  const busy = await isolatedHome("corvid-e2e-port-");
  const holder = createNetServer((c) => c.destroy());
  await new Promise((resolve) => holder.listen(busy.wsPort, "127.0.0.1", resolve));
  const portDriver = await startDriver({ env: busy.env });
  let portView;
  const exe = realpathSync(binary);
  /** The program's children that have ended and were not reaped. */
  const zombies = (parent) =>
    readdirSync("/proc")
      .filter((d) => /^\d+$/.test(d))
      .filter((d) => {
        try {
          const stat = readFileSync(`/proc/${d}/stat`, "utf8");
          const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
          return state === "Z" && ppid === parent;
        } catch {
          return false;
        }
      });
  await check("a busy port is named in the banner; a free port saved in Settings brings the feed and a test pipeline's records", async () => {
    portView = await portDriver.open(binary);
    const page = portView;
    const mounted = await waitFor(
      () => page.run("return !!(window.__CORVID__ && document.getElementById('root')?.childElementCount) && document.readyState === 'complete';"),
      15000,
    );
    assert.ok(mounted, "the page did not mount");
    const chip = `//*[@data-testid="connection-status"]`;
    // serve waits 5 s for the port before it gives up.
    await page.waitForText(
      `Sidecar process stopped: port ${busy.wsPort} is in use by another program. Choose another port in Settings.`,
      { xpath: `//*[@data-testid="sidecar-banner"]`, ms: 30000 },
    );
    await page.waitForText("Reconnecting…", { xpath: chip });
    const [program] = processesOf(exe);
    assert.ok(program, "the program is not running");
    assert.deepEqual(zombies(program), [], "an ended serve is left unreaped");

    const port = await freePort();
    const dialog = `//*[@role='dialog' and @aria-label='Settings']`;
    const field = `${dialog}//input[@aria-label='WebSocket port']`;
    await page.click(`//button[@title="Settings (Ctrl+,)"]`);
    await page.click(field);
    // As a user does it: the old port rubbed out, then the new one typed into the empty field.
    const tap = (key) => [{ type: "keyDown", value: key }, { type: "keyUp", value: key }];
    const rubOut = [...tap(Keys.End), ...Array.from({ length: 6 }, () => tap(Keys.Backspace)).flat()];
    await page.press(rubOut, ...String(port));
    assert.equal(await page.wd("GET", page.path(`/element/${await page.find(field)}/property/value`)), String(port));
    await page.clickButton("Save & Close");

    await page.waitForText(/Live: 0 traces/, { xpath: chip, ms: 20000 });
    assert.equal((await page.elements(`//*[@data-testid="sidecar-banner"]`)).length, 0, "the banner stays");
    assert.equal(JSON.parse(readFileSync(join(busy.appData, "config.json"), "utf8")).ws_port, port);
    const serves = processesOf(sidecarBinary, "serve").filter((p) => {
      const args = readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0");
      return args[args.indexOf("--ws-port") + 1] === String(port);
    });
    assert.equal(serves.length, 1, "no serve on the new port");

    await page.click(`//button[@title="Settings (Ctrl+,)"]`);
    await page.clickButton("Test Pipeline");
    await page.waitForText("16/16 injected", { xpath: `${dialog}//*[@data-testid="pipeline-result"]`, ms: 20000 });
    await page.clickButton("Cancel");
    await page.waitForText(/Live: 16 traces/, { xpath: chip, ms: 10000 });
    const rows = await waitFor(
      async () => {
        const r = await page.run(`return [...document.querySelectorAll("[data-pair-id]")].map((r) => r.innerText);`);
        return r.length === 8 ? r : null;
      },
      10000,
    );
    assert.ok(rows, "the pipeline's eight pairs are not shown");
    assert.ok(rows.some((r) => /tools\/call/.test(r)), JSON.stringify(rows));
    assert.deepEqual(zombies(program), [], "an ended serve is left unreaped");
  });
  await portView?.close();
  portDriver.kill();
  await endAll(realpathSync(binary));
  holder.close();
  removeIsolatedHome(busy.root);
}

finish();
