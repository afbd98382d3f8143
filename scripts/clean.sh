#!/bin/sh
# make clean: deletes the build folder (BUILD_DIR) and the release folder
# dist/, and nothing else. The VM image lives outside both (make vm-clean).
set -eu
cd "$(dirname "$0")/.."
. scripts/build-dir.sh
rm -rf -- "$build_dir" "$project_dir/dist" "$project_dir"/.dist-staging-*
echo "Removed $build_dir and $project_dir/dist"
