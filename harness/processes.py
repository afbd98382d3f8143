"""The processes that a process started, read from /proc, and the kernel's
parent-death signal that ties a process to its parent."""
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


def parents():
    """{pid: parent pid} of every process there is."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(entry)
            if fields and len(fields) > 1:  # else gone meanwhile
                found[int(entry)] = int(fields[1])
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
            return [arg.decode(errors="replace") for arg in cmdline.read().split(b"\0")[:-1]]
    except OSError:
        return []


def alive(pid):
    """Whether `pid` is still a process, not yet ended (a zombie has ended)."""
    fields = stat_fields(pid)
    return bool(fields) and fields[0] != b"Z"
