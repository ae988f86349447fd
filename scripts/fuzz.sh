#!/usr/bin/env bash
# A bounded fuzzing run: builds the libFuzzer targets with clang, ASan and UBSan (build-fuzz),
# then runs each target for FUZZ_SECONDS (default 60) on a working copy of its seed corpus
# (build-fuzz/corpus/<target>; the seeds in fuzz/corpus/ are only read). Exits non-zero when a
# target reports a crash, a sanitizer finding, a hang, a leak or runaway memory; the input that
# shows it is kept in build-fuzz/findings/<target>/.
#
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_TARGETS  space-separated targets to run (default: all)
#   FUZZ_JOBS     build parallelism (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-8}
dir=build-fuzz

# The project's own flags come from the sanitizer build; coverage instrumentation is added to
# every library, and clang is told to pass over g++-only warning names.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DSANITIZE=address -DFUZZ=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link -Wno-unknown-warning-option" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -Wno-unknown-warning-option" >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzzers

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for t in fuzz/corpus/*/; do targets+=("$(basename "$t")"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  echo "== $t: ${seconds}s"
  if ! "$dir/bin/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$dir/findings/$t/" \
      "$dir/corpus/$t" "fuzz/corpus/$t" 2>"$dir/findings/$t/log.txt"; then
    tail -n 60 "$dir/findings/$t/log.txt"
    failed+=("$t")
  else
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|cov: " "$dir/findings/$t/log.txt" | tail -n 3
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $dir/findings/)"
  exit 1
fi
echo "fuzzing: no findings in ${targets[*]}"
