"""Child processes that end with the process that started them, however it ends."""
import ctypes
import os
import signal

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def dies_with_parent(signum=signal.SIGKILL):
    """A preexec_fn for subprocess: the kernel sends the child `signum` when the thread that
    starts it ends, even by SIGKILL, which leaves no handler of ours a chance. It is set in the
    child before its program runs; a child whose parent is gone by then ends at once."""
    parent = os.getpid()

    def set_up():
        if _libc.prctl(PR_SET_PDEATHSIG, signum) != 0 or os.getppid() != parent:
            os._exit(127)
    return set_up
