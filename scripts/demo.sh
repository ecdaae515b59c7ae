#!/bin/sh
# Runs every filter of the command-line tool on one photograph and writes the
# results into a directory. A filter that fails is reported and the others
# still run; the exit status is then 1. The parameters here are the ones the
# README gallery quotes under each picture.
set -u
tool="$1"
photo="$2"
out="$3"
mkdir -p "$out"
failed=0
run() {
    name="$1"
    shift
    if "$tool" "$name" "$photo" "$out/$name.png" "$@"; then
        echo "  $out/$name.png"
    else
        failed=1
    fi
}
echo "Filtering $photo:"
run pixelate --block-size 12
run blur --radius 3
run sharpen --amount 1.5
run emboss
run edge_detect
run kernel --weights 0,-1,0,-1,5,-1,0,-1,0
run vignette --strength 0.8
run denoise --strength 5
run oil_paint --radius 4
exit $failed
