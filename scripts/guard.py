#!/usr/bin/python3
"""Runs one front-door step so that stopping make, or killing outright any
process of the step, stops all of it.

    python3 -m scripts.guard COMMAND [ARG...]     (from the project folder, as the Makefile runs it)

It runs as two processes, each a child subreaper (the kernel hands it the
orphans of its tree, so a process whose parent ended, or that detached from
it, is still found below it): this guard, which make runs, and its keeper,
which runs the step: a fork of the guard, so that a make does not pay for a
second Python start.

When make is sent SIGTERM (what `timeout` and CI cancellation send) it passes
the signal to the recipe it runs and to nothing deeper. Sent SIGHUP, SIGINT or
SIGQUIT alone, it passes on nothing and waits for the recipe to end by itself (a
terminal sends those to the whole process group, but `kill` does not). The
Makefile execs the guard as the recipe, so it hears of all of them: the
signal itself; make's end, through the kernel's parent-death signal; or make
starting to handle a fatal signal, which it does by setting that signal back
to its default, as the kernel shows in /proc/PID/status. It passes the signal
on to the keeper.

The keeper stops every process below it, however deep (each gets SIGTERM and
GRACE seconds to clean up, then SIGKILL), when it is signalled; when the
guard ends, however it ends (the parent-death signal again); and when the
step ends by a signal or fails, for then nothing that the step left running
was left on purpose (a process in the middle of the tree that is killed
outright, such as scripts/build.sh, hands its orphans to the keeper). The
guard stops what is left below it itself once the keeper has ended: when it
was killed outright, or after it was told to stop the step (a keeper that
has not ended KEEPER_END seconds after it was told to is killed first). When
both are killed outright at once, the step still gets SIGTERM, from the
kernel, as the keeper ends (its parent-death signal, as scripts/build.sh sets
for each step of its own).

The Makefile hands the guard make's PID (EXPIRED_MAKE_PID, the recipe's
shell's parent), so that a make that ended while the guard was starting is
known for certain: the guard then starts nothing. One killer at a time: the
guard stops the step itself only once the keeper has ended (or, if the
keeper does not end, once the guard has killed it).

Only processes descended from the guard are ever signalled. A step that ends
with success is left alone, and so is anything it deliberately left running
(a browser that `make run` opened for you).
"""
import contextlib
import ctypes
import os
import select
import signal
import subprocess
import sys
import time
import traceback

from harness import environment, limits, progress
from harness.processes import descendants, die_with_parent, dies_with_parent, handled_signals, signal_those

GRACE = limits.STOP_GRACE.seconds
POLL = 0.2
KEEPER_END = limits.KEEPER_END.seconds
PR_SET_CHILD_SUBREAPER = 36


def ours():
    """PIDs of the live processes below this one, by their parent links."""
    return descendants(os.getpid())


def signal_tree(signum):
    """Signals every descendant, the tree read twice in all (signal_those). Returns how many."""
    return signal_those(ours(), lambda: set(ours()), signum)


def reap():
    """Collects every ended child, the step's own and adopted orphans alike."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_everything(why):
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
    print(f"make: {why}: {first} process(es) of this step told to stop"
          + (f", {killed} killed after {GRACE} s" if killed else ""), file=sys.stderr, flush=True)


def exit_code(status):
    code = os.waitstatus_to_exitcode(status)
    return code if code >= 0 else 128 - code


def make_pid():
    """make's PID, as the Makefile hands it over; else this process's parent's (a guard run by hand)."""
    given = environment.MAKE_PID.get("")
    return int(given) if given.isdigit() else os.getppid()


def ended(pidfd, timeout):
    """Whether the process of the pidfd has ended within `timeout` seconds."""
    return bool(select.select([pidfd], [], [], timeout)[0])


def guard(command):
    """What make runs: the keeper's parent, which watches make."""
    make = make_pid()
    die_with_parent(signal.SIGTERM)
    watched = handled_signals(make) & set(progress.STOP_SIGNALS)
    keeper = pidfd = None
    try:
        if os.getppid() != make:  # make ended before the parent-death signal was set
            progress.interrupt(signal.SIGTERM)
        keeper = start_keeper(command)
        # Taken before the keeper can have been waited for, so it names the keeper for good.
        pidfd = os.pidfd_open(keeper)
        while True:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == keeper:
                if os.WIFSIGNALED(status):
                    name = signal.Signals(os.WTERMSIG(status)).name
                    stop_everything(f"the keeper of this step was killed by {name}")
                return exit_code(status)
            if pid:
                continue  # an adopted orphan ended
            lost = watched - handled_signals(make)
            if lost and os.getppid() == make:
                progress.interrupt(min(lost))
            ended(pidfd, POLL)  # wakes as soon as the keeper ends
    except progress.Interrupted as stop:
        if pidfd is not None:
            stop_keeper(pidfd, stop.signum)
        if ours():
            stop_everything(f"stopped by {signal.Signals(stop.signum).name}")
        return 128 + stop.signum


def start_keeper(command):
    """Forks the keeper, which runs keep(command) and ends with its exit code
    without ever coming back here; returns its PID. It inherits this
    process's handlers of the stop signals; it ends at once, starting
    nothing, if this process has ended before its parent-death signal is set."""
    set_up = dies_with_parent(signal.SIGTERM)
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid:
        return pid
    code = 1
    try:
        set_up()
        become_subreaper()  # not inherited through fork
        code = keep(command)
    except progress.Interrupted as stop:  # before the step was started
        code = 128 + stop.signum
    except BaseException:
        traceback.print_exc()
        code = 1
    finally:
        with contextlib.suppress(Exception):
            sys.stdout.flush()
            sys.stderr.flush()
        os._exit(code)


def become_subreaper():
    """Has the kernel hand this process the orphans of its tree."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)


def stop_keeper(pidfd, signum):
    """Passes the signal on to the keeper, which stops the step, and waits for
    it to end; kills it if it has not ended within KEEPER_END seconds, so that
    only one of the two ever stops the step at a time."""
    with contextlib.suppress(OSError):  # it has ended
        signal.pidfd_send_signal(pidfd, signum)
    if not ended(pidfd, KEEPER_END):
        with contextlib.suppress(OSError):
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        ended(pidfd, KEEPER_END)
    reap()


def keep(command):
    """Runs the step (with the parent-death signal that the guard set before
    this program ran, and one of the step's own); stops all that is left of it
    unless it ends with success."""
    try:
        try:
            step = subprocess.Popen(command, preexec_fn=dies_with_parent(signal.SIGTERM))
        except OSError as error:
            print(f"make: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
            return 1
        while True:
            pid, status = os.waitpid(-1, 0)
            if pid != step.pid:
                continue  # an adopted orphan ended
            reap()
            if status and ours():
                how = (f"killed by {signal.Signals(os.WTERMSIG(status)).name}" if os.WIFSIGNALED(status)
                       else f"failed (exit code {os.waitstatus_to_exitcode(status)})")
                stop_everything(f"{command[0]} {how}")
            return exit_code(status)
    except progress.Interrupted as stop:
        stop_everything(f"stopped by {signal.Signals(stop.signum).name}")
        return 128 + stop.signum


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit("usage: python3 -m scripts.guard COMMAND [ARG...]")
    try:
        progress.stop_on_signals()
        become_subreaper()
        code = guard(command)
    except progress.Interrupted as stop:  # before anything was started
        code = 128 + stop.signum
    sys.exit(code)


if __name__ == "__main__":
    main()
