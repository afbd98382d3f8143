#!/bin/sh
# Configures, when needed, and builds one build tree under BUILD_DIR.
#
#   scripts/build.sh program   the 32-bit program alone; prints where it is, its size and SHA-256
#   scripts/build.sh i686      the 32-bit program and the test helpers that run beside it
#   scripts/build.sh x86_64    the 64-bit twin and its test helpers
#   scripts/build.sh tests     the test suite (after the two above)
#   scripts/build.sh dist      the 32-bit program, then the release in dist/ (scripts/dist.py)
#
# Settings, from the environment (make passes its variables on):
#   DOWNLOAD_HOST, ICON  when given, used exactly as given and, once a build
#                        with them has been configured, kept by the build
#                        folder for later builds until given again; when not
#                        given, the build folder's own, else the defaults
#                        (example.com and the project's own icon)
set -eu
cd "$(dirname "$0")/.."
. scripts/build-dir.sh

what=${1:-}
case $what in
    program|dist) tree=i686 targets=expired_notice ;;
    i686) tree=i686 targets="expired_notice box_driver stand_in_browser" ;;
    x86_64) tree=x86_64 targets="expired_notice box_driver stand_in_browser faulty_notice" ;;
    tests) tree=tests targets=all ;;
    *) echo "usage: scripts/build.sh program|dist|i686|x86_64|tests" >&2; exit 2 ;;
esac
tree_dir=$build_dir/$tree
settings=$build_dir/settings
mkdir -p "$settings" "$tree_dir"
[ -e "$build_dir/$build_dir_marker" ] || : > "$build_dir/$build_dir_marker"

# The settings this build uses, one file each, exactly as given.
work=$(mktemp -d "$tree_dir/settings.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 130' INT TERM HUP
if [ "${DOWNLOAD_HOST+set}" = set ]; then
    printf '%s' "$DOWNLOAD_HOST" > "$work/DOWNLOAD_HOST"
elif [ -f "$settings/DOWNLOAD_HOST" ]; then
    cp "$settings/DOWNLOAD_HOST" "$work/DOWNLOAD_HOST"
else
    printf '%s' example.com > "$work/DOWNLOAD_HOST"
fi
if [ "${ICON+set}" = set ]; then
    case $ICON in
        *'
'*) echo "ICON '$ICON' contains a line break; nothing was done." >&2; exit 2 ;;
    esac
    # A relative path is relative to where make was started.
    if [ -n "$ICON" ]; then realpath -m -- "$ICON" | tr -d '\n' > "$work/ICON"; else : > "$work/ICON"; fi
elif [ -f "$settings/ICON" ]; then
    cp "$settings/ICON" "$work/ICON"
else
    : > "$work/ICON"
fi

# A file's bytes as a quoted CMake string: nothing in it is read as CMake syntax.
cmake_string() {
    if [ -s "$1" ]; then
        sed -e 's/[\\"$]/\\&/g' -e '1s/^/"/' -e '$s/$/"/' "$1"
    else
        printf '""'
    fi
}
printf '%s' "$project_dir/cmake/toolchains/$tree-w64-mingw32.cmake" > "$work/toolchain"
printf '%s' "$build_dir/i686" > "$work/win32_dir"
printf '%s' "$build_dir/x86_64" > "$work/win64_dir"
{
    echo "# Written by scripts/build.sh from the build folder's settings."
    printf 'set(DOWNLOAD_HOST %s CACHE STRING "" FORCE)\n' "$(cmake_string "$work/DOWNLOAD_HOST")"
    printf 'set(APP_ICON %s CACHE FILEPATH "" FORCE)\n' "$(cmake_string "$work/ICON")"
    if [ "$tree" = tests ]; then
        printf 'set(EXPIRED_WIN32_DIR %s CACHE PATH "" FORCE)\n' "$(cmake_string "$work/win32_dir")"
        printf 'set(EXPIRED_WIN64_DIR %s CACHE PATH "" FORCE)\n' "$(cmake_string "$work/win64_dir")"
    fi
} > "$work/settings.cmake"

# Configure only when the tree is new, its settings changed or its last
# configuration failed; otherwise the build itself re-runs CMake if needed.
if [ ! -f "$tree_dir/CMakeCache.txt" ] || ! cmp -s "$work/settings.cmake" "$tree_dir/settings.cmake"; then
    rm -f -- "$tree_dir/settings.cmake"
    toolchain=""
    if [ "$tree" != tests ] && [ ! -f "$tree_dir/CMakeCache.txt" ]; then
        toolchain=$(cat "$work/toolchain")
    fi
    cmake -S "$project_dir" -B "$tree_dir" -C "$work/settings.cmake" ${toolchain:+"--toolchain=$toolchain"}
    cp "$work/settings.cmake" "$tree_dir/settings.cmake"
    for name in DOWNLOAD_HOST ICON; do
        cp "$work/$name" "$settings/$name.new" && mv -f "$settings/$name.new" "$settings/$name"
    done
fi

# shellcheck disable=SC2086  # the list of targets is meant to split into words
cmake --build "$tree_dir" --parallel 2 --target $targets

if [ "$what" = program ]; then
    program=$tree_dir/app/expired_notice.exe
    icon=$(cat "$work/ICON")
    printf 'Program: %s\nSize:    %s bytes\nSHA-256: %s\nHost:    %s\nIcon:    %s\n' "$program" \
        "$(stat -c %s "$program")" "$(sha256sum < "$program" | cut -d' ' -f1)" \
        "$(cat "$work/DOWNLOAD_HOST")" "${icon:-the project's own (resources/expired.ico)}"
fi

if [ "$what" = dist ]; then
    icon=$(cat "$work/ICON")
    /usr/bin/python3 scripts/dist.py "$tree_dir/app/expired_notice.exe" "$project_dir/dist" --icon "$icon"
fi
