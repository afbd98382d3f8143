#!/bin/sh
# make run, run32, soak and bench: the built programs under Wine.
#
#   scripts/run.sh host    the notice on your display, or a picture of it (the x86_64 twin:
#                          this machine's Wine runs only 64-bit programs)
#   scripts/run.sh 32      a picture of the shipped 32-bit program's notice, from its testbed
#   scripts/run.sh soak    many starts with random answers (SOAK_STARTS, SOAK_SEED)
#   scripts/run.sh bench   the program against a bare reference (BENCH_STARTS, BENCH_32_STARTS)
#   scripts/run.sh shell   a shell on a 32-bit testbed (TESTBED, or TESTBED_KEPT)
set -eu
case $0 in */*) cd -- "${0%/*}/.." ;; *) cd .. ;; esac
. scripts/build-dir.sh
twin=$build_dir/x86_64/app/expired_notice.exe
driver=$build_dir/x86_64/harness/win32/box_driver.exe
helpers32=$build_dir/i686/harness/win32
python=/usr/bin/python3

case ${1:-} in
    host)
        exec "$python" -m tools.run_notice --work-dir "$build_dir/run" --program "$twin" \
            --driver "$driver" --picture "$build_dir/notice.png" ;;
    32)
        exec "$python" -m tools.notice32 --program "$build_dir/i686/app/expired_notice.exe" \
            --driver "$helpers32/box_driver.exe" --slow-browser "$helpers32/slow_browser.exe" \
            --work-dir "$build_dir/run32" --picture "$build_dir/notice32.png" ;;
    shell)
        EXPIRED_DOWNLOAD_HOST=$(cat "$build_dir/settings/DOWNLOAD_HOST") || exit 2
        export EXPIRED_DOWNLOAD_HOST
        exec "$python" -m tools.testbed_shell --program "$build_dir/i686/app/expired_notice.exe" \
            --driver "$helpers32/box_driver.exe" --slow-browser "$helpers32/slow_browser.exe" \
            --work-dir "$build_dir/testbed-shell" ;;
    soak)
        set --
        if [ -n "${SOAK_STARTS:-}" ]; then set -- "$@" --starts "$SOAK_STARTS"; fi
        if [ -n "${SOAK_SEED:-}" ]; then set -- "$@" --seed "$SOAK_SEED"; fi
        exec "$python" -m tools.soak --work-dir "$build_dir/soak" --program "$twin" --driver "$driver" \
            --host "$(cat "$build_dir/settings/DOWNLOAD_HOST")" "$@" ;;
    bench)
        scripts/build-env.sh cmake --build "$build_dir/i686" --target bench_reference
        scripts/build-env.sh cmake --build "$build_dir/x86_64" --target bench_reference
        set --
        if [ -n "${BENCH_STARTS:-}" ]; then set -- "$@" --starts "$BENCH_STARTS"; fi
        if [ -n "${BENCH_32_STARTS:-}" ]; then set -- "$@" --starts32 "$BENCH_32_STARTS"; fi
        exec "$python" -m tools.bench --work-dir "$build_dir/bench" \
            --program "$twin" --reference "$build_dir/x86_64/tools/bench_reference/bench_reference.exe" \
            --driver "$driver" --program32 "$build_dir/i686/app/expired_notice.exe" \
            --reference32 "$build_dir/i686/tools/bench_reference/bench_reference.exe" \
            --driver32 "$helpers32/box_driver.exe" --slow-browser32 "$helpers32/slow_browser.exe" \
            --icon "$build_dir/i686/generated/app.ico" "$@" ;;
    *)
        echo "usage: scripts/run.sh host|32|shell|soak|bench" >&2
        exit 2 ;;
esac
