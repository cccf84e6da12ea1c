#!/usr/bin/env bash
# cubeclean on a synthetic hyperspectral scene: PSNR before and after
# denoising, and a before/after false-colour PNG.
#   examples/cubeclean/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}/cubeclean
mkdir -p "$output"
"$build/bin/cubeclean_demo" "$build/modules" "$output"
