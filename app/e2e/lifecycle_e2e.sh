#!/usr/bin/env bash
# The program's life in a real session: the tray over D-Bus, hiding and
# showing the window, a second launch, and the clean-up at exit (both from
# the tray's "Exit Corvid" and from SIGTERM). Run under dbus-run-session and
# xvfb-run; usage: lifecycle_e2e.sh path/to/corvid
set -u
corvid=$1
work=$(mktemp -d)
trap 'kill -KILL ${pid:-} 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home APPDATA=$work/appdata
mkdir -p "$HOME" "$APPDATA/Claude"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME
. "$(dirname "$0")/checks.sh"
# The main window: the 1200x800 one named Corvid (GTK also keeps an
# unmapped leader window of the same name).
main_window_id() { xwininfo -root -tree 2>/dev/null | awk '/"Corvid"/ && / 1200x800\+/ { print $1; exit }'; }
map_state() {
  local id
  id=$(main_window_id)
  [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | awk '/Map State/ { print $3 }'
}
viewable() { [ "$(map_state)" = IsViewable ]; }
hidden() { [ "$(map_state)" = IsUnMapped ]; }
# Fails while the tray is not there (it comes with the set-up, after the page's first load).
tray_name() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o -m 1 "org.kde.StatusNotifierItem-$pid-1"
}
menu() { gdbus call --session --dest "$(tray_name)" --object-path /MenuBar \
           --method com.canonical.dbusmenu.Event -- "$1" clicked '<int32 0>' 0 >/dev/null; }
activate() { gdbus call --session --dest "$(tray_name)" --object-path /StatusNotifierItem \
               --method org.kde.StatusNotifierItem.Activate -- 0 0 >/dev/null; }
start() {
  "$corvid" >"$work/out.log" 2>&1 &
  pid=$!
  wait_for viewable && wait_for tray_name >/dev/null
}
ended_with() { # expected exit code
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid"
  [ $? -eq "$1" ]
}
claude=$APPDATA/Claude/claude_desktop_config.json
# A stdio intercept's patch, its stash beside it, and the backup of the
# file as it was.
printf '{"mcpServers": {"s": {"__corvid_args": ["srv.js"], "__corvid_cmd": "node", "args": ["stdio"], "command": "corvid-sidecar"}}}' >"$claude"
original='{"mcpServers": {"s": {"args": ["srv.js"], "command": "node"}}}'
printf '%s' "$original" >"$claude.corvid-bak"

check "the window and the tray come up" start
check "the tray menu's Show / Hide hides the window" bash -c "$(declare -f menu tray_name); pid=$pid; menu 1"
check "  ...and it is hidden" wait_for hidden
start_second() { timeout 5 "$corvid" >/dev/null 2>&1; }
check "a second launch ends with 0 within 5 s" start_second
check "  ...and the first window is shown again" wait_for viewable
check "a left click (Activate) toggles the window" bash -c "$(declare -f activate tray_name); pid=$pid; activate"
check "  ...hidden" wait_for hidden
check "a serve sidecar runs beside it" bash -c "pgrep -f 'corvid-sidecar serve' >/dev/null"
kill -TERM "$pid"
check "SIGTERM ends the program with 0" ended_with 0
check "  ...after restoring Claude Desktop's configuration" bash -c "[ \"\$(cat '$claude')\" = '$original' ] && [ ! -e '$claude.corvid-bak' ]"
sidecar_gone() { ! pgrep -f "corvid-sidecar serve --ws-port 8765 --db $APPDATA" >/dev/null; }
check "  ...and ending its sidecar" wait_for sidecar_gone

check "it starts again" start
check "the tray's Exit Corvid ends it with 0" bash -c "$(declare -f menu tray_name); pid=$pid; menu 2"
check "  ...exit code 0" ended_with 0

[ $failures -eq 0 ] || { echo "--- program output"; cat "$work/out.log"; }
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
