#!/usr/bin/env bash
# Installs into a temporary prefix and builds the example host against it,
# once through the CMake package and once through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$2
c_compiler=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix/usr" >/dev/null
libdir=$(dirname "$(find "$prefix/usr" -name 'libtavrine_core.so' | head -n 1)")

cmake -S "$source_dir/examples" -B "$prefix/cmake-build" -DCMAKE_C_COMPILER="$c_compiler" \
  -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/cmake-build/host_example" >/dev/null

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$c_compiler" -std=c99 -Wall -Werror "$source_dir/examples/host_example.c" -o "$prefix/pc_host" \
  $(pkg-config --cflags --libs tavrine_core)
LD_LIBRARY_PATH="$libdir" "$prefix/pc_host" >/dev/null
echo "installed package builds the example with CMake and with pkg-config"
