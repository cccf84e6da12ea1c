#!/usr/bin/env bash
# The Python package: denoise and unmix a synthetic scene, save a figure; then
# the same on a local Dask cluster (velmar.dask).
#   examples/python/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}/python
mkdir -p "$output"
if [ ! -d "$build/python/velmar" ]; then
  echo "no Python package in $build (configured with VELMAR_PYTHON=OFF); skipped"
  exit 0
fi
PYTHONPATH="$build/python" MPLCONFIGDIR="$output/.matplotlib" \
  /usr/bin/python3 "$here/denoise_and_unmix.py" "$output/denoise_and_unmix.png"
# The same work spread over a local Dask cluster of two worker processes.
PYTHONPATH="$build/python" MPLCONFIGDIR="$output/.matplotlib" \
  /usr/bin/python3 "$here/dask_demo.py" "$output/dask"
