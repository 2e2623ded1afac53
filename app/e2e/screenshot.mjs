// The README's picture of the window: the built program started in a home
// of its own, a session of an AI client's calls posted to its serve as a
// capture process posts them, the newest tools/call selected, and the
// window's page saved as a PNG. Run under a virtual display and a private
// session bus (scripts/screenshot.sh does both):
//   node screenshot.mjs <path to corvid> <output PNG>
import { realpathSync } from "node:fs";
import { byText, endAll, isolatedHome, removeIsolatedHome, sleep, startDriver, waitFor } from "./webdriver.mjs";

const [binary, out] = process.argv.slice(2);
if (!binary || !out) {
  console.error("usage: screenshot.mjs <corvid binary> <output PNG>");
  process.exit(2);
}
const exe = realpathSync(binary);
const sandbox = await isolatedHome("corvid-screenshot-");
const driver = await startDriver({ env: sandbox.env, echo: false });

/** A session of Claude Code with server-everything: the records its calls make, a few ms apart. */
function demoSession() {
  const session = "7f3c9a2e-demo";
  const base = { session_id: session, transport: "http", server_name: "everything", client: "claude-code" };
  const records = [];
  let ts = Date.now() / 1000 - 30;
  const pair = (id, method, params, answer, ms) => {
    records.push({ ...base, ts, direction: "client->server", method, msg_id: String(id), params_json: JSON.stringify(params) });
    ts += ms / 1000;
    records.push({ ...base, ts, direction: "server->client", method: null, msg_id: String(id), ...answer });
    ts += 0.4;
  };
  const result = (r) => ({ result_json: JSON.stringify(r) });
  pair(0, "initialize", { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "claude-code", version: "2.0.14" } },
    result({ protocolVersion: "2025-06-18", capabilities: { tools: {}, resources: {}, prompts: {} }, serverInfo: { name: "everything", version: "1.0.0" } }), 12);
  records.push({ ...base, ts, direction: "client->server", method: "notifications/initialized", msg_id: null, params_json: "{}" });
  ts += 0.05;
  const tools = ["echo", "add", "longRunningOperation", "printEnv", "sampleLLM", "getTinyImage"].map((name) => ({
    name,
    description: `The ${name} tool`,
    inputSchema: { type: "object", properties: {} },
  }));
  pair(1, "tools/list", {}, result({ tools }), 9);
  pair(2, "tools/call", { name: "echo", arguments: { message: "hello from Claude Code" } },
    result({ content: [{ type: "text", text: "Echo: hello from Claude Code" }] }), 7);
  pair(3, "tools/call", { name: "add", arguments: { a: 17, b: 25 } }, result({ content: [{ type: "text", text: "The sum of 17 and 25 is 42." }] }), 5);
  pair(4, "resources/list", {}, result({ resources: [{ uri: "test://static/resource/1", name: "Resource 1", mimeType: "text/plain" }] }), 6);
  pair(5, "tools/call", { name: "longRunningOperation", arguments: { duration: 1, steps: 4 } },
    result({ content: [{ type: "text", text: "Long running operation completed. Duration: 1 seconds, Steps: 4." }] }), 1012);
  pair(6, "tools/call", { name: "sampleLLM", arguments: { prompt: "Summarise MCP" } },
    { error_json: JSON.stringify({ code: -32603, message: "Client does not support sampling" }) }, 14);
  pair(7, "prompts/list", {}, result({ prompts: [{ name: "simple_prompt" }, { name: "complex_prompt" }] }), 4);
  pair(8, "tools/call", { name: "printEnv", arguments: {} }, result({ content: [{ type: "text", text: '{ "NODE_ENV": "production" }' }] }), 8);
  pair(9, "tools/call", { name: "echo", arguments: { message: "Which tools does this server have?" } },
    result({ content: [{ type: "text", text: "Echo: Which tools does this server have?" }] }), 6);
  return records;
}

try {
  const page = await driver.open(exe);
  const live = `//*[@data-testid="connection-status"]`;
  await page.waitForText(/Live:/, { xpath: live, ms: 30000 });
  const posted = await fetch(`http://127.0.0.1:${sandbox.wsPort}/inject`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ traces: demoSession() }),
  });
  if (!posted.ok) throw new Error(`serve refused the demo session: ${posted.status} ${await posted.text()}`);
  await page.waitForText(/Live: 21 traces/, { xpath: live, ms: 20000 });
  const rows = await waitFor(async () => {
    const found = await page.elements(`//*[@role="row"][.//*[contains(normalize-space(.), "tools/call")]]`);
    return found.length >= 5 ? found : null;
  }, 10000);
  if (!rows) throw new Error("the timeline did not show the demo session's calls");
  await page.click(`(//*[@role="row"][.//*[contains(normalize-space(.), "tools/call")]])[last()]`);
  await page.find(byText("Which tools does this server have?"), 10000);
  await sleep(500);
  await page.screenshot(out);
  console.log(`wrote ${out}`);
} finally {
  driver.kill();
  await endAll(exe);
  removeIsolatedHome(sandbox.root);
}
