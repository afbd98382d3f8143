"""Every time limit of the proof side, what each step usually takes, and how
the limits nest: written here once, and read from here.

A limit is a net against a hang, never a stopwatch. Each is set far above
what its step usually takes on a quiet machine, so that a machine LOAD_MARGIN
times slower than a quiet one still passes well inside it; a hang is still
caught, by the step's own limit, and a long step that shows no news says so
every QUIET_REPORT seconds meanwhile. When a limit ends a step, the message
says which limit it was, how long, and how long the step usually takes.

Where Wine runs slower than natively (a testbed's time scale,
EXPIRED_TIME_SCALE), every limit of the Wine harness is stretched by the
scale. What a budget keeps back for a step still to come (closing a session,
the stage's last step) is what that step usually takes, stretched by the
scale and LOAD_MARGIN: not its limit, which on a slow testbed would eat the
budget of the work before it.
"""
import collections
import time

from . import environment
from .wine.reporting import HarnessError

# How many times slower than a quiet one a busy machine may be, and still pass.
LOAD_MARGIN = 3


class Limit(collections.namedtuple("Limit", "what seconds usual")):
    """A step's limit in seconds and what it usually takes, both on a quiet
    machine natively (a time scale stretches both)."""
    __slots__ = ()

    def reserve(self, scale=1):
        """What a budget keeps back for this step: its usual time, with room for a busy machine."""
        return self.usual * scale * LOAD_MARGIN

    def within(self, limit, scale=1):
        """'within N s (its limit; ...)': the limit of `limit` seconds, and the step's usual time."""
        return f"within {limit:.0f} s (its limit; it usually takes about {self.usual * scale:.0f} s here)"

    def overrun(self, limit, scale=1):
        """The message for this step ending by its limit of `limit` seconds."""
        return f"{self.what} did not end {self.within(limit, scale)}"


def time_scale():
    """How many times slower than natively Wine runs here (EXPIRED_TIME_SCALE, else 1)."""
    return environment.TIME_SCALE.number(1)


# The Wine harness: each stretched by the time scale.
DRIVER_STAGE = Limit("a stage of the box driver (finding the boxes, a box going away, the exit)", 20, 1)
DRIVER_WINE = Limit("Wine starting and ending the box driver", 15, 1)
WINE_COMMAND = Limit("a wine command (reg, cmd, --version)", 60, 1)
PREFIX_CREATION = Limit("wineboot making a Wine prefix", 180, 15)
SERVER = Limit("Wine's server starting, or ending", 30, 1)
DISPLAY_START = Limit("the virtual display starting", 15, 1)
DISPLAY_STOP = Limit("the virtual display stopping", 10, 1)
HAND_OFF = Limit("the browser hand-off after a start", 15, 1)
DESKTOP = Limit("Wine's desktop coming up, with its display driver", 120, 2)
# Nothing running in this many reads of the processes in a row ends a hand-off:
# one read may miss a process that ends while it is read, whose child it never
# listed; the next one lists the child.
HAND_OFF_QUIET_READS = 3
PROCESS_END = Limit("processes killed together ending", 10, 1)
# Closing a session: its server told to end and waited for, the display
# stopped, strays killed; each step within its own limit above.
CLOSING = Limit("closing a Wine session", 2 * SERVER.seconds + DISPLAY_STOP.seconds + PROCESS_END.seconds,
                2 * SERVER.usual + DISPLAY_STOP.usual + PROCESS_END.usual)

# The end-to-end stage's steps (tests/e2e/stage.py), each a CTest test on
# this machine: the run's prefix, each class, and the last check for strays.
STAGE_FIRST = Limit("making the run's Wine prefix", 600, 20)
STAGE_CLASS = Limit("a class of the end-to-end tests", 900, 10)
STAGE_LAST = Limit("the check that nothing was left running", 120, 1)

# The 32-bit stage on a testbed. Testbed limits are not stretched: a
# testbed's own usual times are given where they differ (VM_BOOT).
TESTBED_RUN = Limit("one run of the end-to-end stage on a testbed (CTest's limit)", 3000, 240)
MMDEBSTRAP = Limit("mmdebstrap making the image's file system", 1800, 240)
SET_UP_SPARE = Limit("the quick checks, the proofs and the kernel's copy", 600, 30)
TOOL = Limit("a short command (qemu-img, mke2fs of the job disk, debugfs, modprobe, apt-config)", 60, 1)
MKE2FS = Limit("mke2fs making the VM's disk from the file system", 300, 30)
IMAGE_READ = Limit("reading a part of the image as its owner, for its manifest", 600, 10)
VM_BOOT = Limit("the VM's boot", 300, 3)  # usual: natively; a testbed scales it by its time scale
VM_POWER_OFF = Limit("the VM's power-off", 30, 1)
FIRST_BOOT = Limit("the VM's first boot, which makes the ready Wine prefix", 900, 100)
CONTAINER_START = Limit("bubblewrap making the container", 30, 1)
CONTAINER_STOP = Limit("the container ending", 10, 1)
CONTAINER_PREPARE = Limit("making the container's ready Wine prefix", 600, 30)
CONTAINER_PROOF = Limit("a 32-bit Windows program in the container", 120, 5)
KVM_PROOF = Limit("a proof boot under KVM", 30, 2)
# What a job keeps back from its testbed's limit for its own start and end.
JOB_SPARE = 10
# How often a long step that shows no news says that it is still going.
QUIET_REPORT = 30
SHELL = Limit("a shell on a testbed", 8 * 3600, 600)
DISPLAY_OPEN = Limit("opening the display that DISPLAY names (make run)", 10, 1)
RUN32 = Limit("make run32 on a testbed", 1800, 60)
BENCH32 = Limit("make bench's starts on a testbed", 3600, 300)

# make dist's build record and make verify.
RELEASE_TOOL = Limit("a git, tar, dpkg-query or osslsigncode command of make dist or make verify", 60, 1)
REBUILD = Limit("make verify's rebuild of the recorded commit", 900, 15)
DIFFOSCOPE = Limit("diffoscope's report on a rebuild that differs", 120, 5)

# The front door. A second make that finds a build folder, dist/ or the
# testbeds' cache in use waits for the first this long (scripts/build-dir.sh,
# scripts/dist.py, harness/testbeds/cache.py); an image build waits for another.
LOCK_WAIT = Limit("another make writing to the same folder", 600, 5)
IMAGE_BUILD_WAIT = Limit("another build of the testbeds' image", 3600, 240)
# Stopping a step (scripts/guard.py) or a build of the image: SIGTERM, then SIGKILL after this.
STOP_GRACE = Limit("a stopped step's processes ending", 10, 1)
IMAGE_STOP_GRACE = Limit("a stopped image build's processes ending", 20, 2)
# How long the guard waits for a keeper that was told to stop the step to end, before it kills it.
KEEPER_END = Limit("the guard's keeper stopping its step", 6 * STOP_GRACE.seconds, STOP_GRACE.seconds)

# The test suite's own. CTest's limit of a test (tests/CMakeLists.txt, through
# tests/e2e/ctest_plan.py, which also hands it the end-to-end stage's and the
# 32-bit stage's limits above), a longer one for the tests that run the front
# door many times or whole sessions of Wine, and the launchers' test on a testbed.
TEST = Limit("a test of the suite", 300, 10)
LONG_TEST = Limit("a test that runs the front door or Wine many times", 900, 60)
LAUNCHERS_TEST = Limit("the testbeds' launchers' test", 1200, 220)
# A make that a test runs (harness/front_door.py), and a job that the launchers' test runs on the testbed.
MAKE_IN_TEST = Limit("a make that a test runs", 600, 3)
LAUNCHERS_RUN = Limit("a run of the launchers' test on a testbed", 1200, 30)


def start(copies):
    """A start of `copies` copies of the program: the driver's stages (finding
    the boxes, each box going away, the exit), and Wine starting and ending it."""
    stages = copies + 2
    return Limit(f"a start of {copies} cop{'y' if copies == 1 else 'ies'}",
                 DRIVER_STAGE.seconds * stages + DRIVER_WINE.seconds, DRIVER_STAGE.usual * stages + DRIVER_WINE.usual)


def nested_run(nested_scale, host_scale):
    """The limit of one run of the stage on a testbed reached inside the
    emulated VM: a run's limit, stretched by how much slower it is there."""
    return TESTBED_RUN.seconds * max(1.0, nested_scale / host_scale)


def set_up(prepare_seconds):
    """The 32-bit stage's set-up: the file system, the slowest preparation, and the rest."""
    return MMDEBSTRAP.seconds + prepare_seconds + SET_UP_SPARE.seconds


class Budget:
    """The time that a Wine session may take, ending what CLOSING keeps back
    before its own limit (the test's, EXPIRED_TEST_TIMEOUT), or no limit at
    all; and the time scale of every limit in it."""

    def __init__(self, seconds=None, scale=None):
        self.scale = time_scale() if scale is None else scale
        self.total = seconds
        self.deadline = None if seconds is None else time.monotonic() + seconds - CLOSING.reserve(self.scale)

    @classmethod
    def of_test(cls):
        """The budget of a test whose limit is EXPIRED_TEST_TIMEOUT, counted from now."""
        return cls(environment.TEST_TIMEOUT.number())

    @classmethod
    def of_job(cls, scale=None):
        """The budget of a testbed's job (EXPIRED_JOB_BUDGET), counted from now, if
        this runs in one; else no overall limit."""
        return cls(environment.JOB_BUDGET.number() if environment.JOB_BUDGET.get() else None, scale)

    def seconds(self, step):
        """A step's limit, stretched by the scale, not cut to the budget: for closing, which CLOSING covers."""
        return self.stretch(step.seconds)

    def stretch(self, seconds):
        """A time on this machine, as long as it takes where Wine runs slower (the scale)."""
        return seconds * self.scale

    def left(self):
        return None if self.deadline is None else self.deadline - time.monotonic()

    def limit(self, step):
        """A step's limit, stretched, and cut to what is left of the budget."""
        limit = self.seconds(step)
        left = self.left()
        if left is not None:
            if left <= 0:
                raise HarnessError(f"the test's time budget ({self.total:.0f} s, less "
                                  f"{CLOSING.reserve(self.scale):.0f} s kept for closing) ran out before "
                                  f"{step.what} (which usually takes about {step.usual * self.scale:.0f} s here)")
            limit = min(limit, left)
        return limit

    def overrun(self, step, limit):
        return step.overrun(limit, self.scale)

    def start_limits(self, copies):
        """(a start's limit, the limit of each of the driver's stages in it) for
        a start of `copies` copies: the stages (finding the boxes, each box
        going away, the exit) and Wine starting and ending the driver fit in
        the start, and the start in the budget; cut to the budget, both keep
        their shares."""
        step = start(copies)
        limit = self.limit(step)
        return limit, limit * DRIVER_STAGE.seconds / step.seconds
