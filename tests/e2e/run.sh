#!/bin/sh
# Runs the browser tests against the test server program:
#   tests/e2e/run.sh PATH/TO/vorelin-test-server [NAME.test.mjs ...]
# With no file named, every file runs, one after another.
# Each test file starts its own server on a fresh temporary data folder (lib/harness.mjs).
# Exits 77, which ctest reports as skipped, when node, the node packages (npm ci here) or the
# system Chromium are missing: those are optional on a build machine.
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 PATH/TO/vorelin-test-server [NAME.test.mjs ...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
server_dir=$(cd "$(dirname "$1")" && pwd)
server="$server_dir/$(basename "$1")"
if [ ! -x "$server" ]; then
  echo "not an executable: $1" >&2
  exit 2
fi

if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is not installed"
  exit 77
fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "SKIP: node packages missing; run 'npm ci' in tests/e2e"
  exit 77
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: /usr/bin/chromium is not installed"
  exit 77
fi

shift
cd "$here"
[ $# -gt 0 ] || set -- ./*.test.mjs
# One file at a time, each in its own node process (Debian 12's Node 18 has no
# --test-concurrency): the files start their own servers and browsers.
export VORELIN_TEST_SERVER="$server"
status=0
for file in "$@"; do
  echo "# $file"
  node --test "$file" || status=1
done
exit $status
