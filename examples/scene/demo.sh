#!/usr/bin/env bash
# velmar-scene end to end on a generated ENVI scene (noise, a no-data border
# and a bad band): info, denoise with an estimated sigma, unmix with a CSV
# library, previews of the noisy and denoised scene and of the abundances.
#   examples/scene/demo.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR OUTPUT_DIR}
output=${2:?usage: demo.sh BUILD_DIR OUTPUT_DIR}/scene
mkdir -p "$output"
scene="$build/bin/velmar-scene"

"$build/bin/make_scene" --size 192x256x48 --sigma 0.03 --nodata-border 4 --bad-band 7 \
  --out "$output/scene.hdr" --clean "$output/clean.hdr" --endmembers "$output/materials.csv"
"$scene" info "$output/scene.hdr"
"$scene" denoise "$output/scene.hdr" "$output/denoised.hdr" --sigma auto --tile 96 --halo 16 --force
"$scene" unmix "$output/denoised.hdr" "$output/materials.csv" "$output/abundances.hdr" \
  --residual "$output/residual.tif" --force
"$scene" preview "$output/scene.hdr" "$output/scene.png" --force
"$scene" preview "$output/denoised.hdr" "$output/denoised.png" --force
"$scene" preview "$output/abundances.hdr" "$output/abundances.png" --force
