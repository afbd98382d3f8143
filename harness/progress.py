"""Progress lines and stopping, shared by the testbeds' tools."""
import signal
import time


class Interrupted(BaseException):
    """A signal asked this process to stop; what it started is stopped on the way out."""


def stop_on_signals():
    def interrupt(signum, _frame):
        raise Interrupted(f"stopped by signal {signum}")
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(signum, interrupt)


class Clock:
    """Prints progress lines that start with a label and the time since the start."""

    def __init__(self, label, log=lambda line: print(line, flush=True)):
        self.label = label
        self.log_line = log
        self.started = time.monotonic()

    def elapsed(self):
        seconds = int(time.monotonic() - self.started)
        return f"{seconds // 60}:{seconds % 60:02d}"

    def log(self, message):
        self.log_line(f"{self.label} [{self.elapsed()}] {message}")
