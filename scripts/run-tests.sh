#!/bin/sh
# make test: the tests on this machine, then the VM stage (the CTest tests
# labelled vm, shown as they go), then the totals of both.
#
#   scripts/run-tests.sh [--vm-only]
#
# One test run per build folder at a time: a second one stops at once.
set -u
cd "$(dirname "$0")/.."
. scripts/build-dir.sh
tests_dir=$build_dir/tests
exec 9> "$tests_dir/.test-run.lock"
if ! flock -n 9; then
    echo "make test: another test run is using $build_dir; wait for it to end, or use another BUILD_DIR" >&2
    exit 2
fi
# The VM tests run from their own folder: a relative VM_CACHE means relative to here.
if [ -n "${VM_CACHE:-}" ]; then
    EXPIRED_VM_CACHE=$(realpath -m -- "$VM_CACHE")
    export EXPIRED_VM_CACHE
fi
rm -f -- "$tests_dir/host-results.xml" "$tests_dir/vm-results.xml" "$tests_dir"/vm/*/ran.txt

if [ "${1:-}" != --vm-only ]; then
    echo "== Tests on this machine"
    ctest --test-dir "$tests_dir" --output-on-failure --label-exclude vm --output-junit host-results.xml
fi
echo "== The VM stage: the shipped 32-bit program under 32-bit Wine in a VM"
ctest --test-dir "$tests_dir" --output-on-failure --label-regex vm --verbose --parallel 2 \
    --output-junit vm-results.xml

exec /usr/bin/python3 - "$tests_dir" <<'PYTHON'
import pathlib, sys, xml.etree.ElementTree as tree
tests_dir = pathlib.Path(sys.argv[1])
counts = {}
for part in ("host", "vm"):
    results = tests_dir / f"{part}-results.xml"
    if results.exists():
        cases = tree.parse(results).getroot().iter("testcase")
        statuses = [case.get("status") for case in cases]
        counts[part] = (statuses.count("run"), len(statuses) - statuses.count("run"))
for ran in sorted(tests_dir.glob("vm/*/ran.txt")):
    print(ran.read_text().rstrip())
passed = sum(p for p, _ in counts.values())
failed = sum(f for _, f in counts.values())
where = {"host": "on this machine", "vm": "in the VM"}
print("make test: " + ", ".join(f"{p + f} {where[part]}" for part, (p, f) in counts.items()))
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed or not counts else 0)
PYTHON
