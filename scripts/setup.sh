#!/usr/bin/env bash
# Brings a Debian 12 machine to the point where Corvid builds and runs:
# missing Debian packages, the page's npm packages, the CMake build tree.
# With --test, also what the tests and benchmarks need: their Debian
# packages and the real MCP client and servers the capture tests run.
# Quick when there is nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."

lists=(scripts/debian-packages.txt)
for_tests=0
case "${1:-}" in
  --test) for_tests=1; lists+=(scripts/debian-packages-test.txt) ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

mapfile -t wanted < <(sed 's/#.*//' "${lists[@]}" | tr -s ' \t' '\n' | sed '/^$/d')
mapfile -t installed < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${wanted[@]}" 2>/dev/null |
                         awk '$1 == "ii" { print $2 }')
missing=()
installed_now=0
for p in "${wanted[@]}"; do
  found=0
  for q in "${installed[@]}"; do [ "$p" = "$q" ] && { found=1; break; }; done
  [ $found = 1 ] || missing+=("$p")
done
# A machine that already has node and npm (from elsewhere than Debian) keeps them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | grep -vx -e nodejs -e npm || true)
fi
if [ ${#missing[@]} -gt 0 ] && [ -n "${missing[0]}" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  installed_now=1
fi

# The page's packages, whenever the lock file is newer than what is installed.
if [ -f frontend/package-lock.json ]; then
  if [ ! -f frontend/node_modules/.package-lock.json ] ||
     [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
    (cd frontend && npm ci --no-audit --no-fund)
  fi
fi

# The real MCP client and servers that the sidecar's capture tests run.
if [ $for_tests = 1 ] && [ -f sidecar/tests/package-lock.json ]; then
  if [ ! -f sidecar/tests/node_modules/.package-lock.json ] ||
     [ sidecar/tests/package-lock.json -nt sidecar/tests/node_modules/.package-lock.json ]; then
    (cd sidecar/tests && npm ci --no-audit --no-fund)
  fi
fi

# Configured again after an install, so that CMake finds what came (the
# layout check needs clang-format).
if [ ! -f build/build.ninja ] || [ $installed_now = 1 ]; then
  cmake -S . -B build -G Ninja
fi
