#!/usr/bin/python3
"""make test's last lines: the testbed taken, which 32-bit files ran there
(path, SHA-256, Wine) and how they did, and the totals of both stages.

    scripts/test_summary.py TESTS_DIR
"""
import json
import pathlib
import sys
import xml.etree.ElementTree as tree

STAGES = {"host": "on this machine", "testbed": "on the 32-bit testbed"}


def main():
    tests_dir = pathlib.Path(sys.argv[1])
    counts = {}
    for stage in STAGES:
        results = tests_dir / f"{stage}-results.xml"
        if results.exists():
            statuses = [case.get("status") for case in tree.parse(results).getroot().iter("testcase")]
            counts[stage] = (statuses.count("run"), len(statuses) - statuses.count("run"))
    choice = tests_dir / "testbed" / "testbed.json"
    if choice.exists():
        record = json.loads(choice.read_text())
        skipped = "; ".join(line.splitlines()[0] for line in record["skipped"])
        print(f"testbed: {record['testbed']}" + (f" (passed over: {skipped})" if skipped else ""))
    for ran in sorted(tests_dir.glob("testbed/*/ran.txt")):
        print(ran.read_text().rstrip())
    passed = sum(p for p, _ in counts.values())
    failed = sum(f for _, f in counts.values())
    print("make test: " + ", ".join(f"{p + f} {STAGES[stage]}" for stage, (p, f) in counts.items()))
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or not counts else 0)


if __name__ == "__main__":
    main()
