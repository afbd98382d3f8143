#!/bin/sh
# make test: the tests on this machine and, beside them, the 32-bit stage on its testbed,
# then the totals (scripts/run_tests.py).
#
#   scripts/run-tests.sh [--32-only]
#   scripts/run-tests.sh --routes     make test-routes: the 32-bit stage on every testbed (tools/routes.py)
#
# One test run per build folder at a time: a second one stops at once. The
# goal's settings are checked by make before anything is built (tools/settings.py).
set -u
case $0 in */*) cd -- "${0%/*}/.." ;; *) cd .. ;; esac || exit 2
. scripts/build-dir.sh
tests_dir=$build_dir/tests
exec 9> "$tests_dir/.test-run.lock"
if ! flock -n 9; then
    echo "make test: another test run is using $build_dir; wait for it to end, or use another BUILD_DIR" >&2
    exit 2
fi
if [ "${1:-}" = --routes ]; then
    helpers32=$build_dir/i686/harness/win32
    EXPIRED_DOWNLOAD_HOST=$(cat "$build_dir/settings/DOWNLOAD_HOST") || exit 2
    export EXPIRED_DOWNLOAD_HOST
    exec /usr/bin/python3 -m tools.routes --tests-dir "$tests_dir" --program "$build_dir/i686/app/expired_notice.exe" \
        --driver "$helpers32/box_driver.exe" --slow-browser "$helpers32/slow_browser.exe"
fi
exec /usr/bin/python3 -m scripts.run_tests "$tests_dir" "$@"
