"""The one reader of /proc for processes: which there are, their parents,
states, start times, command lines, environments and signal handlers, and
the processes that a process started; and the kernel's parent-death signal
that ties a process to its parent."""
import contextlib
import ctypes
import os
import signal

PR_SET_PDEATHSIG = 1


def die_with_parent(signum=signal.SIGTERM):
    """Has the kernel send this process `signum` when its parent ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signum)


def dies_with_parent(signum=signal.SIGTERM):
    """A preexec_fn for subprocess: the kernel sends the child `signum` when the
    process that starts it ends, however it ends (SIGKILL included, which leaves
    no handler of ours a chance). It is set in the child before its program
    runs; a child whose parent is already gone by then ends at once."""
    parent = os.getpid()

    def set_up():
        die_with_parent(signum)
        if os.getppid() != parent:
            os._exit(127)
    return set_up


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (0: state, 1: parent
    PID, 19: start time), as bytes; None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            # The name, in parentheses, may hold anything: the fields after it are plain.
            return stat.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None


def pids():
    """The PIDs of every process there is (some may end while they are read)."""
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def parents():
    """{pid: parent pid} of every process there is."""
    found = {}
    for pid in pids():
        fields = stat_fields(pid)
        if fields and len(fields) > 1:  # else gone meanwhile
            found[pid] = int(fields[1])
    return found


def descendants(pid):
    """The processes under `pid`, children first."""
    tree = parents()
    found, frontier = [], [pid]
    while frontier:
        children = [child for child, parent in tree.items() if parent in frontier]
        found += children
        frontier = children
    return found


def ancestors(pid):
    """The PIDs of the process's parent, its parent's parent, and so on."""
    found = []
    while pid > 1:
        fields = stat_fields(pid)
        if not fields or len(fields) < 2:
            break
        pid = int(fields[1])
        found.append(pid)
    return found


def start_time(pid):
    """When the process started, in clock ticks since boot, as text: with the
    PID, it names one process for good, even after the PID has been reused.
    None if there is no such process."""
    fields = stat_fields(pid)
    return fields[19].decode() if fields and len(fields) > 19 else None


def command_line(pid):
    """The arguments `pid` runs with ([] once it is gone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            data = cmdline.read()
    except OSError:
        return []
    # Each argument ends with a NUL, unless the process wrote over its arguments.
    return [arg.decode(errors="replace") for arg in data.removesuffix(b"\0").split(b"\0")] if data else []


def environ(pid):
    """The environment that `pid` started with, as NAME=value entries in bytes
    ([] once it is gone, or when this user may not read it)."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return [entry for entry in environ.read().split(b"\0") if entry]
    except OSError:
        return []


def naming(text):
    """The PIDs of the live processes, other than this one, with `text` (a
    string or a path) in an argument of their command line."""
    text = str(text)
    return [pid for pid in pids()
            if pid != os.getpid() and any(text in arg for arg in command_line(pid)) and alive(pid)]


def handled_signals(pid):
    """The signals that `pid` has handlers for (SigCgt in its status); none once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    mask = int(line.split()[1], 16)
                    return {signum for signum in signal.Signals if mask & (1 << (signum - 1))}
    except (OSError, ValueError):
        pass
    return set()


def signal_those(pids, still, signum):
    """Sends `signum` to those of `pids` that are in still() (a set of PIDs, read once, after a
    pidfd has been taken on each): a PID that is still there then names the very process its
    pidfd was taken on, so a PID that was reused meanwhile is never hit. Returns how many."""
    pidfds = {}
    for pid in pids:
        try:
            pidfds[pid] = os.pidfd_open(pid)
        except OSError:
            pass  # it has ended
    count = 0
    try:
        current = still() if pidfds else set()
        for pid, pidfd in pidfds.items():
            if pid in current:
                with contextlib.suppress(OSError):
                    signal.pidfd_send_signal(pidfd, signum)
                    count += 1
    finally:
        for pidfd in pidfds.values():
            os.close(pidfd)
    return count


def alive(pid):
    """Whether `pid` is still a process, not yet ended (a zombie has ended)."""
    fields = stat_fields(pid)
    return bool(fields) and fields[0] != b"Z"
