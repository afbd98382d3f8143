"""make test and make test32, once everything is built: the tests on this
machine and, beside them, the 32-bit stage on its testbed (the CTest tests
labelled testbed, as a user of the testbeds' image, which make testbed-clean
leaves alone until the stage has ended); each stage's lines are shown as they
come, the 32-bit stage's marked as its own; then the last lines: the testbed
taken, which 32-bit files ran there (path, SHA-256, Wine) and how they did,
the testbed image's parts, how long each stage took, and the totals.

A stage that did not run as asked fails make test, in one line that names
it and says why: its ctest, or what runs it, never started, ended with an
exit code other than 0 without a failed test to show for it, or left no
results. The totals then count it as one failed test: the last line can say
"0 failed" only when every stage asked for ran and passed.

The stages run side by side because neither keeps both cores busy alone: the
tests here mostly wait on builds, Wine and make, and the 32-bit stage's VMs
each take one core.

    python3 -m scripts.run_tests TESTS_DIR [--32-only]

scripts/run-tests.sh runs it, one test run per build folder at a time.
"""
import dataclasses
import json
import pathlib
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as tree

from harness import progress, summary_files
from harness.testbeds import image as image_module



@dataclasses.dataclass
class Stage:
    name: str
    title: str
    said: str
    mark: str  # what its output lines start with, so that the two can be told apart
    ctest: list
    note: str = ""

    def heading(self):
        return self.title + self.note


@dataclasses.dataclass
class Ran:
    """How a stage's command ended: its exit code (None if it never started), its time and its last line."""
    code: object
    seconds: float
    last: str


HOST = Stage("host", "the tests on this machine", "on this machine", "",
             # Two at a time: the Wine tests take turns on one lock, the build tests run beside them.
             ["ctest", "--output-on-failure", "--label-exclude", "testbed", "--parallel", "2"])
# Two VMs or containers at a time, one a core: the shipped program's run, the longest,
# beside the launchers' cases and then the signed copy's run (their CTest COST).
TESTBED = Stage("testbed", "the 32-bit stage", "on the 32-bit testbed", "32-bit| ",
                ["/usr/bin/python3", "-m", "tools.testbed", "use",
                 "ctest", "--output-on-failure", "--label-regex", "testbed", "--verbose", "--parallel", "2"],
                " (its lines marked 32-bit|): the shipped program under 32-bit Wine on a testbed")
STAGES = [HOST, TESTBED]

SHOWN = threading.Lock()


def run(stage, tests_dir, ran, running, env=None):
    """Runs the stage's tests, showing each line of theirs as it comes; records how it ended in ran."""
    started = time.monotonic()
    last = ""
    try:
        ctest = subprocess.Popen([*stage.ctest, "--test-dir", str(tests_dir), "--output-junit",
                                  str(summary_files.results(tests_dir, stage.name))],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    except OSError as error:
        ran[stage.name] = Ran(None, 0, f"cannot run {stage.ctest[0]}: {error.strerror}")
        return
    running.append(ctest)
    with ctest:
        for line in ctest.stdout:
            if line.strip():
                last = line.decode(errors="replace").strip()
            with SHOWN:
                sys.stdout.buffer.write(stage.mark.encode() + line)
                sys.stdout.flush()
    ran[stage.name] = Ran(ctest.returncode, time.monotonic() - started, last)


def counts(tests_dir, stage):
    """(passed, failed) of the stage's last run, or None if it left no results that can be read."""
    results = summary_files.results(tests_dir, stage.name)
    try:
        cases = list(tree.parse(results).getroot().iter("testcase"))
    except (OSError, tree.ParseError):
        return None
    statuses = [case.get("status") for case in cases]
    return statuses.count("run"), len(statuses) - statuses.count("run")


def not_run(found, ran):
    """Why a stage did not run as asked, or '': found is its (passed, failed), ran how its command ended."""
    if ran is None or ran.code is None:
        return f"it never started ({ran.last if ran else 'its runner ended first'})"
    said = f"; its last line: {ran.last}" if ran.last else "; it printed nothing"
    if found is None:
        return f"it ended with exit code {ran.code} and left no results{said}"
    if not sum(found):
        return f"it ran no test (exit code {ran.code}){said}"
    if ran.code != 0 and not found[1]:
        return f"it ended with exit code {ran.code} although none of its {found[0]} tests failed{said}"
    return ""


def outcome(tests_dir, stage, ran):
    """The stage's (passed, failed), or None, and the line that says it did not run as asked, or ''."""
    found = counts(tests_dir, stage)
    problem = not_run(found, ran.get(stage.name))
    return found, f"make test: {stage.title} did not run as asked: {problem}" if problem else ""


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


def last_lines(tests_dir, stages, ran):
    """What make test ends with, and whether it failed."""
    testbed_work = tests_dir / summary_files.TESTBED_WORK
    lines = []
    choice = summary_files.choice(testbed_work)
    if choice.exists():
        record = json.loads(choice.read_text())
        skipped = "; ".join(line.splitlines()[0] for line in record["skipped"])
        lines.append(f"testbed: {record['testbed']}" + (f" (passed over: {skipped})" if skipped else ""))
    lines += [path.read_text().rstrip() for path in summary_files.all_ran(testbed_work)]
    if TESTBED in stages:
        lines += image_lines()
    passed = failed = 0
    done = []
    for stage in stages:
        found, problem = outcome(tests_dir, stage, ran)
        if problem:
            lines.append(problem)
            failed += 1
        if found and sum(found):
            passed, failed = passed + found[0], failed + found[1]
            done.append(f"{sum(found)} {stage.said} in {minutes(ran[stage.name].seconds)}")
    lines.append(f"make test: {', '.join(done) or 'no test ran'}")
    lines.append(f"{passed} passed, {failed} failed")
    return lines, bool(failed or not passed)


def run_stages(tests_dir, stages, env=None, label="make test"):
    """Runs the stages side by side; {stage name: Ran}. A stop signal stops them and ends this
    process in one line that starts with `label` (the guard stops whatever they left)."""
    ran, running = {}, []
    beside = [threading.Thread(target=run, args=(stage, tests_dir, ran, running, env), daemon=True)
              for stage in stages]
    before = {signum: signal.getsignal(signum) for signum in progress.STOP_SIGNALS}
    progress.stop_on_signals()
    try:
        for thread in beside:
            thread.start()
        for thread in beside:
            thread.join()  # a signal interrupts it
    except progress.Interrupted as stopped:
        for ctest in running:
            if ctest.poll() is None:
                ctest.send_signal(signal.SIGTERM)
        with SHOWN:
            sys.exit(f"{label}: stopped by {signal.Signals(stopped.signum).name}; no total was counted")
    finally:
        for signum, handler in before.items():
            signal.signal(signum, handler)
    return ran


def main():
    # An option mistyped would otherwise run the whole suite.
    if len(sys.argv) < 2 or sys.argv[2:] not in ([], ["--32-only"]):
        sys.exit("usage: python3 -m scripts.run_tests TESTS_DIR [--32-only]")
    tests_dir = pathlib.Path(sys.argv[1])
    stages = [TESTBED] if sys.argv[2:] == ["--32-only"] else STAGES
    testbed_work = tests_dir / summary_files.TESTBED_WORK
    for path in [summary_files.choice(testbed_work), *summary_files.all_ran(testbed_work),
                 *(summary_files.results(tests_dir, stage.name) for stage in STAGES)]:
        path.unlink(missing_ok=True)
    print(f"== {' and, beside them, '.join(stage.heading() for stage in stages)}", flush=True)
    ran = run_stages(tests_dir, stages)
    lines, failed = last_lines(tests_dir, stages, ran)
    print("\n".join(lines))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
