#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with, when any is missing.
# As root it runs apt-get itself; otherwise it prints the exact command and stops.
set -euo pipefail

packages=(
  cmake g++ clang ninja-build pkg-config
  libprotobuf-dev protobuf-compiler
  libleveldb-dev libsnappy-dev
  libtbb-dev
  libopenblas64-pthread-dev
  libhalide14-0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev
  libblas3 liblapack3
  python3-protobuf
  libpng-dev
  python3-scipy
  valgrind
  pybind11-dev python3-pybind11 python3-dev python3-numpy python3-pytest python3-matplotlib
  libgdal-dev gdal-bin libzip-dev libdeflate-dev
  python3-dask python3-distributed python3-xarray
  python3-spectral python3-gdal
  libfreetype-dev fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

command_line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && $command_line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$command_line
