"""The files that a test run leaves for make test's last lines
(scripts/run_tests.py): each stage's results, the testbed taken, and which
32-bit file ran where and how it did."""
import pathlib

# The 32-bit stage's work folder, in the test suite's build folder.
TESTBED_WORK = "testbed"
CHOICE = "testbed.json"
RAN = "ran.txt"


def results(tests_dir, stage):
    """CTest's JUnit results of one stage of the run (host, testbed)."""
    return pathlib.Path(tests_dir) / f"{stage}-results.xml"


def choice(testbed_work):
    """The testbed chosen, and why the faster ones were passed over (JSON)."""
    return pathlib.Path(testbed_work) / CHOICE


def ran(run_work):
    """Which file one run of the 32-bit stage ran, where, and how it did."""
    return pathlib.Path(run_work) / RAN


def all_ran(testbed_work):
    """The ran files of every run in the 32-bit stage's work folder."""
    return sorted(pathlib.Path(testbed_work).glob(f"*/{RAN}"))
