#!/bin/sh
# Installs, from Debian's archive, whatever this project needs and the machine lacks.
# Safe to run any number of times: packages already present are left alone, and
# apt is not touched at all when nothing is missing.
#
#   scripts/install-deps.sh build   cross-compilers, CMake and Python: enough for `make`
#   scripts/install-deps.sh dist    the above, plus osslsigncode for signing and
#                                   python3-cryptography to read its certificate
#   scripts/install-deps.sh test    the above, plus what the test suite runs:
#                                   GoogleTest, python3-pefile, Wine and its fonts, Xvfb,
#                                   python3-xlib, openssl, and for the 32-bit testbeds
#                                   mmdebstrap, bubblewrap, uidmap, QEMU and e2fsprogs
set -eu

profile=${1:-test}

build_packages="make cmake g++ g++-mingw-w64-i686 g++-mingw-w64-x86-64 python3"
dist_packages="osslsigncode python3-cryptography"
test_packages="libgtest-dev python3-pefile python3-xlib wine wine64 fonts-wine xvfb openssl
    mmdebstrap bubblewrap uidmap qemu-system-x86 qemu-utils e2fsprogs"

case "$profile" in
    build) wanted=$build_packages ;;
    dist)  wanted="$build_packages $dist_packages" ;;
    test)  wanted="$build_packages $dist_packages $test_packages" ;;
    *) echo "install-deps: unknown profile '$profile' (expected build, dist or test)" >&2; exit 2 ;;
esac

missing=""
for pkg in $wanted; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
        *" installed") ;;
        *) missing="$missing $pkg" ;;
    esac
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "install-deps: need root (or sudo) to install:$missing" >&2
    exit 1
fi

echo "install-deps: installing from Debian:$missing"
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -q
# shellcheck disable=SC2086  # the list is meant to split into words
$as_root apt-get install -y -q --no-install-recommends $missing
