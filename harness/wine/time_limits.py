"""Every time limit of the harness, and how they nest.

Limits are in seconds on this machine; a Budget's scale (EXPIRED_TIME_SCALE)
stretches them where Wine runs slower, as in the test VM, which emulates
every instruction. They nest: the driver's stages fit in the limit of their
start; a start, and every other step of a session, in what is left of the
session's budget; and the budget ends CLEANUP_RESERVE before the test's own
limit (EXPIRED_TEST_TIMEOUT, which is CTest's), so that closing the session
still fits in that."""
import os
import time

from .reporting import HarnessError

DRIVER_STAGE = 20  # one of the driver's stages: finding the boxes, each box going away, the exit
DRIVER_WINE = 15  # beyond its stages: Wine starting and ending the driver
WINE_COMMAND = 60  # one wine command of a session (reg, cmd, --version)
PREFIX_CREATION = 180  # wineboot making a prefix, or its server ending afterwards
SERVER = 30  # Wine's server starting for a session, or told to end, or waited for
DISPLAY_START = 15
DISPLAY_STOP = 10
HAND_OFF = 15  # the browser hand-off after a start
HAND_OFF_QUIET = 0.5  # nothing running for this long ends a hand-off
PROCESS_END = 10  # processes killed together having ended
# Closing a session: its server told to end, then waited for; the display
# stopped (and killed if it will not stop); strays killed; and time to spare
# for the test process's own start and end.
CLEANUP_RESERVE = 2 * SERVER + DISPLAY_STOP + PROCESS_END + 10


class Budget:
    """The time a session may take, kept back from the test's limit, or no
    limit at all; and the scale of every limit in it."""

    def __init__(self, seconds=None, scale=None):
        self.scale = float(os.environ.get("EXPIRED_TIME_SCALE", "1")) if scale is None else scale
        self.deadline = None if seconds is None else time.monotonic() + seconds - self.seconds(CLEANUP_RESERVE)

    @classmethod
    def of_test(cls):
        """The budget of a test whose limit is EXPIRED_TEST_TIMEOUT, counted from now."""
        return cls(float(os.environ["EXPIRED_TEST_TIMEOUT"]))

    def seconds(self, limit):
        """A limit stretched by the scale, not cut to the budget: for closing, which the reserve covers."""
        return limit * self.scale

    def limit(self, seconds):
        """A step's limit, stretched, and cut to what is left of the budget."""
        limit = self.seconds(seconds)
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise HarnessError("the test's time budget has run out")
            limit = min(limit, left)
        return limit

    def start_limits(self, copies):
        """(a start's limit, the limit of each of the driver's stages in it) for
        a start of `copies` copies: the stages (finding the boxes, each box
        going away, the exit) and Wine starting and ending the driver fit in
        the start, and the start in the budget."""
        stages = copies + 2
        limit = self.limit(DRIVER_STAGE * stages + DRIVER_WINE)
        stage = (limit - self.seconds(DRIVER_WINE)) / stages
        if stage <= 0:
            raise HarnessError(f"the test's time budget has too little left ({limit:.0f} s) for a start")
        return limit, stage
