#!/usr/bin/env bash
# Runs the unmix tests, sumfit's parallel loop included, under
# ThreadSanitizer: a clang build of the unmix targets only, in its own build
# folder (default build/unmix-tsan).  Exits non-zero on any report.
#
#   bash tests/unmix/tsan.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/unmix-tsan}"
flags="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_BUILD_EXTRAS=OFF \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" >/dev/null
cmake --build "$build" -j2 --target unmix_sumfit_test unmix_posfit_test unmix_qr_solver_test \
  unmix_entry_test
# TBB's own libraries are not instrumented: see tests/unmix/tsan_suppressions.txt.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$root/tests/unmix/tsan_suppressions.txt"
ctest --test-dir "$build" -L '^unmix_' --output-on-failure -j2
