#!/usr/bin/env bash
# Two profiles of the same user (each its own data folder), started one
# after the other, each with an HTTP intercept: the second start leaves the
# first one's serve and intercept proxy running, and so does its exit.
# Run under dbus-run-session and xvfb-run; usage: profiles_e2e.sh path/to/corvid
set -u
corvid=$1
tests_dir=$(cd "$(dirname "$0")/../../sidecar/tests" && pwd)
work=$(mktemp -d)
trap 'kill -KILL ${pid_a:-} ${pid_b:-} ${upstream:-} 2>/dev/null; rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset APPDATA USERPROFILE
. "$(dirname "$0")/checks.sh"

up_port=$(free_port)
PORT=$up_port node "$tests_dir/node_modules/@modelcontextprotocol/server-everything/dist/index.js" streamableHttp \
  >/dev/null 2>&1 &
upstream=$!
export UP=http://127.0.0.1:$up_port/mcp

# A profile: a home of its own with Cursor's file naming one server, and the
# intercept of it that the start re-applies.
profile() {
  local home=$work/$1 data=$work/$1/.config/dev.corvid.app
  mkdir -p "$data" "$home/.cursor"
  printf '{"ws_port": %s, "db_path": "%s", "theme": "dark", "auto_replay": false}' "$(free_port)" "$home/traces.db" \
    >"$data/config.json"
  node -e 'console.log(JSON.stringify({ mcpServers: { s: { url: process.env.UP } } }, null, 2))' >"$home/.cursor/mcp.json"
  node -e 'console.log(JSON.stringify([{ server_name: "s", original_url: process.env.UP, proxy_url: "", proxy_port: 0,
    source: "cursor", config_path: process.argv[1], client_label: "Cursor" }]))' "$home/.cursor/mcp.json" \
    >"$data/http-intercepts.json"
}
start() { # profile name; the program's pid in $started
  local home=$work/$1
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state \
    "$corvid" >"$work/$1.log" 2>&1 &
  started=$!
}
children() { # the pids of the sidecars the program $1 started, with the verb $2
  local d
  for d in /proc/[0-9]*; do
    [ "$(awk '{print $4}' "$d/stat" 2>/dev/null)" = "$1" ] || continue
    tr '\0' ' ' <"$d/cmdline" 2>/dev/null | grep -q "corvid-sidecar $2 " && echo "${d#/proc/}"
  done
}
url_of() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).mcpServers.s.url)' "$1"; }
up() { # the program $1 runs one serve and one proxy, and the file of profile $2 points away from the server
  [ "$(children "$1" serve | wc -l)" = 1 ] && [ "$(children "$1" http | wc -l)" = 1 ] &&
    [ "$(url_of "$work/$2/.cursor/mcp.json")" != "$UP" ]
}
alive() { local p; for p in "$@"; do [ -d "/proc/$p" ] && ! grep -q '^State:.*Z' "/proc/$p/status" || return 1; done; }
no_kill_told() { ! grep -E 'signal 9|sidecar: terminated|proxy on .* ended' "$work/$1.log"; }

profile a
profile b
wait_for curl -s -o /dev/null -m 5 "$UP" || { echo "server-everything did not start"; exit 1; }
start a
pid_a=$started
check "the first profile runs its serve and its proxy" wait_for up "$pid_a" a
first=$(children "$pid_a" serve; children "$pid_a" http)
start b
pid_b=$started
check "the second profile runs its own" wait_for up "$pid_b" b
sleep 2
# shellcheck disable=SC2086
check "  ...and the first one's serve and proxy run on" alive $first
check "  ...with nothing ended in its log" no_kill_told a

kill -TERM "$pid_b"
exited() { ! kill -0 "$1" 2>/dev/null; }
wait_for exited "$pid_b"
# shellcheck disable=SC2086
check "the second profile's exit leaves the first one's serve and proxy running" alive $first
check "  ...with nothing ended in its log" no_kill_told a
kill -TERM "$pid_a"
wait_for exited "$pid_a"

[ $failures -eq 0 ] || { echo "--- first profile"; cat "$work/a.log"; echo "--- second profile"; cat "$work/b.log"; }
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
