#!/bin/sh
# Installs the Debian packages the build and the tests need, or says how
# to. With arguments, installs those groups' extra packages too (bench,
# fuzz); "demo" first means the library and the tool only, without what the
# tests need.
set -eu

build_packages="cmake g++ make pkg-config libstb-dev libdeflate-dev"
# The C++ suite (zlib for its independent PNG reader; pypng, optipng and
# libjpeg-turbo's cjpeg write the other encoders' files it decodes), and
# the Python package's tests (pytest, NumPy for pictures as arrays, Dask for
# the cluster test, venv and wheel to install the package into a venv
# offline).
test_packages="libgtest-dev zlib1g-dev python3-png optipng libjpeg-turbo-progs python3 python3-pytest python3-numpy python3-distributed python3-venv python3-wheel"
packages="$build_packages $test_packages"
if [ "${1:-}" = demo ]; then
    packages="$build_packages"
    shift
fi
for group in "$@"; do
    case "$group" in
        bench) packages="$packages libbenchmark-dev time libturbojpeg0-dev libpng-dev" ;;
        fuzz) packages="$packages clang libclang-rt-dev python3" ;;
        sanitize) packages="$packages" ;;
        *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO="sudo"
else
    echo "Missing packages:$missing" >&2
    echo "Install them with:  sudo apt-get update && sudo apt-get install -y$missing" >&2
    exit 1
fi
echo "Installing:$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq$missing
