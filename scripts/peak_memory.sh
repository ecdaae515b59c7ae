#!/bin/sh
# Peak resident memory of whole calls through the command-line tool, measured
# with /usr/bin/time -v: one line per filter and parameter, written as BMP
# (whose writer needs no buffer of its own), and decode plus encode alone
# (pixelate with block size 1) for every output format.
# Usage: scripts/peak_memory.sh TOOL PHOTO
set -eu
tool="$1"
photo="$2"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

box3=$(printf '0.111,%.0s' 1 2 3 4 5 6 7 8 9 | sed 's/,$//')
box5=$(printf '0.04,%.0s' $(seq 25) | sed 's/,$//')

# The tool takes the filter and its option first; the paths follow.
run() {
    label="$1"
    format="$2"
    shift 2
    if /usr/bin/time -v -o "$out/time.txt" "$tool" "$@" "$photo" "$out/out.$format" \
        >/dev/null 2>"$out/error.txt"; then
        kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out/time.txt")
        awk -v l="$label" -v f="$format" -v kb="$kb" 'BEGIN { printf "%-18s %-4s %7.1f MiB\n", l, f, kb / 1024 }'
    else
        printf '%-18s %-4s failed: %s\n' "$label" "$format" "$(head -n 1 "$out/error.txt")"
    fi
}

echo "peak resident memory per call on $photo"
for format in png jpg bmp; do run "decode + encode" "$format" pixelate --block-size 1; done
run "pixelate 8" bmp pixelate --block-size 8
for r in 1 3 10 40; do run "blur $r" bmp blur --radius "$r"; done
run "sharpen 1" bmp sharpen --amount 1
run "emboss" bmp emboss
run "edge detect" bmp edge_detect
run "kernel 3x3" bmp kernel --weights "$box3"
run "kernel 5x5" bmp kernel --weights "$box5"
run "vignette 1" bmp vignette --strength 1
for s in 3 8; do run "denoise $s" bmp denoise --strength "$s"; done
for r in 3 10; do run "oil paint $r" bmp oil_paint --radius "$r"; done
