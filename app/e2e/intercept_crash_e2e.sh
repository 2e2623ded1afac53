#!/usr/bin/env bash
# The program killed outright (kill -9) with four HTTP intercepts running:
# a few seconds later every client file still points at a port that one of
# our proxies holds (and that another OS user cannot take), the client's
# calls go through; the next start, with serve's port changed in
# config.json meanwhile, takes those proxies over on their ports. Two
# clients call through their intercepts every 50 ms all along: each call
# answered before the crash, while no Corvid ran and after the start is
# stored once. Killed outright too, its left-over proxies sent SIGTERM (a
# logout) put their entries back themselves; the start after that applies
# the intercepts again, and its exit puts the files back. Run under
# dbus-run-session and
# xvfb-run; usage: intercept_crash_e2e.sh path/to/corvid
set -u
corvid=$1
sidecar=$(readlink -f "$(dirname "$corvid")/corvid-sidecar")
tests_dir=$(cd "$(dirname "$0")/../../sidecar/tests" && pwd)
work=$(mktemp -d)
proxies=""
# The proxies outlive the program on purpose: the ones this test saw end with it.
trap 'kill -KILL ${pid:-} ${upstream:-} ${watcher:-} ${squatter:-} $proxies ${loops:-} 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_RUNTIME_DIR=$work/run
unset APPDATA USERPROFILE
data=$XDG_CONFIG_HOME/dev.corvid.app
mkdir -p "$data" "$HOME/.cursor" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
. "$(dirname "$0")/checks.sh"

ws_port=$(free_port)
db=$work/traces.db
printf '{"ws_port": %s, "db_path": "%s", "theme": "dark", "auto_replay": false}' "$ws_port" "$db" >"$data/config.json"
up_port=$(free_port)
PORT=$up_port node "$tests_dir/node_modules/@modelcontextprotocol/server-everything/dist/index.js" streamableHttp \
  >/dev/null 2>&1 &
upstream=$!
up_url=http://127.0.0.1:$up_port/mcp
names="a b c d"
cursor=$HOME/.cursor/mcp.json
node -e 'const [url, ...names] = process.argv.slice(1);
  console.log(JSON.stringify({ mcpServers: Object.fromEntries(names.map((n) => [n, { url }])) }, null, 2));' \
  "$up_url" $names >"$cursor"
# The intercepts the next start re-applies, as an earlier run left them.
export UP=$up_url
node -e 'const [file, ...names] = process.argv.slice(1);
  console.log(JSON.stringify(names.map((n) => ({ server_name: n, original_url: process.env.UP, proxy_url: "",
    proxy_port: 0, source: "cursor", config_path: file, client_label: "Cursor" }))));' \
  "$cursor" $names >"$data/http-intercepts.json"

urls() { node -e 'const f = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  for (const s of Object.values(f.mcpServers)) console.log(s.url);' "$cursor"; }
port_of() { local u=${1#http://127.0.0.1:}; echo "${u%%/*}"; }
# The pid of the process listening on the port (one of them while two share it).
listeners() { ss -Htlnp "sport = :$1" | grep -o 'pid=[0-9]*' | cut -d= -f2; }
# The proxy among the processes that hold the port's listening socket.
holder() {
  local p
  for p in $(listeners "$1"); do
    [ "$(readlink -f "/proc/$p/exe")" = "$sidecar" ] && { echo "$p"; return; }
  done
}
# The listening socket is held by the proxy and by the back end that made
# it (or, at a take-over, holds the port beside it): either counts as ours.
ours() {
  local p e
  for p in $(listeners "$1"); do
    e=$(readlink -f "/proc/$p/exe")
    [ "$e" = "$sidecar" ] || [ "$e" = "$(readlink -f "$corvid")" ] && return 0
  done
  return 1
}
answers() { # an MCP initialize through the URL (from the client named $2) gets the server's answer
  curl -s -m 60 -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"'"${2:-e2e}"'","version":"1"}}}' \
    "$1" | grep -q '"serverInfo"'
}
all_patched_and_held() {
  local u n=0
  for u in $(urls); do
    [ "$u" = "$up_url" ] && return 1
    ours "$(port_of "$u")" || return 1
    n=$((n + 1))
  done
  [ $n -eq 4 ]
}
all_held_or_original() {
  local u
  for u in $(urls); do
    [ "$u" = "$up_url" ] && continue
    ours "$(port_of "$u")" || return 1
  done
}
all_answer() { # each client entry answers; $1 names the clients (one per entry, numbered)
  local u n=0
  for u in $(urls); do n=$((n + 1)); answers "$u" "${1:-e2e}-$n" || return 1; done
}
stored() { # the store holds the initialize of each client $1 named
  local n traces
  traces=$("$sidecar" get-traces --db "$db" --limit 100000 2>/dev/null) || return 1
  for n in 1 2 3 4; do grep -q "$1-$n" <<<"$traces" || return 1; done
}
held_by_children_of() { # every patched port is held by a proxy that the given pid started
  local u p
  for u in $(urls); do
    p=$(holder "$(port_of "$u")")
    [ -n "$p" ] && [ "$(awk '{print $4}' "/proc/$p/stat")" = "$1" ] || return 1
  done
}
none_alive() { local p; for p in "$@"; do [ -d "/proc/$p" ] && ! grep -q '^State:.*Z' "/proc/$p/status" && return 1; done; return 0; }
nobody_cannot_take() {
  local u
  command -v setpriv >/dev/null && [ "$(id -u)" = 0 ] || { echo "  (skipped: setpriv as root is needed)"; return 0; }
  for u in $(urls); do
    setpriv --reuid=65534 --regid=65534 --clear-groups node -e \
      'require("net").createServer().on("error", () => process.exit(0)).listen(Number(process.argv[1]), "127.0.0.1", () => process.exit(1))' \
      "$(port_of "$u")" || return 1
  done
}

wait_for answers "$up_url" || { echo "server-everything did not start"; exit 1; }
"$corvid" >"$work/out1.log" 2>&1 &
pid=$!
check "the start re-applies the four intercepts: each file entry points at a proxy of ours" wait_for all_patched_and_held
check "  ...and the client's calls go through them" all_answer
patched=$(urls)
first_proxies=$(for u in $patched; do holder "$(port_of "$u")"; done)
proxies=$first_proxies
# Two busy clients, on the first two entries.
loops=""
n=0
for url in $(urls | head -n 2); do
  n=$((n + 1))
  node "$tests_dir/call_loop.mjs" "client$n" "{\"url\": \"$url\"}" >"$work/answered$n" 2>"$work/loop$n.log" &
  loops="$loops $!"
done
calls_answered() { [ -s "$work/answered1" ] && [ -s "$work/answered2" ]; }
check "  ...two clients' calls are answered every 50 ms" wait_for calls_answered
sleep 1

kill -KILL "$pid"
wait "$pid" 2>/dev/null
sleep 5
check "5 s after kill -9 of corvid every file entry points at a port one of our proxies holds" all_held_or_original
check "  ...the client's calls still go through" all_answer crash-e2e-meanwhile
check "  ...and another OS user cannot take those ports" nobody_cannot_take

# The user changes serve's port while no Corvid runs.
old_ws_port=$ws_port
ws_port=$(free_port)
node -e 'const fs = require("fs"); const f = process.argv[1]; const c = JSON.parse(fs.readFileSync(f, "utf8"));
  c.ws_port = Number(process.argv[2]); fs.writeFileSync(f, JSON.stringify(c));' "$data/config.json" "$ws_port"

# From the second start until the take-over is over, every file entry is
# looked at a few times a second.
watch_held() {
  until [ -e "$work/watched" ]; do
    all_held_or_original || echo "$(date +%T.%N) $(urls | tr '\n' ' ')" >>"$work/unheld"
    sleep 0.2
  done
}
watch_held &
watcher=$!
"$corvid" >"$work/out2.log" 2>&1 &
pid=$!
check "the next start takes the proxies over on the same ports" wait_for held_by_children_of "$pid"
unchanged() { [ "$(urls)" = "$patched" ]; }
check "  ...the file entries are unchanged" unchanged
proxies="$first_proxies $(for u in $patched; do holder "$(port_of "$u")"; done)"
# shellcheck disable=SC2086
check "  ...the earlier run's proxies end" wait_for none_alive $first_proxies
touch "$work/watched"
wait "$watcher"
held_throughout() { [ ! -s "$work/unheld" ] || { cat "$work/unheld"; return 1; }; }
check "  ...and meanwhile every file entry pointed at a port our proxies held" held_throughout
listed_new() { # http-intercepts.json names four proxies, each one the new run started
  node -e 'const fs = require("fs"); const l = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    const parent = (p) => { try { return fs.readFileSync("/proc/" + p + "/stat", "utf8").split(" ")[3]; } catch { return ""; } };
    process.exit(l.length === 4 && l.every((e) => e.proxy_pid > 0 && parent(e.proxy_pid) === process.argv[2]) ? 0 : 1);' \
    "$data/http-intercepts.json" "$pid"
}
check "  ...the list file names the new proxies" listed_new
check "  ...the client's calls go through" all_answer crash-e2e-after
check "  ...and what the clients did while no Corvid ran reached the new serve" wait_for stored crash-e2e-meanwhile
check "  ...as does what they did since" wait_for stored crash-e2e-after
serve_on() { # a serve of ours listens on the port
  local p
  for p in $(listeners "$1"); do [ "$(readlink -f "/proc/$p/exe")" = "$sidecar" ] && return 0; done
  return 1
}
check "  ...serve listens on the port config.json names now, and not on the earlier one" \
  eval 'serve_on "$ws_port" && ! serve_on "$old_ws_port"'

sleep 1
# shellcheck disable=SC2086
kill -TERM $loops
# shellcheck disable=SC2086
wait $loops
for client in 1 2; do tail -n 1 "$work/loop$client.log"; done
every_answered_call_stored_once() {
  "$sidecar" get-traces --db "$db" --limit 1000000 >"$work/traces.json" 2>/dev/null &&
    node "$tests_dir/stored_once.mjs" "$work/traces.json" "$work/answered1" "$work/answered2" >"$work/stored_once"
}
wait_for every_answered_call_stored_once
check "each call the two clients had answered (before the crash, meanwhile, since) is stored once: $(cat "$work/stored_once")" \
  every_answered_call_stored_once

# The program killed outright again, then its left-over proxies sent
# SIGTERM as a logout sends it: with no window of ours to put the files
# back, each proxy puts its own entry back before it lets its port go.
# Another OS user binds each port as soon as it can, and reads the file
# then: it must no longer name the port.
squat() {
  command -v setpriv >/dev/null && [ "$(id -u)" = 0 ] || { echo "  (skipped: setpriv as root is needed)" >&2; echo ready; return 0; }
  # shellcheck disable=SC2046
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import json, socket, sys, time
path, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
print("ready", flush=True)
held, until = {}, time.time() + 10
while len(held) < len(ports) and time.time() < until:
    for p in ports:
        if p in held: continue
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", p)); s.listen(8)
        except OSError:
            s.close(); continue
        held[p] = s
        urls = [e.get("url", "") for e in json.load(open(path))["mcpServers"].values()]
        named = [u for u in urls if u == "http://127.0.0.1:%d" % p or u.startswith("http://127.0.0.1:%d/" % p)]
        if named: print("took %d while the file named it" % p, flush=True)
    time.sleep(0.002)
' "$cursor" $(for u in $patched; do port_of "$u"; done)
}
second_proxies=$(for u in $patched; do holder "$(port_of "$u")"; done)
proxies="$proxies $second_proxies"
originals() { [ "$(urls | sort -u)" = "$up_url" ]; }
kill -KILL "$pid"
wait "$pid" 2>/dev/null
check "after kill -9 of the next run every file entry points at a port one of our proxies holds" all_held_or_original
# Another user can read the file, as it can a client's own.
chmod o+x "$work" "$work/home"
squat >"$work/squat.log" 2>&1 &
squatter=$!
for i in $(seq 100); do grep -q ready "$work/squat.log" && break; sleep 0.05; done
# shellcheck disable=SC2086
kill -TERM $second_proxies
for i in $(seq 20); do originals && break; sleep 0.1; done
check "SIGTERM to the four left-over proxies puts every file entry back within 2 s" originals
# shellcheck disable=SC2086
check "  ...and the proxies end" wait_for none_alive $second_proxies
wait "$squatter"
no_port_taken_while_named() { ! grep -q "while the file named it" "$work/squat.log" || { cat "$work/squat.log"; return 1; }; }
check "  ...and another OS user took no port while a file entry named it" no_port_taken_while_named
chmod o-x "$work" "$work/home"

# The next start meets list entries whose files the proxies put back: it
# applies them again (on their saved ports while those are free), with no
# error.
"$corvid" >"$work/out3.log" 2>&1 &
pid=$!
check "the start after the proxies put their entries back re-applies the four intercepts" wait_for all_patched_and_held
no_errors() { ! grep -E "could not put|revert failed|by hand" "$work/out3.log"; }
check "  ...with no error about the files" no_errors
check "  ...and the client's calls go through" all_answer crash-e2e-third

kill -TERM "$pid"
exited() { ! kill -0 "$pid" 2>/dev/null; }
wait_for exited
wait "$pid"
rc=$?
check "SIGTERM ends the program with 0" [ $rc -eq 0 ]
check "  ...and its clean-up puts every file entry back" originals

[ $failures -eq 0 ] || {
  echo "--- first run"; cat "$work/out1.log"; echo "--- second run"; cat "$work/out2.log"
  echo "--- third run"; cat "$work/out3.log"
}
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
