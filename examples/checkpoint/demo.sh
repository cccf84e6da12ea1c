#!/usr/bin/env bash
# graphport "checkpoint": writes a checkpoint, then reads each node of its
# object graph back through velmar-run (values, then the rank).  Nodes that
# are not float or double variables are refused with graphport's identifiers.
#   examples/checkpoint/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}/checkpoint
mkdir -p "$output"
index="$output/variables.index"

"$build/bin/write_demo_checkpoint" "$index"

# read_node NODE [velmar-run options...]
read_node() {
  "$build/bin/velmar-run" --modules "$build/modules" --nargout 2 "${@:2}" \
    graphport s:checkpoint "s:$index" "$1"
}

for node in 2 3 4 5; do
  echo
  echo "-- node $node (values with the dimensions reversed, then the rank)"
  read_node "$node"
done

echo
echo "-- node 2 again, saved as $output/kernel.npy and $output/kernel_rank.npy"
read_node 2 -o "$output/kernel.npy" -o "$output/kernel_rank.npy"
echo "kernel.npy header: $(head -c 64 "$output/kernel.npy" | tail -c +11 | tr -d '\n')"

for node in 6 1 7; do
  echo
  echo "-- node $node (refused)"
  if read_node "$node" 2>&1; then
    echo "unexpected: node $node was read" >&2
    exit 1
  fi
done
