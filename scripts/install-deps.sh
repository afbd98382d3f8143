#!/bin/sh
# Installs, from Debian's archive, whatever this project needs and the machine lacks.
# Safe to run any number of times: packages already present are left alone, and
# apt is not touched at all when nothing is missing.
#
#   scripts/install-deps.sh build   cross-compilers, CMake, Ninja and Python: enough for `make`
#   scripts/install-deps.sh dist    the above, plus what make dist and make verify use: osslsigncode,
#                                   python3-cryptography to read its certificate, git and python3-pefile
#   scripts/install-deps.sh test    the above, plus what the test suite runs:
#                                   GoogleTest, Wine and its fonts, Xvfb,
#                                   python3-xlib, openssl, and for the 32-bit testbeds
#                                   mmdebstrap, bubblewrap, uidmap, QEMU and e2fsprogs
set -eu

profile=${1:-test}

build_packages="make cmake ninja-build g++ g++-mingw-w64-i686 g++-mingw-w64-x86-64 python3"
dist_packages="osslsigncode python3-cryptography git python3-pefile"
test_packages="libgtest-dev python3-xlib wine wine64 fonts-wine xvfb openssl
    mmdebstrap bubblewrap uidmap qemu-system-x86 qemu-utils e2fsprogs"

case "$profile" in
    build) wanted=$build_packages ;;
    dist)  wanted="$build_packages $dist_packages" ;;
    test)  wanted="$build_packages $dist_packages $test_packages" ;;
    *) echo "install-deps: unknown profile '$profile' (expected build, dist or test)" >&2; exit 2 ;;
esac

# A note that every package of the profile was found, kept in the user's
# cache folder (the project folder gets nothing but build/ and dist/) and
# written before the query that found them: while dpkg's record of what is
# installed (in DPKG_ADMINDIR, where dpkg-query reads it) is older than the
# note, nothing can be missing. Any install or removal rewrites that record,
# and a changed list of packages does not match the note, so both bring the
# query back. Without a cache folder (no HOME, or a HOME that does not exist,
# which is not made here), dpkg is asked every time.
# shellcheck disable=SC2086  # the list is meant to split into words
set -- $wanted
notes=${XDG_CACHE_HOME:-}
case $notes in
    /*) ;;
    *) notes=; if [ -d "${HOME:-}" ]; then notes=$HOME/.cache; fi ;;
esac
case $notes in /*) found_note=$notes/expired-notice/deps-found-$profile ;; *) found_note= ;; esac
dpkg_record=${DPKG_ADMINDIR:-/var/lib/dpkg}/status
# shellcheck disable=SC3013  # test's -nt: Debian's sh (dash) has it, as bash and busybox do
if [ -n "$found_note" ] && [ "$found_note" -nt "$dpkg_record" ] && IFS= read -r noted < "$found_note" &&
    [ "$noted" = "$*" ]; then
    exit 0
fi
# Each run writes a note of its own, so that the note kept is never older than its own query;
# those of runs that were killed are removed first (one of a run going on at once then keeps none).
new_note=
if [ -n "$found_note" ] && mkdir -p -- "${found_note%/*}" 2>/dev/null; then
    rm -f -- "$found_note".new.*
    new_note=$found_note.new.$$
    trap 'rm -f -- "$new_note"' EXIT
    printf '%s\n' "$*" 2>/dev/null > "$new_note" || new_note=
fi

# One query for all of them: the names of those that dpkg has installed.
# shellcheck disable=SC2086  # the list is meant to split into words
installed=" $(dpkg-query -W -f='${Package}:${Status}\n' $wanted 2>/dev/null |
    sed -n 's/^\([^:]*\):.* installed$/\1/p' | tr '\n' ' ')"
missing=""
for pkg in $wanted; do
    case "$installed" in
        *" $pkg "*) ;;
        *) missing="$missing $pkg" ;;
    esac
done

if [ -z "$missing" ]; then
    [ -z "$new_note" ] || mv -f -- "$new_note" "$found_note" 2>/dev/null || :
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
# Another apt at work (a second set-up at once) is waited for, for a while, instead of failing.
# shellcheck disable=SC2086  # the list is meant to split into words
$as_root apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 $missing
