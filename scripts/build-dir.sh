# Sourced by the front-door scripts, from the project folder. Checks the
# BUILD_DIR setting and sets build_dir to its absolute path, or stops with a
# message that says why, before anything is touched: the build folder is
# written to and deleted by `make clean`, so it must be a folder of ours.
#
# Accepted: a folder that does not exist yet, an empty one, or one marked as
# a build folder of this project (the marker file below, written when the
# folder is first used). Refused: the project folder itself or any folder
# that contains it or your home folder, anything else that already exists,
# and paths with characters that CMake and the makefiles it writes cannot
# carry (quotes, $, ;, #, \, parentheses, wildcards and the like).

build_dir_marker=.expired-notice-build

refuse_build_dir() {
    echo "BUILD_DIR '$BUILD_DIR' $1; nothing was done. Use a new folder, for example BUILD_DIR=build-other." >&2
    exit 2
}

project_dir=$(pwd -P)
BUILD_DIR=${BUILD_DIR-build}
[ -n "$BUILD_DIR" ] || refuse_build_dir "is empty"
case $BUILD_DIR in
    *'
'*) refuse_build_dir "contains a line break" ;;
esac
build_dir=$(realpath -m -- "$BUILD_DIR")
odd=$(printf '%s' "$build_dir" | LC_ALL=C tr -d '][A-Za-z0-9 ._+,@~/{}-' | LC_ALL=C cut -b1)
case $odd in
    '') ;;
    [[:print:]]) odd="the character '$odd'" ;;
    *) odd="a character that is not plain ASCII" ;;
esac
[ -z "$odd" ] || refuse_build_dir "leads to $build_dir, with $odd, which the build tools cannot carry (use letters, digits, spaces and . _ - + , @ ~ { } [ ])"
case "$project_dir/" in
    "${build_dir%/}/"*) refuse_build_dir "is the project folder or contains it" ;;
esac
if [ -n "${HOME:-}" ]; then
    case "$(realpath -m -- "$HOME")/" in
        "${build_dir%/}/"*) refuse_build_dir "is your home folder or contains it" ;;
    esac
fi
if [ -e "$build_dir" ] || [ -L "$build_dir" ]; then
    [ -d "$build_dir" ] || refuse_build_dir "exists and is not a folder"
    if [ ! -e "$build_dir/$build_dir_marker" ] && [ -n "$(ls -A -- "$build_dir")" ]; then
        # A build folder made before folders were marked: its CMake trees name this project.
        if grep -qsxF "CMAKE_HOME_DIRECTORY:INTERNAL=$project_dir" "$build_dir/i686/CMakeCache.txt"; then
            : > "$build_dir/$build_dir_marker"
        else
            refuse_build_dir "exists, is not empty and is not a build folder of this project (it has no $build_dir_marker file)"
        fi
    fi
fi
