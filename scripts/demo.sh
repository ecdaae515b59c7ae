#!/bin/sh
# Runs every filter of the command-line tool on one photograph and writes the
# results into a directory. A filter that fails is reported and the others
# still run; the exit status is then 1. The filters are those of
# src/filters/filter_list.h; the parameters here are the ones the README
# gallery quotes under each picture, and a listed filter without a line here
# fails the run.
set -u
tool="$1"
photo="$2"
out="$3"
list="$(dirname "$0")/../src/filters/filter_list.h"
filters=$(sed -n 's/^ *X(\([a-z0-9_]*\),.*/\1/p' "$list")
if [ -z "$filters" ]; then
    echo "demo.sh: no filters found in $list" >&2
    exit 1
fi
parameters() {
    case "$1" in
        pixelate) echo --block-size 12 ;;
        blur) echo --radius 3 ;;
        sharpen) echo --amount 1.5 ;;
        emboss | edge_detect) ;;
        kernel) echo --weights 0,-1,0,-1,5,-1,0,-1,0 ;;
        vignette) echo --strength 0.8 ;;
        denoise) echo --strength 5 ;;
        oil_paint) echo --radius 4 ;;
        *) return 1 ;;
    esac
}
mkdir -p "$out"
failed=0
echo "Filtering $photo:"
for name in $filters; do
    if ! options=$(parameters "$name"); then
        echo "demo.sh: no parameters for $name" >&2
        failed=1
    # $options is split into words on purpose: the option and its value.
    elif "$tool" "$name" "$photo" "$out/$name.png" $options; then
        echo "  $out/$name.png"
    else
        failed=1
    fi
done
exit $failed
