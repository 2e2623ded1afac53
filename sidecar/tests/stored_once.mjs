// Whether the store holds each answered call of call_loop.mjs once: its
// tools/call request, client to server, with the call's message.
//
//   node stored_once.mjs <traces as get-traces prints them, a file> <answered messages, a file a line each>...
//
// Exits 0 when each message is there once; otherwise prints what is missing
// or there more than once (a few of each) and exits 1.
import { readFileSync } from "node:fs";

/** The echo messages of the stored tools/call requests, with how many times each is there. */
export function storedMessages(traces) {
  const counts = new Map();
  for (const t of traces) {
    if (t.direction !== "client->server" || t.method !== "tools/call") continue;
    let message;
    try {
      message = JSON.parse(t.params_json ?? "null")?.arguments?.message;
    } catch {
      continue;
    }
    if (typeof message === "string") counts.set(message, (counts.get(message) ?? 0) + 1);
  }
  return counts;
}

/** What is wrong with the store against the answered messages: {missing, repeated} (lists of messages). */
export function storedOnceFaults(traces, answered) {
  const counts = storedMessages(traces);
  return {
    missing: answered.filter((m) => !counts.has(m)),
    repeated: answered.filter((m) => (counts.get(m) ?? 0) > 1),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [tracesFile, ...answeredFiles] = process.argv.slice(2);
  const traces = JSON.parse(readFileSync(tracesFile, "utf8")).traces;
  const answered = answeredFiles.flatMap((f) => readFileSync(f, "utf8").split("\n").filter(Boolean));
  const { missing, repeated } = storedOnceFaults(traces, answered);
  if (missing.length || repeated.length) {
    console.log(
      `${answered.length} answered: ${missing.length} not stored (${missing.slice(0, 5).join(" ")}), ` +
        `${repeated.length} stored more than once (${repeated.slice(0, 5).join(" ")})`,
    );
    process.exit(1);
  }
  console.log(`${answered.length} answered, each stored once`);
}
