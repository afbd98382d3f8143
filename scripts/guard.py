#!/usr/bin/python3
"""Runs one front-door step so that stopping make stops all of it.

    python3 -m scripts.guard COMMAND [ARG...]     (from the project folder, as the Makefile runs it)

When make is sent SIGTERM (what `timeout` and CI cancellation send) it passes
the signal to the recipe it runs and to nothing deeper. Sent SIGHUP or SIGINT
alone, it passes on nothing and waits for the recipe to end by itself (a
terminal sends those to the whole process group, but `kill` does not). The
Makefile execs this wrapper as the recipe, so it hears of all of them: the
signal itself; make's end, through the kernel's parent-death signal; or make
starting to handle a fatal signal, which it does by setting that signal back
to its default, as the kernel shows in /proc/PID/status. It then stops every
process that the step started, however deep: as a child subreaper it inherits
the orphans of its tree, so a process that detaches from its parent is still
found. Each gets SIGTERM and GRACE seconds to clean up, then SIGKILL.

Only processes descended from this wrapper are ever signalled. A step that
ends by itself is left alone, and so is anything it deliberately left
running (a browser that `make run` opened for you).
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

from harness.processes import descendants, die_with_parent, handled_signals

GRACE = 10
POLL = 0.2
WATCHED = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
PR_SET_CHILD_SUBREAPER = 36

class Stop(BaseException):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def on_signal(signum, _frame):
    # Later signals are ignored: the stop is under way.
    for other in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(other, signal.SIG_IGN)
    raise Stop(signum)


def ours():
    """PIDs of the live processes below this one, by their parent links."""
    return descendants(os.getpid())


def signal_tree(signum):
    """Signals every descendant; a PID is signalled through a pidfd taken while it
    is still known to be ours, so a reused PID is never hit. Returns how many."""
    count = 0
    for pid in ours():
        try:
            pidfd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            if pid in ours():
                signal.pidfd_send_signal(pidfd, signum)
                count += 1
        except OSError:
            pass
        finally:
            os.close(pidfd)
    return count


def reap():
    """Collects every ended child, the step's own and adopted orphans alike."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_everything(signum):
    name = signal.Signals(signum).name
    first = signal_tree(signal.SIGTERM)
    deadline = time.monotonic() + GRACE
    while ours() and time.monotonic() < deadline:
        reap()
        time.sleep(0.1)
    killed = 0
    for _ in range(50):
        reap()
        if not ours():
            break
        killed += signal_tree(signal.SIGKILL)
        time.sleep(0.1)
    reap()
    print(f"make: stopped by {name}: {first} process(es) of this step told to stop"
          + (f", {killed} killed after {GRACE} s" if killed else ""), file=sys.stderr, flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: python3 -m scripts.guard COMMAND [ARG...]")
    libc = ctypes.CDLL(None, use_errno=True)
    parent = os.getppid()
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, on_signal)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
    die_with_parent(signal.SIGTERM)
    watched = handled_signals(parent) & set(WATCHED)
    try:
        if os.getppid() != parent:  # make ended before the parent-death signal was set
            on_signal(signal.SIGTERM, None)
        try:
            step = subprocess.Popen(sys.argv[1:])
        except OSError as error:
            sys.exit(f"make: cannot run {sys.argv[1]}: {error.strerror}")
        while True:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == step.pid:
                code = os.waitstatus_to_exitcode(status)
                sys.exit(code if code >= 0 else 128 - code)
            if pid:
                continue  # an adopted orphan ended
            lost = watched - handled_signals(parent)
            if lost and os.getppid() == parent:
                on_signal(min(lost), None)
            time.sleep(POLL)
    except Stop as stop:
        stop_everything(stop.signum)
        sys.exit(128 + stop.signum)


if __name__ == "__main__":
    main()
