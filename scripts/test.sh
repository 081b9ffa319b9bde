#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal build with the
# browser tests, then the AddressSanitizer+UBSan build and the ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh --test

if [[ -f tests/e2e/package-lock.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
run_suite() {  # preset, ctest label regex (empty: all)
  local preset=$1 labels=${2:-}
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  local args=(--test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 600)
  [[ -n "$labels" ]] && args+=(-L "$labels")
  ctest "${args[@]}"
}

run_suite dev
# The sanitizer builds run the C++ suites; the browser tests gain nothing from them.
# Full unwinding lets the leak suppressions see through camera libraries OpenCV loads.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:fast_unwind_on_malloc=0" \
  run_suite asan '^(common|shell|session|vision|web|platform|updates|boards)$'
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  run_suite tsan '^(common|session|vision|web|updates|boards)$'
echo "Semua tes lulus."
