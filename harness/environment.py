"""Every EXPIRED_* environment variable that passes between make, CTest, the
tools, the harness and a testbed's job: its name, what it means, and who sets
it. Python reads them through here, but for the address recorder, which
Wine's launcher runs as a plain script that cannot import the harness; CMake
files and shell scripts spell the same names (tests/build/test_variables.py
checks that each one they set or read is declared here).

The settings a user gives make (DOWNLOAD_HOST, TESTBED, ...) are not these:
docs/settings.md lists them, and tools/settings.py checks them."""
import collections
import math
import os

from .wine.reporting import HarnessError


class Unusable(HarnessError):
    """A variable that is not set, or whose value cannot be used; the message names it."""


class Variable(collections.namedtuple("Variable", "name meaning set_by")):
    __slots__ = ()

    def get(self, default=None):
        return os.environ.get(self.name, default)

    def required(self):
        """Its value; Unusable, saying what it is and who sets it, if it is not set."""
        try:
            return os.environ[self.name]
        except KeyError:
            raise Unusable(f"{self.name} is not set: {self.meaning} ({self.set_by} sets it)") from None

    def number(self, default=None):
        """Its value as a finite number above 0 (`default` if it is not set, or
        required if there is none); Unusable if it is anything else."""
        value = self.required() if default is None else self.get(str(default))
        try:
            number = float(value) if len(value) <= 32 else math.nan
        except ValueError:
            number = math.nan
        if not (math.isfinite(number) and number > 0):
            shown = value if len(value) <= 32 else f"{value[:32]}..."
            raise Unusable(f"{self.name}={shown!r} is not a number above 0: {self.meaning} ({self.set_by} sets it)")
        return number


CTEST = "tests/CMakeLists.txt (CTest's environment of each test)"
JOB = "a testbed job's settings (harness/testbeds/on_testbed.py)"

SOURCE_DIR = Variable("EXPIRED_SOURCE_DIR", "the project folder", CTEST)
SCRATCH_DIR = Variable("EXPIRED_SCRATCH_DIR", "a folder for tests' throwaway builds", CTEST)
DOWNLOAD_HOST = Variable("EXPIRED_DOWNLOAD_HOST", "the host the programs under test were built for",
                         f"{CTEST}; scripts/run.sh and run-tests.sh for the testbed tools; {JOB}")
PLACEHOLDER_HOST = Variable("EXPIRED_PLACEHOLDER_HOST", "the host a build gets when none is given",
                            f"{CTEST}, from CMakeLists.txt")
PROGRAM32 = Variable("EXPIRED_PROGRAM32", "the shipped 32-bit program", CTEST)
PROGRAM64 = Variable("EXPIRED_PROGRAM64", "its x86_64 twin, which this machine's Wine runs", CTEST)
HELPERS32 = Variable("EXPIRED_HELPERS32", "the folder of the 32-bit box driver and slow browser", CTEST)
HELPERS64 = Variable("EXPIRED_HELPERS64", "the folder of the x86_64 box driver and slow browser", CTEST)
FAULTY_NOTICE = Variable("EXPIRED_FAULTY_NOTICE", "the program with planted faults that the harness tests use",
                         CTEST)
TEST_TIMEOUT = Variable("EXPIRED_TEST_TIMEOUT", "the test's own limit in seconds, so that it can stop short of it",
                        f"{CTEST}; the end-to-end stage's runner for each step (tests/e2e/stage.py)")
TESTBED_WORK = Variable("EXPIRED_TESTBED_WORK", "the 32-bit stage's work folder, where the choice is recorded",
                        CTEST)

# The end-to-end harness: set by CTest on this machine, and by a job's settings on a testbed.
E2E_DIR = Variable("EXPIRED_E2E_DIR", "the end-to-end run's work folder", f"{CTEST}; {JOB}")
E2E_DISPLAY = Variable("EXPIRED_E2E_DISPLAY", "the display of the Wine session that stands for the whole stage, "
                       "which its classes share", "the end-to-end stage's runner (tests/e2e/stage.py)")
E2E_DESKTOP = Variable("EXPIRED_E2E_DESKTOP", "the PID of the process that holds Wine's desktop up for that "
                       "session, none of the classes' starts", "the end-to-end stage's runner (tests/e2e/stage.py)")
E2E_PROGRAM = Variable("EXPIRED_E2E_PROGRAM", "the program the end-to-end run tests", f"{CTEST}; {JOB}")
BOX_DRIVER = Variable("EXPIRED_BOX_DRIVER", "the box driver built for the Wine that runs the program",
                      f"{CTEST}; {JOB}")
SLOW_BROWSER = Variable("EXPIRED_SLOW_BROWSER", "the Windows handler of web addresses that stays busy",
                        f"{CTEST}; {JOB}")
TIME_SCALE = Variable("EXPIRED_TIME_SCALE", "how many times slower than natively Wine runs: every limit of the "
                      "harness is stretched by it (harness/limits.py)", JOB)
JOB_BUDGET = Variable("EXPIRED_JOB_BUDGET", "the seconds a testbed's job has", "the job's job.sh, from its testbed")
WINE = Variable("EXPIRED_WINE", "the wine program the harness runs", f"{JOB} (harness/wine/wine_prefix.py)")
WINESERVER = Variable("EXPIRED_WINESERVER", "the wineserver that goes with it", JOB)
WINEARCH = Variable("EXPIRED_WINEARCH", "the architecture of the harness's prefixes (win32, win64)", JOB)
PREFIX_TEMPLATE = Variable("EXPIRED_PREFIX_TEMPLATE", "a ready prefix that sessions copy, or empty for none", JOB)
PREFIX_TAKEN = Variable("EXPIRED_PREFIX_TAKEN", "yes: the ready prefix is this run's own, and sessions take it "
                        "(move it) instead of copying it", JOB)

# Between a Wine session and what it starts.
RUN_TOKEN = Variable("EXPIRED_E2E_RUN", "the token that marks every process of one test run",
                     "a Wine session, for what it starts (harness/wine/run_ownership.py)")
BROWSER_RECORD = Variable("EXPIRED_BROWSER_RECORD", "the file the address recorder writes addresses to",
                          "a Wine session (harness/wine/wine_session.py)")
BROWSER_FAILS = Variable("EXPIRED_BROWSER_FAILS", "yes: the address recorder fails, as a browser that cannot start",
                         "a Wine session, for a start that asks for it")

# The front door.
MAKEFILE = Variable("EXPIRED_MAKEFILE", "the Makefile's own path, so that every step runs in its folder",
                    "Makefile")
MAKE_PID = Variable("EXPIRED_MAKE_PID", "the PID of the make that runs a step, which scripts/guard.py watches",
                    "Makefile (the recipe's shell's parent)")

VARIABLES = [value for value in list(globals().values()) if isinstance(value, Variable)]
