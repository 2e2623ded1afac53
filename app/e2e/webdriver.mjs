// The W3C WebDriver client the real-window tests share: WebKitWebDriver
// started on a free port (it starts the program itself, with the automation
// switch in its environment), a session on the program's view, scripts in the
// page, elements found by XPath or by their text, clicks, keys, waiting for a
// text, and checks that keep a screenshot and the program's output when they
// fail. Plain fetch: no WebDriver library.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Polls `fn` until it returns something truthy; its last value after `ms`. */
export async function waitFor(fn, ms = 5000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() >= end) return v;
    await sleep(every);
  }
}

/** The ids of the running processes whose executable is `exe`, and whose first argument is `verb` when given. */
export function processesOf(exe, verb) {
  return readdirSync("/proc")
    .filter((d) => /^\d+$/.test(d))
    .filter((d) => {
      try {
        if (readlinkSync(`/proc/${d}/exe`) !== exe) return false;
        return verb === undefined || readFileSync(`/proc/${d}/cmdline`, "utf8").split("\0")[1] === verb;
      } catch {
        return false;
      }
    });
}

/**
 * Ends what is left of the program at `exe` when a test is done with it:
 * SIGTERM, up to `ms` to go, then SIGKILL. Only for a build tree's own
 * binary, whose tests never run two at a time.
 */
export async function endAll(exe, ms = 5000) {
  const signal = (sig) => {
    for (const p of processesOf(exe)) {
      try {
        process.kill(Number(p), sig);
      } catch {}
    }
  };
  signal("SIGTERM");
  if (!(await waitFor(() => processesOf(exe).length === 0, ms))) {
    console.error(`${exe}: still running ${ms} ms after SIGTERM (${processesOf(exe)}); killed`);
    signal("SIGKILL");
  }
  await waitFor(() => processesOf(exe).length === 0, 2000);
}

/**
 * A home of the run's own: HOME and the four XDG folders under one temporary
 * folder (the runtime one 0700), and the program's data folder with a
 * config.json naming a free serve port, so nothing of the machine's user is
 * read or written. `env` is what the program's environment gets.
 */
export async function isolatedHome(prefix = "corvid-e2e-", settings = {}) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, "home");
  const dirs = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_STATE_HOME: join(home, ".local", "state"),
    XDG_RUNTIME_DIR: join(root, "run"),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const appData = join(dirs.XDG_CONFIG_HOME, "dev.corvid.app");
  mkdirSync(appData, { recursive: true, mode: 0o700 });
  const wsPort = await freePort();
  writeFileSync(
    join(appData, "config.json"),
    JSON.stringify({ ws_port: wsPort, theme: "dark", auto_replay: false, ...settings }),
    { mode: 0o600 },
  );
  const env = { ...process.env, ...dirs };
  delete env.APPDATA;
  delete env.USERPROFILE;
  return { root, home, appData, wsPort, env, ...dirs };
}

/**
 * Two saves of the same download, the second expected to take the first's
 * name with " (1)". The name carries the second, so the first save starts
 * early in a second; a save that still lands in the next second asks for a
 * name of its own, and the pair is tried again (three times at most).
 * Returns both file names.
 */
export async function saveTwice(saveOnce) {
  while (Date.now() % 1000 > 200) await sleep(10);
  let first = await saveOnce();
  let second;
  for (let attempt = 0; attempt < 3; attempt++) {
    second = await saveOnce();
    if (second === first.replace(/\.csv$/, " (1).csv")) break;
    first = second;
  }
  return [first, second];
}

/**
 * Removes a run's folders. Processes of the test's own D-Bus session (dconf
 * writing GTK's settings) can still be adding files there, so a folder that
 * will not go is reported and left to the system's temporary-file clean-up
 * rather than failing a run whose checks have passed.
 */
export function removeIsolatedHome(root) {
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.error(`note: could not remove ${root}: ${e.message}`);
  }
}

/**
 * Starts WebKitWebDriver with `env` (which the program it starts inherits)
 * and waits until it answers. Its standard output (under automation, the
 * page's console) and standard error (the program's diagnostics) are kept,
 * and shown as they come unless `echo` is false.
 */
export async function startDriver({ env, echo = true, onStdout, onStderr } = {}) {
  const port = await freePort();
  const proc = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...env, CORVID_AUTOMATION: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const output = { stdout: "", stderr: "" };
  proc.stdout.on("data", (chunk) => {
    if (echo) process.stdout.write(chunk);
    output.stdout += chunk.toString();
    onStdout?.(chunk.toString());
  });
  proc.stderr.on("data", (chunk) => {
    if (echo) process.stderr.write(chunk);
    output.stderr += chunk.toString();
    onStderr?.(chunk.toString());
  });
  const base = `http://127.0.0.1:${port}`;
  const up = await waitFor(() => fetch(base + "/status").then(() => true, () => false), 10000, 50);
  if (!up) throw new Error("WebKitWebDriver did not answer on " + base);

  async function wd(method, path, body) {
    const res = await fetch(base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  return {
    port,
    base,
    proc,
    wd,
    output,
    /** The program's output so far, both streams, for a failure's record. */
    log: () => `--- standard output\n${output.stdout}\n--- standard error\n${output.stderr}\n`,
    /** Waits for `pattern` in the standard error written after offset `from`; the match or null. */
    async waitForStderr(pattern, from = 0, ms = 5000) {
      return waitFor(() => output.stderr.slice(from).match(pattern), ms);
    },
    /** A session on the program's view: the program is started for it (any name when `browserName` is null). */
    async open(binary, browserName = "Corvid", args = []) {
      const alwaysMatch = { "webkitgtk:browserOptions": { binary, args } };
      if (browserName) alwaysMatch.browserName = browserName;
      const value = await wd("POST", "/session", { capabilities: { alwaysMatch } });
      return new Session(wd, value.sessionId);
    },
    kill: () => proc.kill(),
  };
}

const ELEMENT = "element-6066-11e4-a52f-4a5c7b5d2b80";
const xpathText = (text) =>
  text.includes('"') ? `concat("${text.split('"').join(`", '"', "`)}")` : `"${text}"`;

/** XPath of the innermost elements (of `tag`, any by default) whose text contains `text`. */
export function byText(text, tag = "*") {
  const t = xpathText(text);
  return `//${tag}[contains(normalize-space(.), ${t}) and not(.//*[contains(normalize-space(.), ${t})])]`;
}

export class Session {
  constructor(wd, id) {
    this.wd = wd;
    this.id = id;
  }

  path(rest) {
    return `/session/${this.id}${rest}`;
  }

  run(script, args = []) {
    return this.wd("POST", this.path("/execute/sync"), { script, args });
  }

  runAsync(script, args = []) {
    return this.wd("POST", this.path("/execute/async"), { script, args });
  }

  /** Runs `body` (an async function's text) in the page: {value} or {error} with the rejection as text. */
  inPage(body) {
    return this.runAsync(
      `const done = arguments[arguments.length - 1];
       (async () => { ${body} })().then((v) => done({ value: v }), (e) => done({ error: String(e) }));`,
    );
  }

  url() {
    return this.wd("GET", this.path("/url"));
  }

  title() {
    return this.wd("GET", this.path("/title"));
  }

  async screenshot(file) {
    const png = Buffer.from(await this.wd("GET", this.path("/screenshot")), "base64");
    if (file) writeFileSync(file, png);
    return png;
  }

  /** The elements matching `xpath` now; a lookup that meets a node React is replacing is asked again. */
  async elements(xpath) {
    for (let i = 0; ; i++) {
      try {
        const found = await this.wd("POST", this.path("/elements"), { using: "xpath", value: xpath });
        return found.map((e) => e[ELEMENT] ?? Object.values(e)[0]);
      } catch (e) {
        if (i >= 20 || !e.message.includes("stale element reference")) throw e;
        await sleep(50);
      }
    }
  }

  /** The first element matching `xpath`, waiting up to `ms` for one. */
  async find(xpath, ms = 10000) {
    const found = await waitFor(async () => (await this.elements(xpath))[0], ms);
    if (!found) throw new Error(`nothing matches ${xpath}`);
    return found;
  }

  /** The innermost element showing `text`, waiting up to `ms`. */
  findText(text, { tag = "*", ms = 10000 } = {}) {
    return this.find(byText(text, tag), ms);
  }

  /** Clicks an element (its id, or the first match of an XPath); a click on a node being replaced is tried again. */
  async click(target, ms = 10000) {
    for (let i = 0; ; i++) {
      const id = target.startsWith("/") || target.startsWith("(") ? await this.find(target, ms) : target;
      try {
        return await this.wd("POST", this.path(`/element/${id}/click`), {});
      } catch (e) {
        if (i >= 20 || id === target || !e.message.includes("stale element reference")) throw e;
        await sleep(50);
      }
    }
  }

  /** Clicks the button whose text contains `text`. */
  clickButton(text, ms) {
    return this.click(byText(text, "button"), ms);
  }

  async sendKeys(target, text) {
    const id = target.startsWith("/") ? await this.find(target) : target;
    return this.wd("POST", this.path(`/element/${id}/value`), { text });
  }

  text(id) {
    return this.wd("GET", this.path(`/element/${id}/text`));
  }

  /** Key presses through the actions API; an array is a list of raw actions. */
  press(...keys) {
    return this.wd("POST", this.path("/actions"), {
      actions: [
        {
          type: "key",
          id: "keyboard",
          actions: keys.flatMap((k) => (Array.isArray(k) ? k : [{ type: "keyDown", value: k }, { type: "keyUp", value: k }])),
        },
      ],
    });
  }

  /**
   * Waits until the text of the element at `xpath` (the whole page by
   * default) contains `expected` (text or RegExp); returns that text, or
   * throws with the last text seen.
   */
  async waitForText(expected, { xpath = "//body", ms = 10000 } = {}) {
    let last = "";
    const ok = await waitFor(async () => {
      last = await this.run(
        `const r = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
         return r ? (r.innerText ?? r.textContent ?? "") : "";`,
        [xpath],
      );
      return typeof expected === "string" ? last.includes(expected) : expected.test(last);
    }, ms);
    if (!ok) throw new Error(`${xpath} never showed ${expected}; last: ${JSON.stringify(last.slice(0, 800))}`);
    return last;
  }

  close() {
    return this.wd("DELETE", this.path("")).catch(() => {});
  }
}

export const Keys = {
  Return: "\uE006",
  Escape: "\uE00C",
  Home: "\uE011",
  Shift: "\uE008",
  Control: "\uE009",
  Right: "\uE014",
  Backspace: "\uE003",
  End: "\uE010",
};

/**
 * Named checks run one after another; a failing one is recorded (with a
 * screenshot and the program's output in `outDir` when `artifacts` gives
 * them) and the run goes on. `finish` prints the results and exits.
 */
export function checks({ outDir, artifacts } = {}) {
  const results = [];
  // What an earlier run left is not this run's.
  if (outDir && existsSync(outDir))
    for (const f of readdirSync(outDir)) if (f.startsWith("failed-")) rmSync(join(outDir, f), { force: true });
  const slug = (name) => name.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 60);
  async function check(name, fn) {
    const started = Date.now();
    try {
      await fn();
      results.push(`ok   ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (e) {
      results.push(`FAIL ${name}: ${e.message}`);
      if (outDir && artifacts) {
        try {
          mkdirSync(outDir, { recursive: true });
          const { screenshot, log } = artifacts();
          const base = join(outDir, `failed-${slug(name)}`);
          if (log) writeFileSync(base + ".log", `${e.stack ?? e}\n${log()}`);
          if (screenshot) await screenshot(base + ".png");
        } catch {}
      }
    }
  }
  /** A check that is written but not run (`check`'s arguments, and why), shown in the results. */
  function skip(name, _fn, why) {
    results.push(`skip ${name}: ${why}`);
  }
  function finish() {
    console.log(results.join("\n"));
    const failed = results.filter((r) => r.startsWith("FAIL")).length;
    console.log(failed ? `${failed} of ${results.length} checks failed` : `all ${results.length} checks passed`);
    process.exit(failed ? 1 : 0);
  }
  return { check, skip, results, finish };
}
