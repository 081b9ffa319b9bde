#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the browser tests and every
# C++ suite under AddressSanitizer+UBSan, the threaded suites under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh --test

if [[ -f tests/e2e/package-lock.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
run_suite() {  # preset, ctest label regex (empty: all), ctest exclude regex, build targets...
  local preset=$1 labels=${2:-} exclude=${3:-}
  local targets=("${@:4}")
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  local build=(--preset "$preset" -j "$jobs")
  [[ ${#targets[@]} -gt 0 ]] && build+=(--target "${targets[@]}")
  cmake --build "${build[@]}"
  local args=(--test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 600)
  [[ -n "$labels" ]] && args+=(-L "$labels")
  [[ -n "$exclude" ]] && args+=(-E "$exclude")
  ctest "${args[@]}"
}

# One AddressSanitizer+UBSan build holds everything: the program, its tools and benchmarks (built,
# not run), every C++ suite, and the test server the browser tests drive, so a memory fault
# behind a page fails its browser test too. A separate optimised build would only add its
# compile time.
# OpenCV's fallback probe for cameras through gphoto2 (there is no camera here) leaves
# allocations of plug-ins it unloads again, which no suppression can name; the probe is off for
# the tests, which keeps the fast unwinder usable for leak checks.
export OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
run_suite asan '^e2e$'
echo "== asan: C++ =="
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 \
  -L '^(common|shell|session|vision|web|platform|updates|boards)$'
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
# The threaded suites under ThreadSanitizer (the single-threaded image tests are not built there).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  run_suite tsan '^(common|session|vision|web|updates|boards)$' '' \
  common_tests session_tests vision_tests web_tests updates_tests boards_tests
echo "Semua tes lulus."
