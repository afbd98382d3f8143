"""What a part of the testbeds' image carries to check itself by: a manifest of
every entry in it, made when the part is made: each file, folder, link and
device with its type, mode and owner, and a file's size and SHA-256, a
link's target, a device's number. The check before each use names any entry
that is missing, is of another type, mode or owner, has other content, or
should not be there (the manifest does not list it).

A check reads every entry's inode, which is fast, and hashes again only the
files whose inode has changed since the last check that passed: their ctime
is at or after the stamp that check left. No program can set a ctime back, so
a file written in any way since then is always hashed again.

seal() and check() write the manifest and the stamp themselves, and have a
reader read the part: this process by default; where only the image's owner
may read the files (image.py), that owner, who may not write in this user's
folders, runs

    python3 -m harness.testbeds.manifest < REQUEST

which takes a reader's request (JSON) on its input, gives the answer (JSON)
on its output, and writes nothing.
"""
import hashlib
import json
import os
import pathlib
import stat
import sys

KINDS = {stat.S_IFREG: "file", stat.S_IFDIR: "folder", stat.S_IFLNK: "link", stat.S_IFCHR: "character device",
         stat.S_IFBLK: "block device", stat.S_IFIFO: "pipe", stat.S_IFSOCK: "socket"}
# The folder itself, in the manifest.
TOP = "."


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(1 << 20):
            sha.update(chunk)
    return sha.hexdigest()


def new_stamp(stamp):
    """A stamp file beside `stamp`, to be put in its place once a check has
    passed, and the ctime it was made at: what the next check compares with."""
    temporary = stamp.with_name(f".{stamp.name}-{os.getpid()}")
    with open(temporary, "w") as stream:
        since = os.fstat(stream.fileno()).st_ctime_ns
        stream.write(f"{since}\n")
    return temporary, since


def left_out(folder, manifest, stamp, skip):
    """Whether a name at the top of `folder` is none of the part's: one in
    `skip`, or a mark kept in the folder (the stamp's temporaries too)."""
    names = {*skip, *(mark.name for mark in (manifest, stamp) if mark.parent == folder)}
    temporaries = f".{stamp.name}-" if stamp.parent == folder else None
    return lambda name: name in names or bool(temporaries and name.startswith(temporaries))


def walk(folder, leave, onerror):
    """(relative path, its folder's relative path, path, lstat) of the folder
    itself (TOP, in None) and of everything in it, each folder before what it
    holds, but the top-level names that leave(name) is true for;
    onerror(relative path, path, error) for what cannot be read."""
    yield TOP, None, str(folder), os.lstat(folder)
    stack = [(TOP, str(folder))]
    while stack:
        relative, path = stack.pop()
        prefix = "" if relative == TOP else f"{relative}/"
        try:
            found = os.scandir(path)
        except OSError as error:
            onerror(relative, path, error)
            continue
        with found:
            for entry in found:
                if relative == TOP and leave(entry.name):
                    continue
                entry_relative = prefix + entry.name
                try:
                    status = entry.stat(follow_symlinks=False)
                except OSError as error:
                    onerror(entry_relative, entry.path, error)
                    continue
                yield entry_relative, relative, entry.path, status
                if stat.S_ISDIR(status.st_mode):
                    stack.append((entry_relative, entry.path))


def kind_of(status):
    return KINDS.get(stat.S_IFMT(status.st_mode), "unknown")


def entry(path, status):
    """What the manifest records of an entry: [kind, mode, uid, gid, and a
    file's size and SHA-256, a link's target or a device's number]."""
    kind = kind_of(status)
    recorded = [kind, stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid]
    if kind == "file":
        recorded += [status.st_size, digest(path)]
    elif kind == "link":
        recorded.append(os.readlink(path))
    elif kind.endswith("device"):
        recorded.append(status.st_rdev)
    return recorded


def listing(folder, manifest, stamp, skip):
    """What the manifest records of everything in `folder` but the top-level
    names in `skip` and the marks themselves: {relative path: entry}."""
    folder, manifest, stamp = map(pathlib.Path, (folder, manifest, stamp))

    def unreadable(_relative, _path, error):
        raise error
    return {relative: entry(path, status)
            for relative, _, path, status in walk(folder, left_out(folder, manifest, stamp, skip), unreadable)}


def seal(folder, manifest, stamp, skip=(), read=None):
    """Writes the manifest of everything in `folder` but the top-level names in
    `skip` and the marks themselves, and the stamp; read(request) reads the
    folder (answer() by default)."""
    folder, manifest, stamp = map(pathlib.Path, (folder, manifest, stamp))
    temporary, _ = new_stamp(stamp)
    try:
        entries = (read or answer)({"action": "list", "folder": str(folder), "manifest": str(manifest),
                                    "stamp": str(stamp), "skip": list(skip)})
        manifest.write_text(json.dumps({"entries": entries, "skip": sorted(skip)}, indent=0, sort_keys=True) + "\n")
        os.replace(temporary, stamp)
    finally:
        temporary.unlink(missing_ok=True)


def target(link):
    """Where the link points; None if it is gone."""
    try:
        return os.readlink(link)
    except OSError:
        return None


def differences(path, recorded, status):
    """What is wrong with an entry of the kind that the manifest records for it, as far as its inode tells."""
    kind, mode, uid, gid, *content = recorded
    problems = []
    if stat.S_IMODE(status.st_mode) != mode:
        problems.append(f"{path} has mode {stat.S_IMODE(status.st_mode):04o}, not the {mode:04o} it was made with")
    if (status.st_uid, status.st_gid) != (uid, gid):
        problems.append(f"{path} is owned by {status.st_uid}:{status.st_gid}, not the {uid}:{gid} it was made with")
    if kind == "file" and status.st_size != content[0]:
        problems.append(f"{path} has {status.st_size} bytes, not the {content[0]} it was made with")
    elif kind == "link" and target(path) != content[0]:
        problems.append(f"{path} no longer points to {content[0]}")
    elif kind.endswith("device") and status.st_rdev != content[0]:
        problems.append(f"{path} is another device than the one it was made as")
    return problems


def check(folder, manifest, stamp, read=None):
    """'' if `folder` is as its manifest says, else what is wrong (naming the
    first wrong entry, with its path); a check that passes moves the stamp on.
    read(request) reads the folder (answer() by default)."""
    folder, manifest, stamp = map(pathlib.Path, (folder, manifest, stamp))
    try:
        recorded = json.loads(manifest.read_text())
        entries, skip = recorded["entries"], recorded["skip"]
    except FileNotFoundError:
        return f"{folder} has no manifest ({manifest} is missing)"
    except (OSError, ValueError, KeyError, TypeError) as error:
        return f"its manifest {manifest} cannot be read ({error})"
    if not os.path.lexists(folder):
        return f"{folder} is missing"
    try:
        since = int(stamp.read_text())
    except (OSError, ValueError):
        since = 0
    temporary, _ = new_stamp(stamp)
    try:
        problem = (read or answer)({"action": "compare", "folder": str(folder), "manifest": str(manifest),
                                    "stamp": str(stamp), "skip": skip, "entries": entries, "since": since})
        if not problem:
            os.replace(temporary, stamp)
        return problem
    finally:
        temporary.unlink(missing_ok=True)


def compare(folder, manifest, stamp, skip, entries, since):
    """'' if `folder` holds what `entries` (its manifest's) say, else what is
    wrong; a file is hashed again only if its inode changed at or after `since`."""
    folder, manifest, stamp = map(pathlib.Path, (folder, manifest, stamp))
    problems, changed, seen = [], [], set()
    # Entries whose contents are not named one by one: those that should
    # not be there, are of another kind, cannot be read or are missing.
    whole = set()

    def unreadable(relative, path, error):
        problems.append(f"{path} cannot be read ({error.strerror})")
        whole.add(relative)
    for relative, parent, path, status in walk(folder, left_out(folder, manifest, stamp, skip), unreadable):
        seen.add(relative)
        if parent in whole:
            whole.add(relative)
            continue
        recorded = entries.get(relative)
        if recorded is None:
            problems.append(f"{path} should not be there (its manifest does not list it)")
            whole.add(relative)
            continue
        kind, found = recorded[0], kind_of(status)
        if found != kind:
            problems.append(f"{path} is no longer a {kind} (it is a {found})")
            whole.add(relative)
            continue
        problems += differences(path, recorded, status)
        if kind == "file" and status.st_ctime_ns >= since:
            changed.append((pathlib.Path(path), recorded[-1]))
    for relative in sorted(set(entries) - seen):
        if (os.path.dirname(relative) or TOP) not in whole:
            kind, *_, last = entries[relative]
            link = f" (a link to {last})" if kind == "link" else ""
            problems.append(f"{folder / relative}{link} is missing")
        whole.add(relative)
    for path, sha in [] if problems else changed:
        try:
            if digest(path) != sha:
                problems.append(f"{path} has changed since it was made (its SHA-256 differs)")
        except OSError as error:
            problems.append(f"{path} cannot be read ({error.strerror})")
    if problems:
        problems.sort()
        return problems[0] + (f" (and {len(problems) - 1} more)" if len(problems) > 1 else "")
    return ""


def answer(request):
    """What a reader of seal() or check() finds for `request`: its action
    ("list" or "compare") and that function's arguments."""
    request = dict(request)
    return {"list": listing, "compare": compare}[request.pop("action")](**request)


def main():
    json.dump(answer(json.load(sys.stdin)), sys.stdout)


if __name__ == "__main__":
    main()
