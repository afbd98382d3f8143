"""make test and make test32, once everything is built: the tests on this
machine and, beside them, the 32-bit stage on its testbed (the CTest tests
labelled testbed, as a user of the testbeds' image, which make testbed-clean
leaves alone until the stage has ended); each stage's lines are shown as they
come, the 32-bit stage's marked as its own; then the last lines: the testbed
taken, which 32-bit files ran there (path, SHA-256, Wine) and how they did,
the testbed image's parts, how long each stage took, and the totals.

The stages run side by side because neither keeps both cores busy alone: the
tests here mostly wait on builds, Wine and make, and the 32-bit stage's VMs
each take one core.

    python3 -m scripts.run_tests TESTS_DIR [--32-only]

scripts/run-tests.sh runs it, one test run per build folder at a time.
"""
import dataclasses
import json
import pathlib
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as tree

from harness import summary_files
from harness.testbeds import image as image_module


@dataclasses.dataclass
class Stage:
    name: str
    said: str
    heading: str
    mark: str  # what its output lines start with, so that the two can be told apart
    ctest: list


STAGES = [
    # Two at a time: the Wine tests take turns on one lock, the build tests run beside them.
    Stage("host", "on this machine", "the tests on this machine", "",
          ["ctest", "--output-on-failure", "--label-exclude", "testbed", "--parallel", "2"]),
    # Two VMs or containers at a time, one a core: the shipped program's run, the longest,
    # beside the launchers' cases and then the signed copy's run (their CTest COST).
    Stage("testbed", "on the 32-bit testbed",
          "the 32-bit stage (its lines marked 32-bit|): the shipped program under 32-bit Wine on a testbed", "32-bit| ",
          ["/usr/bin/python3", "-m", "tools.testbed", "use",
           "ctest", "--output-on-failure", "--label-regex", "testbed", "--verbose", "--parallel", "2"]),
]


SHOWN = threading.Lock()


def run(stage, tests_dir, times):
    """Runs the stage's tests, showing each line of theirs as it comes; records how long it took in times."""
    started = time.monotonic()
    with subprocess.Popen([*stage.ctest, "--test-dir", str(tests_dir), "--output-junit",
                           str(summary_files.results(tests_dir, stage.name))],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as ctest:
        for line in ctest.stdout:
            with SHOWN:
                sys.stdout.buffer.write(stage.mark.encode() + line)
                sys.stdout.flush()
    times[stage.name] = time.monotonic() - started


def counts(tests_dir, stage):
    """(passed, failed) of the stage's last run, or None if it did not run."""
    results = summary_files.results(tests_dir, stage.name)
    if not results.exists():
        return None
    statuses = [case.get("status") for case in tree.parse(results).getroot().iter("testcase")]
    return statuses.count("run"), len(statuses) - statuses.count("run")


def minutes(seconds):
    return f"{int(seconds) // 60} min {int(seconds) % 60} s"


def image_lines():
    """The testbeds' image: each part's size and how long it took to make, as recorded when it was made."""
    try:
        image = image_module.Image()
        parts = image.figures()
    except (image_module.ImageError, OSError):
        return []
    names = {"rootfs": "file system", "boot": "kernel's copy"}
    said = [f"{names.get(name, f'{name} layer')} {size / 10**9:.2f} GB made in {minutes(seconds)}"
            for name, size, seconds in parts if size is not None]
    return [f"testbed image: {', '.join(said)} ({image.folder})"] if said else []


def last_lines(tests_dir, times):
    """What make test ends with."""
    testbed_work = tests_dir / summary_files.TESTBED_WORK
    lines = []
    choice = summary_files.choice(testbed_work)
    if choice.exists():
        record = json.loads(choice.read_text())
        skipped = "; ".join(line.splitlines()[0] for line in record["skipped"])
        lines.append(f"testbed: {record['testbed']}" + (f" (passed over: {skipped})" if skipped else ""))
    lines += [ran.read_text().rstrip() for ran in summary_files.all_ran(testbed_work)]
    if "testbed" in times:
        lines += image_lines()
    found = {stage.name: counts(tests_dir, stage) for stage in STAGES}
    ran = [(stage, found[stage.name]) for stage in STAGES if found[stage.name]]
    lines.append("make test: " + ", ".join(f"{sum(count)} {stage.said} in {minutes(times[stage.name])}"
                                           for stage, count in ran))
    passed, failed = sum(count[0] for _, count in ran), sum(count[1] for _, count in ran)
    lines.append(f"{passed} passed, {failed} failed")
    return lines, bool(failed or not ran)


def main():
    tests_dir = pathlib.Path(sys.argv[1])
    stages = STAGES[1:] if sys.argv[2:] == ["--32-only"] else STAGES
    testbed_work = tests_dir / summary_files.TESTBED_WORK
    for path in [summary_files.choice(testbed_work), *summary_files.all_ran(testbed_work),
                 *(summary_files.results(tests_dir, stage.name) for stage in STAGES)]:
        path.unlink(missing_ok=True)
    print(f"== {' and, beside them, '.join(stage.heading for stage in stages)}", flush=True)
    times = {}
    beside = [threading.Thread(target=run, args=(stage, tests_dir, times)) for stage in stages]
    for thread in beside:
        thread.start()
    for thread in beside:
        thread.join()
    lines, failed = last_lines(tests_dir, times)
    print("\n".join(lines))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
