#!/usr/bin/env bash
# The hardening checks CI runs after the tests: the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, every fuzz target for a
# bounded time (FUZZ_SECONDS, default 60) from its seed corpus, and
# ThreadSanitizer on sumfit's parallel loop (cubeclean's loops are checked
# with valgrind's DRD inside the regular test suite).  Fails on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j2

echo "== Fuzzing"
cmake --preset fuzz
cmake --build --preset fuzz
for target in saved_model checkpoint_open checkpoint_variable npy tf_ls; do
  corpus=$(mktemp -d)
  log=build/fuzz/fuzz_$target.log
  if ! build/fuzz/bin/fuzz_$target -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz/ "$corpus" "build/fuzz/fuzz-corpus/$target" \
       >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$target failed; the input is in build/fuzz (crash-*, leak-*, timeout-*)" >&2
    exit 1
  fi
  echo "fuzz_$target: $(grep -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*') executions, no finding"
  rm -rf "$corpus"
done

echo "== ThreadSanitizer"
bash tests/unmix/tsan.sh build/tsan
