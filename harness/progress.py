"""Progress lines, and stopping on a signal: shared by the front door's steps and the tools."""
import signal
import time

# What stops a run: Ctrl-C and Ctrl-\ at the terminal, a terminal closed, and
# what `timeout` and CI send.
STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


# The stop signal that came, once one has.
_stopped = []


class Interrupted(BaseException):
    """A signal asked this process to stop; what it started is stopped on the way out."""

    def __init__(self, signum):
        super().__init__(f"stopped by {signal.Signals(signum).name}")
        self.signum = signum


def interrupt(signum, _frame=None):
    """Stops this process with Interrupted; the signals that follow are ignored,
    so that the cleaning up on the way out is not cut short."""
    note(signum)
    raise Interrupted(signum)


def note(signum, _frame=None):
    """Notes a stop signal, for check(); the signals that follow are ignored."""
    for other in STOP_SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    _stopped.append(signum)


def check():
    """Raises Interrupted if a stop signal has come (stop_on_signals(at_once=False))."""
    if _stopped:
        raise Interrupted(_stopped[0])


def stop_on_signals(at_once=True):
    """Each stop signal raises Interrupted, once; one that was ignored when this
    process started (nohup, say) stays ignored. Not at_once, a signal is only
    noted, and the process stops at its next check(): an exception raised from
    a signal handler where Python cannot pass it on (a finalizer running just
    then) is lost, with a traceback that only warns; a loop of steps that end
    soon by themselves (all of a soak's Wine processes get the terminal's
    Ctrl-C too) stops cleanly between two of them."""
    for signum in STOP_SIGNALS:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, interrupt if at_once else note)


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
