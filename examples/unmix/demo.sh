#!/usr/bin/env bash
# sumfit and posfit on a synthetic hyperspectral scene: abundance errors
# against the truth and a PNG of the abundance maps.
#   examples/unmix/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}/unmix
mkdir -p "$output"
"$build/bin/unmix_demo" "$build/modules" "$output"
