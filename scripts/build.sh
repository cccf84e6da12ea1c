#!/usr/bin/env bash
# Sets up the machine when needed, then configures and builds the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release
