"""make test's last lines: the testbed taken, which 32-bit files ran there
(path, SHA-256, Wine) and how they did, and the totals of both stages.

    python3 -m scripts.test_summary TESTS_DIR
    python3 -m scripts.test_summary --clear TESTS_DIR   before a run: forget the last run's testbed lines
"""
import json
import pathlib
import sys
import xml.etree.ElementTree as tree

from harness import summary_files

STAGES = {"host": "on this machine", "testbed": "on the 32-bit testbed"}


def clear(testbed_work):
    for path in [summary_files.choice(testbed_work), *summary_files.all_ran(testbed_work)]:
        path.unlink(missing_ok=True)


def main():
    if sys.argv[1:2] == ["--clear"]:
        clear(pathlib.Path(sys.argv[2]) / summary_files.TESTBED_WORK)
        return
    tests_dir = pathlib.Path(sys.argv[1])
    testbed_work = tests_dir / summary_files.TESTBED_WORK
    counts = {}
    for stage in STAGES:
        results = tests_dir / f"{stage}-results.xml"
        if results.exists():
            statuses = [case.get("status") for case in tree.parse(results).getroot().iter("testcase")]
            counts[stage] = (statuses.count("run"), len(statuses) - statuses.count("run"))
    choice = summary_files.choice(testbed_work)
    if choice.exists():
        record = json.loads(choice.read_text())
        skipped = "; ".join(line.splitlines()[0] for line in record["skipped"])
        print(f"testbed: {record['testbed']}" + (f" (passed over: {skipped})" if skipped else ""))
    for ran in summary_files.all_ran(testbed_work):
        print(ran.read_text().rstrip())
    passed = sum(p for p, _ in counts.values())
    failed = sum(f for _, f in counts.values())
    print("make test: " + ", ".join(f"{p + f} {STAGES[stage]}" for stage, (p, f) in counts.items()))
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or not counts else 0)


if __name__ == "__main__":
    main()
