#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the optimised build with the
# browser tests, every C++ suite under AddressSanitizer+UBSan, the threaded ones under
# ThreadSanitizer.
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

# The optimised build: the program, its tools and benchmarks, and the browser tests on the real
# pages. Its C++ suites are not run here: the AddressSanitizer build below runs every one of them,
# and running them twice would only double the wait.
run_suite dev '^e2e$' '' vorelin vorelin-test-server vorelin-popper-sim vorelin-print-target vorelin-replay \
  vorelin-release vorelin-scene frame_bench detection_quality_bench steel_frame_bench
# Every C++ suite under AddressSanitizer+UBSan; the browser tests gain nothing from it.
# Full unwinding lets the leak suppressions see through camera libraries OpenCV loads.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:fast_unwind_on_malloc=0" \
  run_suite asan '^(common|shell|session|vision|web|platform|updates|boards)$'
# ThreadSanitizer gains nothing on the image tests that run on one thread (masks, spot finders,
# markers, the frame stage over generated clips), and they are the slowest under it.
single_threaded='^(FrameLoop|AdaptiveSpots|WebcamEffects|Clips/WebcamEffect|Styles/SceneClip|Styles/SceneVideo'
single_threaded+='|SceneTruth|Persistence|MarkerFinder|PaperCalib|BrightMask|GreenMask|FindBlobs|GreyImage'
single_threaded+='|ScoreFromDist|ValueLabel|RingOverlay|LaserMode)\.'
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  run_suite tsan '^(common|session|vision|web|updates|boards)$' "$single_threaded" \
  common_tests session_tests vision_tests web_tests updates_tests boards_tests
echo "Semua tes lulus."
