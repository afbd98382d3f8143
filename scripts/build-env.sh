#!/bin/sh
# Runs a step of the build with only the environment that the build needs:
# where programs are found, and the folder for temporary files. Nothing else
# there reaches CMake, make or the compilers, so no flag comes from the
# environment (CXXFLAGS, LDFLAGS, RCFLAGS, CMAKE_BUILD_TYPE, the compilers'
# own CPATH or LIBRARY_PATH, MAKEFLAGS with make's command-line variables):
# the project's files declare every setting of the build, and the same
# sources give the same bytes.
#
#   scripts/build-env.sh COMMAND [ARG...]
exec env -i PATH="$PATH" ${TMPDIR+"TMPDIR=$TMPDIR"} "$@"
