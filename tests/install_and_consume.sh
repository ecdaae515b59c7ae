#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs a program
# against it through find_package and through pkg-config.
set -eu
build="$1"
source="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_BUILD_RPATH="$work/prefix/lib" >/dev/null
cmake --build "$work/consumer" >/dev/null
libdir="$(dirname "$(find "$work/prefix" -name 'libvantri.so' | head -n 1)")"
LD_LIBRARY_PATH="$libdir" "$work/consumer/with_cmake"
LD_LIBRARY_PATH="$libdir" "$work/consumer/with_pkgconfig"
"$work/prefix/bin/vantri" --version
echo "installed package works with find_package and pkg-config"
