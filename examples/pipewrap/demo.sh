#!/usr/bin/env bash
# strictpipe and quickpipe on a synthetic image: what the reference and the
# approximate pipeline give.
#   examples/pipewrap/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}/pipewrap
mkdir -p "$output"
"$build/bin/pipewrap_demo" "$build/modules" "$output"
