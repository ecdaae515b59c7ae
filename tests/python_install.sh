#!/bin/sh
# Installs the Python package as the README says, offline, into a fresh
# virtual environment, and calls the library through it from outside the
# source tree.
set -eu
python="$1"
source="$2"
library="$3"
io_library="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# pip builds in the folder it installs from: a copy keeps the tree clean.
cp -r "$source/python" "$work/package"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/package"
rm -rf "$work/package"
cd "$work"
VANTRI_LIBRARY="$library" VANTRI_IO_LIBRARY="$io_library" PYTHONPATH= \
    "$work/venv/bin/python" - "$source/images/coffee_600x400.jpg" <<'PY'
import sys
import vantri
import vantri.dask

assert vantri.__file__.startswith(sys.prefix), vantri.__file__
vantri.emboss(sys.argv[1], "relief.png")
assert open("relief.png", "rb").read(4) == b"\x89PNG"
try:
    vantri.pixelate(sys.argv[1], "blocks.png", block_size=0)
    raise SystemExit("a block size of 0 was taken")
except vantri.Error as error:
    assert error.message == "pixelate: block_size must be >= 1, got 0", error.message
assert vantri.info(sys.argv[1]) == (600, 400, "jpeg"), vantri.info(sys.argv[1])
try:
    vantri.emboss(sys.argv[1], "relief.png", max_pixels=1000)
    raise SystemExit("a picture over max_pixels was taken")
except vantri.Error as error:
    assert error.message.endswith("is 600x400 (240000 pixels), more than --max-pixels 1000"), error.message
print("installed into a venv:", vantri.__file__)
PY
