#!/bin/sh
# make test: the tests on this machine, then the 32-bit stage on its testbed
# (the CTest tests labelled testbed, shown as they go), then the totals.
#
#   scripts/run-tests.sh [--32-only]
#   scripts/run-tests.sh --routes     make test-routes: the 32-bit stage on every testbed (tools/routes.py)
#
# One test run per build folder at a time: a second one stops at once. The
# TESTBED setting is checked by make before anything is built.
set -u
cd "$(dirname "$0")/.."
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
rm -f -- "$tests_dir/host-results.xml" "$tests_dir/testbed-results.xml"
/usr/bin/python3 -m scripts.test_summary --clear "$tests_dir" || exit 2

if [ "${1:-}" != --32-only ]; then
    echo "== Tests on this machine"
    # Two at a time: the Wine tests take turns on one lock, the build tests run beside them.
    ctest --test-dir "$tests_dir" --output-on-failure --label-exclude testbed --parallel 2 \
        --output-junit host-results.xml
fi
echo "== The 32-bit stage: the shipped program under 32-bit Wine on a testbed (TESTBED=${TESTBED:-auto})"
# As a user of the testbeds' image, which make testbed-clean leaves alone until the stage has ended.
/usr/bin/python3 -m tools.testbed use ctest --test-dir "$tests_dir" --output-on-failure --label-regex testbed \
    --verbose --parallel 2 --output-junit testbed-results.xml
exec /usr/bin/python3 -m scripts.test_summary "$tests_dir"
