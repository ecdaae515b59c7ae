#!/bin/sh
# Installs the Debian packages the build needs, or says how to. With
# arguments, installs those groups' extra packages too (bench, fuzz).
set -eu

packages="cmake g++ make pkg-config libstb-dev libgtest-dev libdeflate-dev libjpeg-turbo-progs"
for group in "$@"; do
    case "$group" in
        bench) packages="$packages libbenchmark-dev time libturbojpeg0-dev" ;;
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
