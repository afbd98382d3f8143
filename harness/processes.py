"""The processes that a process started, read from /proc."""
import os


def parents():
    """{pid: parent pid} of every process there is."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as stat:
                    # The name, in parentheses, may hold anything: the fields after it are plain.
                    found[int(entry)] = int(stat.read().rsplit(b")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass  # gone meanwhile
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


def command_line(pid):
    """The arguments `pid` runs with ([] once it is gone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return [arg.decode(errors="replace") for arg in cmdline.read().split(b"\0")[:-1]]
    except OSError:
        return []


def alive(pid):
    """Whether `pid` is still a process, not yet ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False
