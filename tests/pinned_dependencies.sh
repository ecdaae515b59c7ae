#!/bin/sh
# The build refuses an stb_image or a libdeflate of another version than the
# one it was made for, and says why; the versions it was made for pass.
# pinned_dependencies.sh CMAKE SOURCE_DIR STB_HEADER LIBDEFLATE_HEADER
set -u
cmake="$1"
check="$2/cmake/pinned_dependencies.cmake"
stb="$3"
deflate="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
# CMake wraps its messages: the reason is looked for in the joined lines.
says() { tr '\n' ' ' < "$1" | tr -s ' ' | grep -q "$2"; }

"$cmake" -DSTB_IMAGE_HEADER="$stb" -DLIBDEFLATE_HEADER="$deflate" -P "$check" || {
    echo "the pinned versions were refused"; status=1; }

sed '1s/v2\.27/v2.30/' "$stb" > "$work/stb_image.h"
if "$cmake" -DSTB_IMAGE_HEADER="$work/stb_image.h" -DLIBDEFLATE_HEADER="$deflate" -P "$check" \
    2> "$work/stb.err"; then
    echo "stb_image 2.30 was accepted"; status=1
fi
says "$work/stb.err" "is stb_image 2.30, but vantri's decoder guards" || {
    echo "no reason given for refusing stb_image 2.30:"; cat "$work/stb.err"; status=1; }

sed 's/^#define LIBDEFLATE_VERSION_STRING.*/#define LIBDEFLATE_VERSION_STRING "1.19"/' "$deflate" \
    > "$work/libdeflate.h"
if "$cmake" -DSTB_IMAGE_HEADER="$stb" -DLIBDEFLATE_HEADER="$work/libdeflate.h" -P "$check" \
    2> "$work/deflate.err"; then
    echo "libdeflate 1.19 was accepted"; status=1
fi
says "$work/deflate.err" "is libdeflate 1.19, but vantri's PNG files" || {
    echo "no reason given for refusing libdeflate 1.19:"; cat "$work/deflate.err"; status=1; }
exit $status
