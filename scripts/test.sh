#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then ASan+UBSan,
# a bounded fuzzing run of every fuzz target (FUZZ_SECONDS each, default 60),
# then the concurrency tests under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

run_build() {  # dir sanitizer [ctest args...]
  local dir=$1 san=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DSANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@"
}

run_build build ""
ASAN_OPTIONS=detect_leaks=1 run_build build-asan address
FUZZ_JOBS=$jobs bash scripts/fuzz.sh
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1" \
  run_build build-tsan thread -L concurrency
