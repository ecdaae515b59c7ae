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
# The installed tool finds the library of its own prefix through its run
# path, with no LD_LIBRARY_PATH, and still does once the prefix is moved.
mv "$work/prefix" "$work/moved"
unset LD_LIBRARY_PATH
if ! ldd "$work/moved/bin/vantri" | grep -q "libvantri.so.1 => $work/moved/"; then
    echo "the installed tool does not load the library of its own prefix:" >&2
    ldd "$work/moved/bin/vantri" >&2
    exit 1
fi
"$work/moved/bin/vantri" --version
echo "installed package works with find_package and pkg-config"
