# The shell end-to-end tests' checks, sourced by each: check counts what
# passed and what failed, wait_for waits for a condition (bounds generous
# enough for a start-up on two busy cores), free_port names a free port.
failures=0
passes=0
check() { # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passes=$((passes + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
wait_for() { # up to 120 s for a command to succeed
  local deadline=$((SECONDS + 120))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}
free_port() { node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'; }
