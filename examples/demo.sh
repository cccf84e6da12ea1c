#!/usr/bin/env bash
# The demo: every module's part, in order, on built-in data.
#   examples/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}" && pwd)
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
mkdir -p "$output"
output=$(cd "$output" && pwd)

for area in graphport checkpoint cubeclean unmix pipewrap python scene; do
  if [ -x "$here/$area/demo.sh" ]; then
    echo "== $area"
    "$here/$area/demo.sh" "$build" "$output"
    echo
  fi
done
echo "Demo files are in $output"
