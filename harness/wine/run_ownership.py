"""Which processes belong to this test run, and the run's hold on its work folder.

Every process that a Wine session starts carries a token of its test run in
its environment (RUN_TOKEN). The harness signals a process only when it is a
child that it started itself and has not yet reaped (so its PID cannot have
been reused), or when the process is shown, through a pidfd, to carry the
token; Wine's own processes of a session's prefix end when `wineserver -k`
tells them to."""
import contextlib
import fcntl
import os
import pathlib
import select
import signal
import time
import uuid

from .. import environment
from ..processes import command_line, environ, pids, start_time
from .reporting import HarnessError

RUN_TOKEN = environment.RUN_TOKEN.name


def new_token():
    return uuid.uuid4().hex


def carries(pid, token):
    """Whether the process carries the run's token in its environment."""
    return f"{RUN_TOKEN}={token}".encode() in environ(pid)


def processes_with_token(token):
    """{pid: command line} of the live processes that carry the run's token."""
    return {pid: " ".join(command_line(pid)) for pid in pids()
            if pid != os.getpid() and carries(pid, token)}


def kill_if_ours(pid, token, deadline):
    """Kills the process only if it still carries the token, then waits until it
    has ended or the deadline (of time.monotonic()) has passed. The check is
    made on a pidfd, which cannot come to name another process if the PID is
    reused. A killed process still shows its command line and token until the
    kernel has torn it down, which can take a while on a busy machine: without
    the wait, the next look would find it still there."""
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        if not carries(pid, token):
            return False
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        select.select([pidfd], [], [], max(0, deadline - time.monotonic()))  # readable once it has ended
        return True
    except OSError:
        return False
    finally:
        os.close(pidfd)


def kill_those_of(processes, token, limit):
    """Kills those of {pid: command line} that carry the token, waiting up to
    `limit` seconds in all for them to end; returns them as "PID command line"."""
    deadline = time.monotonic() + limit
    return [f"{pid} {cmd[:120]}" for pid, cmd in processes.items() if kill_if_ours(pid, token, deadline)]


class RunClaim:
    """One test run's hold on a work folder: a token that marks its processes,
    written down by the run's first step for the later ones. A run started while
    another one holds the folder stops at once and says so.

    The claim names the run's process (CTest) by PID and start time, so it
    lapses by itself when that process ends and is never given back: a step
    that CTest repeats (--repeat) still finds it, and the next run takes over."""

    def __init__(self, work_dir):
        self.work_dir = pathlib.Path(work_dir)
        self.file = self.work_dir / "run-owner"

    @staticmethod
    def _run_id():
        """The process that runs the whole test run: CTest, or whoever started us."""
        parent = os.getppid()
        return parent, start_time(parent) or "?"

    def _read(self):
        try:
            pid, started, token = self.file.read_text().split()
            return int(pid), started, token
        except (OSError, ValueError):
            return None

    def take(self):
        """Claims the folder for this run (the run's first step); returns the token."""
        self.work_dir.mkdir(parents=True, exist_ok=True)
        with self._locked():
            held = self._read()
            me = self._run_id()
            if held and (held[0], held[1]) != me and start_time(held[0]) == held[1]:
                raise HarnessError(f"another test run (process {held[0]}) is using {self.work_dir}; "
                                   "wait for it to finish, or use another build folder")
            token = new_token()
            self.file.write_text(f"{me[0]} {me[1]} {token}\n")
            return token

    def token(self, of_this_process=False):
        """The token of the run this process belongs to (or, of_this_process,
        that this process runs: the steps it starts are the run's)."""
        held = self._read()
        run_id = (os.getpid(), start_time(os.getpid())) if of_this_process else self._run_id()
        if not held or (held[0], held[1]) != run_id:
            raise HarnessError(f"this test run has no claim on {self.work_dir}: its first step "
                               "(e2e.prepare_prefix) did not run, or another run took the folder")
        return held[2]

    @contextlib.contextmanager
    def _locked(self):
        with open(self.work_dir / "run-owner.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            yield
