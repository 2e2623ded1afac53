#!/usr/bin/env bash
# Makes the README's picture of the window (docs/window.png, or the path
# given) from the real window: builds what Corvid runs when it is not built,
# then starts it under a virtual display with a session of demo traffic.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-docs/window.png}")"
[ -x build/bin/corvid ] && [ -x build/bin/corvid-sidecar ] || make programs
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  node app/e2e/screenshot.mjs build/bin/corvid "$out"
