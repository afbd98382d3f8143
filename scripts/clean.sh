#!/bin/sh
# make clean: deletes the build folder (BUILD_DIR) and the release folder
# dist/ (with make dist's staging folder), and nothing else. The testbed image
# lives outside both (make testbed-clean). Each is locked while it goes, so no
# make is writing to it meanwhile.
set -eu
case $0 in */*) cd -- "${0%/*}/.." ;; *) cd .. ;; esac
# A build folder that another project folder made (a copy took it along) is
# deleted too: it holds nothing but what a build made.
build_dir_of_any_project=yes
. scripts/build-dir.sh

# remove PATH: deletes it and says so; a mount point cannot go, so it is
# emptied. Stops with one line that names what could not be deleted and why.
remove() {
    [ -e "$1" ] || [ -L "$1" ] || return 0
    said="Removed $1"
    if mountpoint -q -- "$1"; then
        said="Emptied $1 (a mount point, which cannot be removed)"
        set -- "$1"/* "$1"/.[!.]* "$1"/..?*
    fi
    if ! why=$(rm -rf -- "$@" 2>&1); then
        echo "make clean: $(printf '%s\n' "$why" | sed -n '1{s/^rm: //;p;}')" >&2
        exit 1
    fi
    echo "$said"
}

# dist/ is make dist's folder; a file or a link in its place is not, and is
# someone else's to delete.
if [ -L "$release_dir" ] || { [ -e "$release_dir" ] && [ ! -d "$release_dir" ]; }; then
    echo "make clean: $release_dir is a file or a link, not make dist's release folder; nothing was done" >&2
    exit 2
fi
if [ -d "$build_dir" ]; then
    lock_build_dir "make clean"
fi
lock_release "make clean"
for path in "$build_dir" "$release_dir" "$release_staging"; do
    remove "$path"
done
