#!/usr/bin/env bash
# velmar-tf: writes a SavedModel, then lists its variables, reads some back
# as .npy, exports them all to .npz and shows its signatures.
#   examples/tfinspect/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}/tfinspect
tool="$build/bin/velmar-tf"
model="$output/model"
rm -rf "$output"
mkdir -p "$output"

"$build/bin/write_demo_model" "$model"

# show NPY: prints an .npy file's type, shape and values.
show() {
  /usr/bin/python3 -c 'import sys, numpy as np; a = np.load(sys.argv[1]); print(f"  {a.dtype} {a.shape}:", np.array2string(a, separator=", ").replace("\n", ""))' "$1"
}

echo
echo "-- velmar-tf ls $model"
"$tool" ls "$model"

echo
echo "-- velmar-tf get: the kernel, the bfloat16 bias (widened, then --raw), the joined embedding"
"$tool" get "$model" dense/kernel -o "$output/kernel.npy"
show "$output/kernel.npy"
"$tool" get "$model" dense/bias -o "$output/bias.npy"
show "$output/bias.npy"
"$tool" get "$model" dense/bias --raw -o "$output/bias_bits.npy"
show "$output/bias_bits.npy"
"$tool" get "$model" embedding -o "$output/embedding.npy"
show "$output/embedding.npy"

echo
echo "-- velmar-tf export without the optimizer slots"
"$tool" export "$model" "$output/weights.npz" --exclude '\.OPTIMIZER_SLOT/'
/usr/bin/python3 -c 'import sys, numpy as np; print("  entries:", sorted(np.load(sys.argv[1]).files))' "$output/weights.npz"

echo
echo "-- velmar-tf signatures $model"
"$tool" signatures "$model"

echo
echo "-- a name that is not there (refused)"
if "$tool" get "$model" dense/gamma -o "$output/gamma.npy"; then
  echo "unexpected: dense/gamma was read" >&2
  exit 1
fi
