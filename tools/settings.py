"""The settings that a make goal reads from the environment, checked before
anything is built: a value that cannot be used is refused by its own name, in
one line, and nothing is done. docs/settings.md says what each one means.

    python3 -m tools.settings GOAL

GOAL is the make goal (test, test32, test-routes, run, run32, testbed-shell,
bench, soak, testbed-image); each checks the settings it reads. The build's
own settings (DOWNLOAD_HOST, ICON, DIST_NAME, BUILD_DIR, signing) are
checked by the build's steps (scripts/).
"""
import os
import sys

from harness.testbeds import cache, choice, image as image_module, job, keep, rootfs
from tools import bench, routes, run_notice, soak


def whole_number(name, low, high):
    """A check of the setting `name`: empty, or a whole number from low to high."""
    def check():
        value = os.environ.get(name, "")
        # No more digits than `high` has: the tools turn it into a number too, and Python
        # refuses to turn thousands of digits into one.
        if value and not (value.isascii() and value.isdigit() and len(value) <= len(str(high))
                          and low <= int(value) <= high):
            raise ValueError(f"{name}='{value}' is not a whole number from {low} to {high}")
    return check


def testbed():
    """TESTBED, and the quick check of a testbed asked for by name."""
    choice.check()


def cache_folder():
    cache.check_cache(cache.cache_root())


def sources():
    rootfs.package_sources()


def kept():
    folder = os.environ.get(keep.KEPT_SETTING, "")
    if folder:
        keep.read(folder, choice.BY_NAME)


BENCH_STARTS = whole_number("BENCH_STARTS", *bench.STARTS)
BENCH_32_STARTS = whole_number("BENCH_32_STARTS", *bench.STARTS)
SOAK_STARTS = whole_number("SOAK_STARTS", *soak.STARTS)
SOAK_SEED = whole_number("SOAK_SEED", *soak.SEEDS)
# What each goal reads, in the order it is checked.
GOALS = {
    "test": [testbed, keep.wanted, cache_folder, sources],
    "test32": [testbed, keep.wanted, cache_folder, sources],
    "test-routes": [routes.setting, keep.wanted, cache_folder, sources],
    "run": [run_notice.check_display],
    "run32": [testbed, cache_folder, sources],
    "testbed-shell": [testbed, kept, cache_folder, sources],
    "bench": [BENCH_STARTS, BENCH_32_STARTS, testbed, cache_folder, sources],
    "soak": [SOAK_STARTS, SOAK_SEED],
    "testbed-image": [cache_folder, sources],
}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in GOALS:
        sys.exit(f"usage: python3 -m tools.settings {'|'.join(GOALS)}")
    goal = sys.argv[1]
    try:
        for check in GOALS[goal]:
            check()
    except (ValueError, choice.NoTestbed, job.TestbedError, image_module.ImageError) as error:
        sys.exit(f"make {goal}: {error}")


if __name__ == "__main__":
    main()
