// The real window through the journeys a user makes, with a real MCP server
// (server-everything, over Streamable HTTP and stdio) configured in Cursor's
// and Claude Desktop's files, and the AI clients played by the reference
// SDK's client, started from what those files say as the real client would
// after its restart. Each journey asserts what the user sees: texts, rows,
// files on disk. WebKitWebDriver starts the program; run under a virtual
// display and a private session bus:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
//     node journeys_e2e.mjs <path to corvid> <output folder>
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import assert from "node:assert/strict";
import { storedOnceFaults } from "../../sidecar/tests/stored_once.mjs";
import { checks, endAll, freePort, isolatedHome, processesOf, programsOf, removeIsolatedHome, saveTwice, sleep, startDriver, waitFor } from "./webdriver.mjs";

const [binary, outDir = tmpdir()] = process.argv.slice(2);
if (!binary) {
  console.error("usage: journeys_e2e.mjs <corvid binary> [output folder]");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });
const exe = realpathSync(binary);
const sidecarBinary = join(dirname(exe), "corvid-sidecar");
const testsDir = join(dirname(new URL(import.meta.url).pathname), "..", "..", "sidecar", "tests");
const everything = join(testsDir, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js");

// ---- fixtures

const sandbox = await isolatedHome("corvid-journeys-");
const children = [];
// Whichever way the run ends, the servers and clients it started end with it.
process.on("exit", () => {
  for (const c of children) if (c.exitCode === null) c.kill();
});

/** server-everything over Streamable HTTP on a free port; its /mcp URL. */
async function everythingHttp() {
  const port = await freePort();
  const child = spawn("node", [everything, "streamableHttp"], {
    env: { ...process.env, PORT: String(port) },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  let err = "";
  child.stderr.on("data", (c) => (err += c));
  if (!(await waitFor(() => err.includes("listening"), 15000)))
    throw new Error("server-everything did not start: " + err);
  return `http://127.0.0.1:${port}/mcp`;
}

/**
 * An AI client's MCP connection, as the client keeps it: the reference SDK's
 * client connected to a configuration entry ({url} or {command, args, env}),
 * doing what it is asked until it is closed.
 */
async function connect(entry) {
  const child = spawn("node", [join(testsDir, "mcp_session.mjs"), JSON.stringify(entry)], {
    cwd: testsDir,
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(child);
  const waiting = new Map();
  let next = 1;
  let connected;
  const ready = new Promise((resolve) => (connected = resolve));
  let buffer = "";
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    for (let i; (i = buffer.indexOf("\n")) >= 0; ) {
      const answer = JSON.parse(buffer.slice(0, i));
      buffer = buffer.slice(i + 1);
      if ("connected" in answer) connected(answer);
      else waiting.get(answer.id)?.(answer);
    }
  });
  child.on("exit", () => connected({ connected: false, error: "the client ended" }));
  const hello = await Promise.race([ready, sleep(20000).then(() => ({ connected: false, error: "timed out" }))]);
  if (!hello.connected) throw new Error(`the client could not connect to ${JSON.stringify(entry)}: ${hello.error}`);
  const ask = (op, more = {}) => {
    const id = next++;
    child.stdin.write(JSON.stringify({ id, op, ...more }) + "\n");
    return new Promise((resolve, reject) => {
      waiting.set(id, (a) => (a.ok ? resolve(a) : reject(new Error(`${op}: ${a.error}`))));
    });
  };
  return {
    sessionId: hello.session_id,
    list: async () => (await ask("list")).tools,
    call: async (name, args) => (await ask("call", { name, arguments: args })).result,
    close: async () => {
      await ask("close").catch(() => {});
      await new Promise((r) => (child.exitCode === null ? child.once("exit", r) : r()));
    },
  };
}

const everythingUrl = await everythingHttp();
const stdioEntry = { command: "node", args: [everything, "stdio"] };
// What the SDK client sees talking to the server directly: the tools a scan should count.
const directTools = await (async () => {
  const c = await connect({ url: everythingUrl });
  const tools = await c.list();
  await c.close();
  return tools;
})();

// The users' own files, written as they would write them (their layout, their key order).
const cursorFile = join(sandbox.home, ".cursor", "mcp.json");
mkdirSync(dirname(cursorFile), { recursive: true });
const cursorText =
  JSON.stringify({ mcpServers: { "everything-http": { url: everythingUrl }, "everything-stdio": stdioEntry } }, null, 2) + "\n";
writeFileSync(cursorFile, cursorText);
const claudeFile = join(sandbox.XDG_CONFIG_HOME, "Claude", "claude_desktop_config.json");
mkdirSync(dirname(claudeFile), { recursive: true });
const claudeText = JSON.stringify({ mcpServers: { everything: stdioEntry }, globalShortcut: "" }, null, 4) + "\n";
writeFileSync(claudeFile, claudeText);
const interceptsFile = join(sandbox.appData, "http-intercepts.json");
const cursorNow = () => JSON.parse(readFileSync(cursorFile, "utf8")).mcpServers["everything-http"];

// ---- the program

// The Servers tab's scan probes only the HTTP server's port, not the ports
// other programs of this machine may be listening on.
const driver = await startDriver({ env: { ...sandbox.env, CRVD_SCAN_PORTS: new URL(everythingUrl).port } });
let view;
let pid;
const { check, finish } = checks({
  outDir,
  artifacts: () => ({ screenshot: (file) => view?.screenshot(file), log: driver.log }),
});

/** A new session: the program starts; its pid once its window is up and the page has mounted. */
async function launch() {
  view = await driver.open(binary);
  const mounted = await waitFor(
    () => view.run("return !!(window.__CORVID__ && document.getElementById('root')?.childElementCount) && document.readyState === 'complete';"),
    15000,
  );
  if (!mounted) throw new Error("the page did not mount");
  const pids = await waitFor(() => (programsOf(exe).length === 1 ? programsOf(exe) : null), 5000);
  if (!pids) throw new Error(`corvid processes: ${programsOf(exe)}`);
  pid = pids[0];
}

const text = (selector) => view.run(`return document.querySelector(arguments[0])?.innerText ?? "";`, [selector]);
const rows = () =>
  view.run(`return [...document.querySelectorAll("[data-pair-id]")].map((r) => ({
    id: r.getAttribute("data-pair-id"), status: r.getAttribute("data-status"), text: r.innerText.replace(/\\s+/g, " ").trim() }));`);
/** The pair rows, once `ok(rows)` holds (within `ms`); else throws with what was shown. */
async function rowsUntil(ok, ms, what) {
  let last = [];
  const done = await waitFor(async () => ok((last = await rows())), ms, 50);
  if (!done) throw new Error(`${what}; rows: ${JSON.stringify(last)}`);
  return last;
}
// On its method: the session, server and client cells set the filter.
const clickRow = (id) => view.click(`//*[@data-pair-id=${JSON.stringify(id)}]/div[1]`);
/** The detail panel's sections with every JSON node opened, as text. */
const detailText = async () =>
  (
    await view.inPage(`
      const panel = document.querySelector('[data-testid="detail-panel"]');
      if (!panel) return "";
      for (let i = 0; i < 5; i++) {
        const closed = panel.querySelectorAll('button[aria-expanded="false"]');
        if (!closed.length) break;
        closed.forEach((b) => b.click());
        await new Promise((r) => setTimeout(r, 30));
      }
      return [...panel.querySelectorAll("[data-section]")].map((s) => s.getAttribute("data-section") + ": " + s.textContent).join("\\n");`)
  ).value ?? "";
const suiteTab = (label) => view.click(`//button[normalize-space(.)=${JSON.stringify(label)}]`);
/** Clicks an element that shows itself only under the pointer: the pointer goes there first. */
async function hoverClick(xpath) {
  await view.find(xpath);
  const [x, y] = await view.run(
    `const e = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
     e.scrollIntoView({ block: "center" });
     const b = e.getBoundingClientRect();
     return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];`,
    [xpath],
  );
  await view.wd("POST", view.path("/actions"), {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", duration: 0, origin: "viewport", x, y },
          { type: "pause", duration: 150 },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
}

// The tray's menu over D-Bus, as lifecycle_e2e.sh drives it.
const gdbus = (...args) => execFileSync("gdbus", ["call", "--session", ...args], { encoding: "utf8" });
function trayName() {
  const names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames");
  return names.match(new RegExp(`org\\.kde\\.StatusNotifierItem-${pid}-\\d+`))?.[0] ?? null;
}
function trayItem(label) {
  const layout = gdbus("--dest", trayName(), "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]");
  const m = layout.match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`));
  if (!m) throw new Error(`no tray item ${label} in ${layout}`);
  return m[1];
}

// The GTK save dialog, found among the program's visible windows other than
// its 1200x800 main one. There is no window manager under Xvfb: the dialog
// gets the keyboard through windowfocus, not windowactivate.
async function saveThroughDialog(path) {
  const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();
  const dialog = await waitFor(() => {
    let ids = [];
    try {
      ids = xdotool("search", "--onlyvisible", "--pid", String(pid), "").split("\n").filter(Boolean);
    } catch {}
    return ids.find((id) => !/Geometry: 1200x800/.test(xdotool("getwindowgeometry", id)));
  }, 10000, 200);
  if (!dialog) throw new Error("no save dialog appeared");
  await sleep(300);
  xdotool("windowfocus", "--sync", dialog);
  xdotool("key", "--window", dialog, "ctrl+a");
  xdotool("type", "--window", dialog, "--delay", "10", path);
  await sleep(200);
  xdotool("key", "--window", dialog, "Return");
  return dialog;
}

const toasts = () => view.run(`return window.__toasts ?? [];`);
const watchToasts = () =>
  view.run(`window.__toasts = [];
    new MutationObserver(() => document.querySelectorAll('[role="status"]').forEach((e) => {
      const t = e.innerText.trim();
      if (t && !window.__toasts.includes(t)) window.__toasts.push(t);
    })).observe(document.body, { childList: true, subtree: true, characterData: true });
    return null;`);

// ---- the journeys

let httpClient;
try {
  await launch();

  await check("1 start: the chip reads Local and Live: 0 traces; no policy violation or console error", async () => {
    const chip = await view.waitForText(/Live: 0 traces/, { xpath: `//*[@data-testid="connection-status"]`, ms: 15000 });
    assert.match(chip.trim(), /^Local\s+Live: 0 traces$/);
    await sleep(500);
    const out = driver.output.stdout + driver.output.stderr;
    assert.doesNotMatch(out, /securitypolicyviolation|Content Security Policy|Refused to/);
    assert.doesNotMatch(out, /^CONSOLE .*ERROR.*$/m);
  });

  await check("2 scan: Cursor's two servers and Claude Desktop's one; server-everything runs with its tools", async () => {
    await suiteTab("Clients");
    await view.clickButton("Scan clients");
    const summary = await view.waitForText(/^\d+ found · \d+ms$/, { xpath: `//*[@data-testid="clients-scan-summary"]`, ms: 20000 });
    assert.match(summary, /^3 found · \d+ms$/);
    const groups = await view.run(`return [...document.querySelectorAll("[data-group]")].map((g) => ({
      group: g.getAttribute("data-group"), label: g.firstElementChild.innerText.replace(/\\s+/g, " ").trim(),
      rows: [...g.querySelectorAll("[data-server-id]")].map((r) => r.querySelector("button span")?.textContent.trim()) }));`);
    const byLabel = Object.fromEntries(groups.map((g) => [g.label.replace(/\s*\d+$/, ""), g.rows]));
    assert.deepEqual(byLabel.Cursor?.sort(), ["everything-http", "everything-stdio"], JSON.stringify(groups));
    assert.deepEqual(byLabel["Claude Desktop"], ["everything"], JSON.stringify(groups));

    await suiteTab("Servers");
    await view.clickButton("Scan servers");
    const running = `//*[@data-testid="probed-servers"]/div[.//*[contains(., "Running MCP")]]`;
    const shown = await view.waitForText(new RegExp(`${directTools.length}t`), { xpath: running, ms: 30000 });
    assert.match(shown, /everything/i, shown);
    await suiteTab("Clients");
  });

  await check("3 HTTP intercept: ◉ patches Cursor's file; the client's calls reach the timeline live", async () => {
    const row = `//*[@data-group="cursor"]//*[@data-server-id][.//*[normalize-space(.)="everything-http"]]`;
    await hoverClick(`${row}//button[@title="Intercept: start proxy + patch client config"]`);
    const line = await view.waitForText("Config patched — restart Cursor to apply", { xpath: `//*[@data-testid="active-intercept"]`, ms: 15000 });
    assert.match(line, /everything-http/);
    const patched = cursorNow();
    const port = Number(new URL(patched.url).port);
    assert.equal(patched.url, `http://127.0.0.1:${port}/mcp`);
    assert.ok(port >= 9001, patched.url);
    assert.equal(patched.__corvid_url, everythingUrl);
    assert.ok(line.includes(patched.url), line);
    const listed = JSON.parse(readFileSync(interceptsFile, "utf8"));
    assert.ok(
      listed.some((e) => e.server_name === "everything-http" && e.original_url === everythingUrl && e.config_path === cursorFile),
      JSON.stringify(listed),
    );

    // Cursor after its restart: what its file now says.
    httpClient = await connect({ url: patched.url });
    const tools = await httpClient.list();
    assert.deepEqual(tools, directTools);
    const echo = await httpClient.call("echo", { message: "hello e2e" });
    assert.equal(echo.content[0].text, "Echo: hello e2e");
    const sum = await httpClient.call("get-sum", { a: 2, b: 3 });
    assert.match(sum.content[0].text, /\b5\b/);
    const called = Date.now();
    const shown = await rowsUntil(
      (r) => r.filter((x) => x.status === "done").length === 4 && r.some((x) => x.text.startsWith("notifications/initialized")),
      2000,
      "the four pairs and the notification within 2 s",
    );
    console.log(`the calls were in the timeline ${Date.now() - called} ms after the last answer`);
    const methods = shown.map((x) => x.text.split(" ")[0]).sort();
    assert.deepEqual(methods, ["initialize", "notifications/initialized", "tools/call", "tools/call", "tools/list"]);
    for (const x of shown.filter((x) => x.status !== "notification")) {
      assert.equal(x.status, "done", JSON.stringify(x));
      assert.match(x.text, /\d(\.\d+)?\s*m?s\b/, JSON.stringify(x));
    }
    assert.match(await text("header"), /5 \/ 5 calls/);
    assert.equal(await text('[data-testid="stats-calls"]'), "4 calls");
    assert.match(await text('[data-testid="stats-errors"]'), /^0 err/);
  });

  await check("4 detail and replay: echo's params and result; Replay runs and shows the echo again, and after the client left", async () => {
    // The echo is the tools/call whose params say "hello e2e".
    let detail = "";
    for (const r of (await rows()).filter((x) => x.text.startsWith("tools/call"))) {
      await clickRow(r.id);
      detail = await waitFor(async () => {
        const d = await detailText();
        return d.includes("params:") && d;
      }, 3000);
      if (detail && detail.includes("hello e2e")) break;
    }
    assert.match(detail, /^params: .*hello e2e/m, detail);
    assert.match(detail, /^result: .*Echo: hello e2e/m, detail);

    const replayOnce = async () => {
      await view.run(`const b = document.querySelector('[data-testid="replay-button"]');
        window.__labels = [b.innerText.trim()];
        new MutationObserver(() => {
          const t = document.querySelector('[data-testid="replay-button"]')?.innerText.trim() ?? "";
          if (window.__labels.at(-1) !== t) window.__labels.push(t);
        }).observe(document.querySelector('[data-testid="detail-panel"]'), { subtree: true, childList: true, characterData: true });
        b.click(); return null;`);
      const labels = await waitFor(async () => {
        const l = await view.run(`return window.__labels;`);
        return l.includes("Running…") && l.at(-1) === "Replayed" && l;
      }, 10000);
      assert.ok(labels, JSON.stringify(await view.run(`return window.__labels;`)));
      return detailText();
    };
    const replayed = await replayOnce();
    assert.match(replayed, /^replay result \(\d+\.\dms\): .*Echo: hello e2e/m, replayed);

    // The client goes away (its session ends); a replay still ends in a result or an error shown.
    await httpClient.close();
    httpClient = undefined;
    await watchToasts();
    // "Replayed" stays from the first replay: the outcome is the section that changes.
    const before = replayed.match(/^replay result \(([\d.]+)ms\)/m)[1];
    await replayOnce();
    let after = "";
    const outcome = await waitFor(async () => {
      after = await detailText();
      const result = after.match(/^replay result \(([\d.]+)ms\): (.*)$/m);
      return after.match(/^replay error: .+$/m)?.[0] ?? (result && result[1] !== before ? result[0] : null);
    }, 10000);
    assert.ok(outcome, after + "\n" + JSON.stringify(await toasts()));
    console.log("replay after the client left: " + outcome.slice(0, 200));
  });

  await check("5 export: the pair through the save dialog, and the CSV twice into Downloads", async () => {
    await watchToasts();
    const target = join(sandbox.root, "exported", "echo-pair.mcp-trace");
    mkdirSync(dirname(target));
    await view.clickButton("Export");
    await saveThroughDialog(target);
    const exported = await waitFor(async () => (await toasts()).find((t) => t.startsWith("Export")), 10000);
    assert.equal(exported, "Exported 2 traces");
    const lines = readFileSync(target, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.equal(lines.length, 3);
    assert.equal(lines[0].type, "crvd-meta-v1");
    assert.deepEqual(lines.slice(1).map((r) => r.method ?? null), ["tools/call", null]);
    assert.ok(lines[1].params_json.includes("hello e2e"), JSON.stringify(lines[1]));
    assert.ok(lines[2].result_json.includes("Echo: hello e2e"), JSON.stringify(lines[2]));
    assert.equal(lines[1].msg_id, lines[2].msg_id);

    const downloads = join(sandbox.home, "Downloads");
    const csvFiles = () => (existsSync(downloads) ? readdirSync(downloads).filter((f) => f.endsWith(".csv")) : []);
    const visible = (await rows()).length;
    const exportOnce = async () => {
      const before = new Set(csvFiles());
      await view.click(`//button[@title=${JSON.stringify(`Export ${visible} visible pairs as CSV`)}]`);
      const added = await waitFor(() => csvFiles().find((f) => !before.has(f)), 5000, 50);
      if (!added) throw new Error("no CSV file appeared");
      return added;
    };
    const [first, second] = await saveTwice(exportOnce);
    assert.equal(second, first.replace(/\.csv$/, " (1).csv"));
    const csv = readFileSync(join(downloads, first), "utf8").trim().split("\n");
    assert.equal(csv[0], "id,session_id,method,transport,status,latency_ms,timestamp,error_code,error_message");
    assert.equal(csv.length - 1, visible);
    assert.equal(readFileSync(join(downloads, second), "utf8"), readFileSync(join(downloads, first), "utf8"));
  });

  await check("5b save dialog: opened again, it shows the folder of the run's last save", async () => {
    const folder = join(sandbox.root, "exported");
    await view.clickButton("Export");
    // A bare name: the file goes to whatever folder the dialog opened in.
    await saveThroughDialog("again.mcp-trace");
    const saved = await waitFor(() => existsSync(join(folder, "again.mcp-trace")), 10000, 100);
    assert.ok(saved, `not in ${folder}: ${readdirSync(folder).join(", ")}`);
    assert.ok(!existsSync(join(sandbox.home, "Downloads", "again.mcp-trace")));
  });

  await check("6 stdio intercept: Claude Desktop's entry runs through the relay; stop puts the file back byte for byte", async () => {
    const wsPort = sandbox.wsPort;
    const originalCmd = `node ${everything} stdio`;
    const started = await view.inPage(
      `return await window.__CORVID__.invoke("intercept_start", { serverName: "everything", originalCmd: ${JSON.stringify(originalCmd)}, wsPort: ${wsPort} });`,
    );
    assert.equal(started.value?.message, "Config patched. Restart Claude Desktop to begin capturing 'everything'.", JSON.stringify(started));
    const entry = JSON.parse(readFileSync(claudeFile, "utf8")).mcpServers.everything;
    assert.notEqual(entry.command, "node");
    // Claude Desktop after its restart: the entry's command, args and env.
    const before = (await rows()).length;
    const client = await connect({ command: entry.command, args: entry.args, env: entry.env ?? {} });
    try {
      const echo = await client.call("echo", { message: "hello stdio" });
      assert.equal(echo.content[0].text, "Echo: hello stdio");
      const shown = await rowsUntil(
        (r) => r.length > before && r.some((x) => x.text.startsWith("tools/call") && x.text.includes("everything · claude_desktop")),
        5000,
        "a tools/call of everything from claude_desktop",
      );
      const mine = shown.slice(before);
      assert.deepEqual(mine.map((x) => x.text.split(" ")[0]), ["initialize", "notifications/initialized", "tools/call"], JSON.stringify(mine));
      assert.ok(mine.every((x) => x.text.includes("everything · claude_desktop")), JSON.stringify(mine));
      // The transport is the detail panel's (the timeline's Via column does not fit beside it).
      await clickRow(mine.at(-1).id);
      assert.match(await view.waitForText(/transport\s+stdio/, { xpath: `//*[@data-testid="detail-grid"]`, ms: 3000 }), /transport\s+stdio/);
    } finally {
      await client.close();
    }
    const stopped = await view.inPage(`return await window.__CORVID__.invoke("intercept_stop", { serverName: "everything" });`);
    assert.equal(stopped.value?.ok, true, JSON.stringify(stopped));
    assert.equal(readFileSync(claudeFile, "utf8"), claudeText);
  });

  await check("7 exit and restore: the tray's Exit Corvid puts the files back; the next start patches again; ✕ reverts", async () => {
    const exitItem = trayItem("Exit Corvid");
    gdbus("--dest", trayName(), "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", "--", exitItem, "clicked", "<int32 0>", "0");
    const ended = await waitFor(() => !processesOf(exe).includes(pid), 5000, 50);
    assert.ok(ended, "the program still runs 5 s after Exit Corvid");
    await view.close();
    const reverted = cursorNow();
    assert.deepEqual(reverted, { url: everythingUrl });
    assert.equal(readFileSync(claudeFile, "utf8"), claudeText);
    const listed = JSON.parse(readFileSync(interceptsFile, "utf8"));
    assert.deepEqual(listed.map((e) => e.server_name), ["everything-http"]);

    await launch();
    const restored = await waitFor(() => cursorNow().__corvid_url === everythingUrl && cursorNow(), 5000, 100);
    assert.ok(restored, JSON.stringify(cursorNow()));
    assert.match(restored.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    const line = await view.waitForText("everything-http", { xpath: `//*[@data-testid="active-intercept"]`, ms: 10000 });
    assert.ok(line.includes(restored.url), line);
    // The scan finds Cursor's entry patched: it stays under Cursor, at its own address.
    await suiteTab("Clients");
    await view.clickButton("Scan clients");
    await view.waitForText(/^\d+ found · \d+ms$/, { xpath: `//*[@data-testid="clients-scan-summary"]`, ms: 20000 });
    const row = `//*[@data-group="cursor"]//*[@data-server-id][.//*[normalize-space(.)="everything-http"]]`;
    const shownRow = async () => view.run(
      `const e = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
       return e ? e.innerText : null;`, [row]);
    assert.ok((await shownRow())?.includes(everythingUrl), String(await shownRow()));
    assert.equal((await view.elements(`//*[@data-group="corvid"]`)).length, 0);
    await view.find(`${row}//button[@title="Stop intercept — revert config"]`);
    await view.click(`//*[@data-testid="active-intercept"]//button[@title="Stop intercept and revert config"]`);
    assert.ok(await waitFor(() => !cursorNow().__corvid_url, 5000), JSON.stringify(cursorNow()));
    assert.deepEqual(cursorNow(), { url: everythingUrl });
    assert.ok(await waitFor(async () => (await view.elements(`//*[@data-testid="active-intercept"]`)).length === 0, 5000));
    // Without another scan: the row at its own address, with its intercept button.
    await view.find(`${row}//button[@title="Intercept: start proxy + patch client config"]`);
    assert.ok((await shownRow())?.includes(everythingUrl), String(await shownRow()));
  });
  await check("8 port change: Claude Desktop's relay calling every 50 ms follows serve to the port saved in Settings; every answered call is stored once", async () => {
    const originalCmd = `node ${everything} stdio`;
    const settings = (await view.inPage(`return await window.__CORVID__.invoke("get_settings", {});`)).value;
    const wsPort = settings.ws_port;
    const started = await view.inPage(
      `return await window.__CORVID__.invoke("intercept_start", { serverName: "everything", originalCmd: ${JSON.stringify(originalCmd)}, wsPort: ${wsPort} });`,
    );
    assert.equal(started.value?.ok, true, JSON.stringify(started));
    const stop = async () => {
      const stopped = await view.inPage(`return await window.__CORVID__.invoke("intercept_stop", { serverName: "everything" });`);
      assert.equal(stopped.value?.ok, true, JSON.stringify(stopped));
      assert.equal(readFileSync(claudeFile, "utf8"), claudeText);
    };
    // Claude Desktop after its restart starts the entry's command line, which names the port serve had
    // then, in the user's session (the program's environment).
    const entry = JSON.parse(readFileSync(claudeFile, "utf8")).mcpServers.everything;
    assert.ok(entry.args.includes(String(wsPort)), JSON.stringify(entry));
    const loop = spawn("node", [join(testsDir, "call_loop.mjs"), "relayed", JSON.stringify({ command: entry.command, args: entry.args, env: entry.env ?? {} })], {
      cwd: testsDir,
      env: sandbox.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    children.push(loop);
    let out = "";
    let err = "";
    loop.stdout.on("data", (c) => (out += c));
    loop.stderr.on("data", (c) => (err += c));
    const answered = () => out.split("\n").filter(Boolean);
    const ended = new Promise((resolve) => loop.once("exit", resolve));
    try {
      assert.ok(await waitFor(() => answered().length >= 10, 30000), `the client's calls are not answered: ${err}`);
      const port = await freePort();
      const saved = await view.inPage(
        `return await window.__CORVID__.invoke("set_settings", { settings: ${JSON.stringify({ ...settings, ws_port: port })} });`,
      );
      assert.equal(saved.error, undefined, JSON.stringify(saved));
      const servesOn = (p) =>
        programsOf(sidecarBinary, "serve").filter((s) => {
          const args = readFileSync(`/proc/${s}/cmdline`, "utf8").split("\0");
          return args[args.indexOf("--ws-port") + 1] === String(p);
        });
      assert.ok(await waitFor(() => servesOn(port).length === 1, 30000), "no serve on the new port");
      assert.deepEqual(servesOn(wsPort), [], "serve still on the earlier port");
      const atChange = answered().length;
      assert.ok(await waitFor(() => answered().length >= atChange + 20, 30000), `the calls stopped after the change: ${err}`);
    } catch (e) {
      loop.kill("SIGTERM");
      await ended;
      await stop();
      throw e;
    }
    loop.kill("SIGTERM");
    await ended;
    const all = answered();
    const faults = await waitFor(async () => {
      const got = await view.inPage(`return await window.__CORVID__.invoke("get_recent_traces", { limit: 1000000 });`);
      const f = storedOnceFaults(got.value?.traces ?? [], all);
      return f.missing.length + f.repeated.length === 0 ? f : null;
    }, 20000, 200);
    const left = faults || storedOnceFaults((await view.inPage(`return await window.__CORVID__.invoke("get_recent_traces", { limit: 1000000 });`)).value?.traces ?? [], all);
    console.log(`  ${all.length} calls answered through the relay; ${left.missing.length} not stored, ${left.repeated.length} stored more than once`);
    await stop();
    assert.deepEqual(left, { missing: [], repeated: [] }, err);
    assert.ok(!err.includes("dropped"), err);
  });
} catch (e) {
  await check("set-up", () => {
    throw e;
  });
} finally {
  await httpClient?.close().catch(() => {});
  await view?.close();
  driver.kill();
  for (const c of children) if (c.exitCode === null) c.kill();
  await endAll(exe);
  removeIsolatedHome(sandbox.root);
}

finish();
