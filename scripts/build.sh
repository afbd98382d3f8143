#!/bin/sh
# Configures, when needed, and builds one build tree under BUILD_DIR.
#
#   scripts/build.sh program   the 32-bit program alone; prints where it is, its size and SHA-256
#   scripts/build.sh i686      the 32-bit program and the test helpers that run beside it
#   scripts/build.sh x86_64    the 64-bit twin and its test helpers
#   scripts/build.sh tests     the test suite (after the two above)
#   scripts/build.sh dist      the 32-bit program, then the release in dist/ (scripts/dist.py)
#
# Settings, from the environment (make passes its variables on): DOWNLOAD_HOST,
# ICON and DIST_NAME, each kept in the build folder's settings/ for later
# builds (the host and icon once a build with them has been configured), and
# BUILD_DIR; docs/settings.md gives their rules. DIST_NAME is checked before
# anything is done (scripts/dist_name.py). Nothing else of the environment
# reaches the build (scripts/build-env.sh).
#
# One make at a time writes to a build folder: this holds its lock. A signal
# (Ctrl-C, a kill, make being stopped) stops the step under way at once.
set -eu
case $0 in */*) cd -- "${0%/*}/.." ;; *) cd .. ;; esac
. scripts/build-dir.sh

what=${1:-}
case $what in
    program|dist) tree=i686 targets=expired_notice ;;
    i686) tree=i686 targets="expired_notice box_driver slow_browser" ;;
    x86_64) tree=x86_64 targets="expired_notice box_driver slow_browser faulty_notice" ;;
    tests) tree=tests targets=all ;;
    *) echo "usage: scripts/build.sh program|dist|i686|x86_64|tests" >&2; exit 2 ;;
esac
if [ "${ICON+set}" = set ]; then
    case $ICON in
        *'
'*) echo "ICON '$ICON' contains a line break; nothing was done." >&2; exit 2 ;;
    esac
fi

if [ "${DIST_NAME+set}" = set ]; then
    /usr/bin/python3 scripts/dist_name.py || exit 2
fi

lock_build_dir make
tree_dir=$build_dir/$tree
settings=$build_dir/settings
# This run's settings, one file each, exactly as given. Under the lock only
# this run uses the folder; one left by a killed run is replaced.
work=$tree_dir/settings.new
rm -rf -- "$work"
mkdir -p -- "$settings" "$work"

# Each step runs in a process group of its own, so that stopping it reaches
# everything it started; a signal to this script stops the step under way.
# However this script ends (kill -9 included), the kernel sends the step
# SIGTERM: its parent-death signal, set in the step's own process before it
# runs anything, which then checks that this script is still its parent (had
# it ended before that, no signal would come).
running=
run_step() {
    running=yes
    setsid setpriv --pdeathsig TERM sh -c '[ "$PPID" = "$0" ] && exec "$@"' "$$" "$@" 8>&- &
    status=0
    wait "$!" || status=$?
    running=
    return "$status"
}
stop() {
    if [ -n "$running" ] && [ -n "${!:-}" ]; then
        kill -TERM -- "-$!" 2>/dev/null || kill -TERM "$!" 2>/dev/null || :
        wait "$!" || :
    fi
    exit "$1"
}
trap 'rm -rf -- "$work"' EXIT
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP
trap 'stop 131' QUIT

if [ "${DIST_NAME+set}" = set ]; then
    printf '%s' "$DIST_NAME" > "$settings/DIST_NAME.new" && mv -f "$settings/DIST_NAME.new" "$settings/DIST_NAME"
elif [ -f "$settings/DIST_NAME" ]; then
    # Checked when it was kept, so it holds no line break to lose here.
    DIST_NAME=$(cat "$settings/DIST_NAME")
    export DIST_NAME
fi
if [ "${DOWNLOAD_HOST+set}" = set ]; then
    printf '%s' "$DOWNLOAD_HOST" > "$work/DOWNLOAD_HOST"
elif [ -f "$settings/DOWNLOAD_HOST" ]; then
    cp "$settings/DOWNLOAD_HOST" "$work/DOWNLOAD_HOST"
fi
if [ "${ICON+set}" = set ]; then
    # A relative path is relative to the project folder, where make runs;
    # no link in it is followed.
    case $ICON in
        '' | /*) printf '%s' "$ICON" > "$work/ICON" ;;
        *) printf '%s/%s' "$project_dir" "$ICON" > "$work/ICON" ;;
    esac
elif [ -f "$settings/ICON" ]; then
    cp "$settings/ICON" "$work/ICON"
else
    : > "$work/ICON"
fi
printf '%s' "$project_dir/cmake/toolchains/$tree-w64-mingw32.cmake" > "$work/toolchain"
printf '%s' "$build_dir/i686" > "$work/win32_dir"
printf '%s' "$build_dir/x86_64" > "$work/win64_dir"

# The cache entries that CMake fills from the environment at a tree's first
# configure (CXXFLAGS, LDFLAGS, RCFLAGS, ...), and the build type with the
# flags that go with it. Every configure here clears them, so that the tree
# caches the project's own values only.
cached_flags='CMAKE_[A-Z_]+_FLAGS(_[A-Z]+)?|CMAKE_BUILD_TYPE'
cached_flag_values() {
    grep -E "^($cached_flags):" "$tree_dir/CMakeCache.txt" 2>/dev/null || :
}

# A file's bytes, every one of them, as a quoted CMake string: nothing in it
# is read as CMake syntax.
cmake_string() {
    printf '"'
    sed 's/[\\"$]/\\&/g' "$1"
    printf '"'
}
# The CMake settings made of the setting files in folder $1. Without a host,
# the project's default applies.
settings_cmake() {
    echo "# Written by scripts/build.sh from the build folder's settings."
    if [ -f "$1/DOWNLOAD_HOST" ]; then
        printf 'set(DOWNLOAD_HOST %s CACHE STRING "" FORCE)\n' "$(cmake_string "$1/DOWNLOAD_HOST")"
    else
        echo 'unset(DOWNLOAD_HOST CACHE)'
    fi
    printf 'set(APP_ICON %s CACHE STRING "" FORCE)\n' "$(cmake_string "$1/ICON")"
    cat <<EOF
get_cmake_property(entries CACHE_VARIABLES)
foreach(entry IN LISTS entries)
    if(entry MATCHES "^($cached_flags)\$")
        unset(\${entry} CACHE)
    endif()
endforeach()
EOF
    if [ "$tree" = tests ]; then
        printf 'set(EXPIRED_WIN32_DIR %s CACHE PATH "" FORCE)\n' "$(cmake_string "$work/win32_dir")"
        printf 'set(EXPIRED_WIN64_DIR %s CACHE PATH "" FORCE)\n' "$(cmake_string "$work/win64_dir")"
    fi
}
settings_cmake "$work" > "$work/settings.cmake"

# The trees are built by Ninja, which re-runs CMake itself, before anything
# else, when a CMakeLists.txt has changed. A tree that another generator made
# (an older front door's makefiles, or a hand-run cmake) is configured afresh.
generator=Ninja
if [ -f "$tree_dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_GENERATOR:INTERNAL=$generator" "$tree_dir/CMakeCache.txt"; then
    rm -rf -- "$tree_dir/CMakeCache.txt" "$tree_dir/CMakeFiles"
fi

# Configure only when the tree is new, its settings changed, its last
# configuration failed or its cache holds flags that it was not configured
# with here (by an older front door, or by hand); otherwise the build itself
# re-runs CMake if needed.
if [ ! -f "$tree_dir/CMakeCache.txt" ] || ! cmp -s "$work/settings.cmake" "$tree_dir/settings.cmake" ||
    ! cached_flag_values | cmp -s - "$tree_dir/flags.cached"; then
    rm -f -- "$tree_dir/settings.cmake" "$tree_dir/flags.cached"
    toolchain=""
    if [ "$tree" != tests ] && [ ! -f "$tree_dir/CMakeCache.txt" ]; then
        toolchain=$(cat "$work/toolchain")
    fi
    run_step scripts/build-env.sh cmake -G "$generator" -S "$project_dir" -B "$tree_dir" -C "$work/settings.cmake" \
        ${toolchain:+"--toolchain=$toolchain"}
    # The host the tree was configured with, given or the default, is the folder's from now on.
    printf '%s' "$(sed -n 's/^DOWNLOAD_HOST:STRING=//p' "$tree_dir/CMakeCache.txt")" > "$work/DOWNLOAD_HOST"
    for name in DOWNLOAD_HOST ICON; do
        cp "$work/$name" "$settings/$name.new" && mv -f "$settings/$name.new" "$settings/$name"
    done
    settings_cmake "$settings" > "$tree_dir/settings.cmake"
    cached_flag_values > "$tree_dir/flags.cached"
fi

# shellcheck disable=SC2086  # the list of targets is meant to split into words
run_step scripts/build-env.sh cmake --build "$tree_dir" --parallel 2 --target $targets

program=$tree_dir/app/expired_notice.exe
IFS= read -r icon < "$work/ICON" || :  # one line, without a line break
case $what in
    program) /usr/bin/python3 scripts/summary.py "$program" --icon "$icon" ;;
    dist) run_step env PYTHONPATH="$PWD" /usr/bin/python3 scripts/dist.py "$program" "$tree_dir/generated/app.ico" "$release_dir" \
        --icon "$icon" ;;
esac
