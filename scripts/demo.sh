#!/usr/bin/env bash
# Sets up, builds and runs the demo on built-in data; its files go to build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash examples/demo.sh build/release build/demo
