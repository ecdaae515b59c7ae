#!/bin/sh
# Runs every filter of the command-line tool on one photograph and writes the
# results into a directory.
set -eu
tool="$1"
photo="$2"
out="$3"
mkdir -p "$out"
run() {
    name="$1"
    shift
    "$tool" "$name" "$photo" "$out/$name.png" "$@"
    echo "  $out/$name.png"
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
