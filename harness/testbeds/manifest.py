"""What a part of the testbeds' image carries to check itself by: a manifest of
its files (size and SHA-256) and links (target), made when the part is made,
and the check of the part against it before each use.

A check compares every file's size, which is fast, and hashes again only the
files whose inode has changed since the last check that passed: their ctime
is at or after the stamp that check left. No program can set a ctime back, so
a file written in any way since then is always hashed again.

    python3 -m harness.testbeds.manifest seal|check FOLDER MANIFEST STAMP [SKIP...]

runs the same where only the image's owner may read the files (image.py).
"""
import hashlib
import json
import os
import pathlib
import stat
import sys


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(1 << 20):
            sha.update(chunk)
    return sha.hexdigest()


def raise_it(error):
    raise error


def new_stamp(stamp):
    """A stamp file beside `stamp`, to be put in its place once a check has
    passed, and the ctime it was made at: what the next check compares with."""
    temporary = stamp.with_name(f".{stamp.name}-{os.getpid()}")
    with open(temporary, "w") as stream:
        since = os.fstat(stream.fileno()).st_ctime_ns
        stream.write(f"{since}\n")
    return temporary, since


def seal(folder, manifest, stamp, skip=()):
    """Writes the manifest of everything in `folder` but the top-level names in
    `skip` and the marks themselves, and the stamp."""
    folder, manifest, stamp = map(pathlib.Path, (folder, manifest, stamp))
    temporary, _ = new_stamp(stamp)
    skip = {*skip, *(mark.name for mark in (manifest, stamp, temporary) if mark.parent == folder)}
    files, links = {}, {}
    for parent, folders, names in os.walk(folder, onerror=raise_it):
        base = pathlib.Path(parent)
        for name in sorted(folders + names):
            if base == folder and name in skip:
                continue
            path = base / name
            relative = str(path.relative_to(folder))
            found = os.lstat(path)
            if stat.S_ISLNK(found.st_mode):
                links[relative] = os.readlink(path)
            elif stat.S_ISREG(found.st_mode):
                files[relative] = [found.st_size, digest(path)]
    manifest.write_text(json.dumps({"files": files, "links": links}, indent=0, sort_keys=True) + "\n")
    os.replace(temporary, stamp)


def check(folder, manifest, stamp):
    """'' if `folder` is as its manifest says, else what is wrong (naming the
    first wrong file, with its path); a check that passes moves the stamp on."""
    folder, manifest, stamp = map(pathlib.Path, (folder, manifest, stamp))
    try:
        recorded = json.loads(manifest.read_text())
        files, links = recorded["files"], recorded["links"]
    except FileNotFoundError:
        return f"{folder} has no manifest ({manifest} is missing)"
    except (OSError, ValueError, KeyError, TypeError) as error:
        return f"its manifest {manifest} cannot be read ({error})"
    try:
        since = int(stamp.read_text())
    except (OSError, ValueError):
        since = 0
    temporary, now = new_stamp(stamp)
    try:
        problems = []
        changed = []
        for relative, (size, sha) in files.items():
            path = folder / relative
            try:
                found = os.lstat(path)
            except OSError:
                problems.append(f"{path} is missing")
                continue
            if not stat.S_ISREG(found.st_mode):
                problems.append(f"{path} is no longer a file")
            elif found.st_size != size:
                problems.append(f"{path} has {found.st_size} bytes, not the {size} it was made with")
            elif found.st_ctime_ns >= since:
                changed.append((path, sha))
        for relative, target in links.items():
            path = folder / relative
            try:
                if os.readlink(path) != target:
                    problems.append(f"{path} no longer points to {target}")
            except OSError:
                problems.append(f"{path} (a link to {target}) is missing")
        for path, sha in [] if problems else changed:
            try:
                if digest(path) != sha:
                    problems.append(f"{path} has changed since it was made (its SHA-256 differs)")
            except OSError as error:
                problems.append(f"{path} cannot be read ({error.strerror})")
        if problems:
            return problems[0] + (f" (and {len(problems) - 1} more)" if len(problems) > 1 else "")
        os.replace(temporary, stamp)
        return ""
    finally:
        if temporary.exists():
            temporary.unlink()


def main():
    action, folder, manifest, stamp, *skip = sys.argv[1:]
    if action == "seal":
        seal(folder, manifest, stamp, skip)
    else:
        problem = check(folder, manifest, stamp)
        if problem:
            print(problem)
            sys.exit(1)


if __name__ == "__main__":
    main()
