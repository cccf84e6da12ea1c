#!/usr/bin/env bash
# graphport "saved_model": writes a small SavedModel (y = 0.5 * x + 2), then
# prints its JSON text through velmar-run and saves it as a file.  Ends with
# a refused call: a folder instead of the model file.
#   examples/graphport/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}/graphport
mkdir -p "$output"
model="$output/saved_model.pb"

"$build/bin/write_demo_saved_model" "$model"
echo "-- $model ($(wc -c < "$model") bytes) as JSON"
"$build/bin/velmar-run" --modules "$build/modules" graphport s:saved_model "s:$model"
echo

"$build/bin/velmar-run" --modules "$build/modules" -o "$output/saved_model.json" \
  graphport s:saved_model "s:$model"
echo "-- saved as $output/saved_model.json ($(wc -c < "$output/saved_model.json") bytes)"

echo
echo "-- the folder instead of the file (refused)"
if "$build/bin/velmar-run" --modules "$build/modules" graphport s:saved_model "s:$output" 2>&1; then
  echo "unexpected: a folder was exported" >&2
  exit 1
fi
