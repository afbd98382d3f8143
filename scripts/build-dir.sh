# Sourced by the front-door scripts, from the project folder. Checks the
# BUILD_DIR setting and sets build_dir to its absolute path, or stops with a
# message that says why, before anything is touched: the build folder is
# written to and deleted by `make clean`, so it must be a folder of ours.
# docs/settings.md (BUILD_DIR) gives the rule. A build folder of another
# project folder is taken only when the script sets
# build_dir_of_any_project=yes first, as make clean does.

build_dir_marker=.expired-notice-build
# Deep enough for every file the build and its tests make under it.
build_dir_longest=1024

refuse_build_dir() {
    echo "BUILD_DIR '$BUILD_DIR' $1; nothing was done. Use a new folder, for example BUILD_DIR=build-other." >&2
    exit 2
}

# Prints the project folder that the build folder was made for, when it is
# another one: its marker names it (folders marked before markers named their
# project have an empty one), and so does each of its CMake trees, whose
# builds take that folder's sources.
build_dir_owner() {
    if [ -s "$build_dir/$build_dir_marker" ] &&
        ! printf '%s' "$project_dir" | cmp -s -- - "$build_dir/$build_dir_marker"; then
        cat -- "$build_dir/$build_dir_marker"
        return
    fi
    for cmake_tree in i686 x86_64 tests; do
        cache=$build_dir/$cmake_tree/CMakeCache.txt
        if [ -f "$cache" ] && ! grep -qsxF "CMAKE_HOME_DIRECTORY:INTERNAL=$project_dir" "$cache"; then
            sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache"
            return
        fi
    done
}

project_dir=$(pwd -P)
# make dist's release, and the folder where scripts/dist.py makes the next one.
release_dir=$project_dir/dist
release_staging=$project_dir/.dist-staging
BUILD_DIR=${BUILD_DIR-build}
[ -n "$BUILD_DIR" ] || refuse_build_dir "is empty"
case $BUILD_DIR in
    *'
'*) refuse_build_dir "contains a line break" ;;
esac
build_dir=$(realpath -m -- "$BUILD_DIR")
# The characters that the build tools carry, as a bracket expression's set.
build_dir_chars='][A-Za-z0-9 ._+,@~/{}-'
case $build_dir in
    # Only a path with a character outside the set is looked at closer, to name it.
    *[!$build_dir_chars]*) odd=$(printf '%s' "$build_dir" | LC_ALL=C tr -d "$build_dir_chars" | LC_ALL=C cut -b1) ;;
    *) odd= ;;
esac
case $odd in
    '') ;;
    [[:print:]]) odd="the character '$odd'" ;;
    *) odd="a character that is not plain ASCII" ;;
esac
[ -z "$odd" ] || refuse_build_dir "leads to $build_dir, with $odd, which the build tools cannot carry (use letters, digits, spaces and . _ - + , @ ~ { } [ ])"
[ "${#build_dir}" -le "$build_dir_longest" ] ||
    refuse_build_dir "leads to a path of ${#build_dir} characters; the build needs one of at most $build_dir_longest"
case "$project_dir/" in
    "${build_dir%/}/"*) refuse_build_dir "is the project folder or contains it" ;;
esac
case "$build_dir/" in
    "$release_dir/"* | "$release_staging"*) refuse_build_dir "is make dist's release folder dist/, inside it or beside it: each release replaces that folder whole" ;;
esac
if [ -n "${HOME:-}" ]; then
    case "$(realpath -m -- "$HOME")/" in
        "${build_dir%/}/"*) refuse_build_dir "is your home folder or contains it" ;;
    esac
fi
if [ ! -e "$build_dir" ]; then
    # Missing is fine; a loop of links, or a file on the way, is not.
    why=$(LC_ALL=C realpath -e -- "$build_dir" 2>&1 >/dev/null) || :
    case $why in
        *': No such file or directory') ;;
        *) refuse_build_dir "leads to $build_dir, which cannot be reached: ${why##*: }" ;;
    esac
else
    [ -d "$build_dir" ] || refuse_build_dir "exists and is not a folder"
    if [ ! -e "$build_dir/$build_dir_marker" ] && [ -n "$(ls -A -- "$build_dir")" ]; then
        # A build folder made before folders were marked: its CMake trees name this project.
        if grep -qsxF "CMAKE_HOME_DIRECTORY:INTERNAL=$project_dir" "$build_dir/i686/CMakeCache.txt"; then
            : > "$build_dir/$build_dir_marker"
        else
            refuse_build_dir "exists, is not empty and is not a build folder of this project (it has no $build_dir_marker file)"
        fi
    fi
    if [ "${build_dir_of_any_project:-}" != yes ]; then
        owner=$(build_dir_owner)
        [ -z "$owner" ] || refuse_build_dir "belongs to the project folder $owner, not to this one ($project_dir): \
a build there would take that folder's sources (make clean deletes it)"
    fi
fi

# Only one make writes to a build folder at a time (scripts/build.sh and
# scripts/clean.sh hold its lock while they do); make dist's release has a
# lock of its own, on the project folder. One that finds a lock taken says
# so and waits, for a while (harness/limits.py).

# take_lock FD WHO WHAT: takes the lock open on FD, for WHO (make, make clean)
# that is about to write WHAT.
take_lock() {
    flock -n "$1" && return 0
    echo "$2: another make is writing to $3; waiting for it to finish" >&2
    lock_wait=$(/usr/bin/python3 -c 'from harness import limits; print(int(limits.LOCK_WAIT.seconds))')
    flock -w "$lock_wait" "$1" && return 0
    echo "$2: $3 was still in use after $((lock_wait / 60)) minutes; nothing was done" >&2
    exit 2
}

# lock_build_dir WHO: makes the build folder if needed and holds its lock
# (on fd 8) until this script ends.
lock_build_dir() {
    while :; do
        if ! why=$({ mkdir -p -- "$build_dir" && { [ -s "$build_dir/$build_dir_marker" ] ||
                printf '%s' "$project_dir" > "$build_dir/$build_dir_marker"; } &&
                : >> "$build_dir/.writer.lock"; } 2>&1); then
            echo "$1: cannot write to $build_dir: ${why##*: }" >&2
            exit 1
        fi
        exec 8>> "$build_dir/.writer.lock"
        take_lock 8 "$1" "$build_dir"
        # make clean may have deleted the folder while this one waited: then lock the new one.
        # shellcheck disable=SC3013  # test's -ef: Debian's sh (dash) has it, as bash and busybox do
        [ ! /dev/fd/8 -ef "$build_dir/.writer.lock" ] || return 0
    done
}

# lock_release WHO: holds the lock of make dist's release (on fd 7).
lock_release() {
    exec 7< "$project_dir"
    take_lock 7 "$1" "$release_dir"
}
