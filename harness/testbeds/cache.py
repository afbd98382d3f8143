"""The folder that keeps the testbeds' image (image.py): where it may live, its
locks, and its cleaning (`python3 -m tools.testbed clean`).

The folder (TESTBED_CACHE, default ~/.cache/expired-notice/testbed) is the
testbed tools' own: they mark it (MARKER) when they make it, take only a new
or empty folder or one they marked, and delete only their own entries in it.
It is never the project folder, a home folder or one that holds either, nor
inside make dist's dist/ or .dist-staging, nor inside a build folder: each of
those is deleted whole by someone else.

Locks (flock; the kernel lets go of one when the last process holding its
descriptor has ended):
- USE_LOCK, shared by every process that uses the image, for as long as it
  runs (and by make test's 32-bit stage as a whole); clean() takes it
  exclusively, or refuses at once.
- BUILD_LOCK: one build at a time. Everything a build starts (run()) inherits
  its descriptor and dies with the build (the parent-death signal), so a
  build that is killed outright keeps the lock until the last of its
  processes has ended, and the next build never removes one that still runs.
- each part's folder, shared by the processes that use it (hold()): a part of
  an older key is removed only when no process holds it.
"""
import contextlib
import fcntl
import os
import pathlib
import re
import signal
import subprocess
import time

from .. import PROJECT_DIR, limits
from ..processes import die_with_parent
from .rootfs import ImageError, rootless

SETTING = "TESTBED_CACHE"
MARKER = ".expired-notice-cache"
USE_LOCK = ".in-use.lock"
BUILD_LOCK = ".lock"
# The testbeds of failed runs, kept to look at (keep.py): each a folder in
# KEPT that holds its record, KEPT_RECORD.
KEPT = "kept"
KEPT_RECORD = "kept.json"
IMAGE_FOLDER = re.compile(r"image-[0-9a-f]{16}")
# What the front door calls its folders (scripts/build-dir.sh): the release,
# its staging folders beside it, and the mark of a build folder.
RELEASE = "dist"
STAGING = ".dist-staging"
BUILD_FOLDER_MARK = ".expired-notice-build"
# What apt, which the image's build runs in the cache, cannot take in a path.
APT_UNSAFE = {"\n": "a line break", '"': 'a double quote (")'}
# How long a build waits for another one, and a user of the image for clean().
BUILD_WAIT = int(limits.IMAGE_BUILD_WAIT.seconds)
USE_WAIT = int(limits.LOCK_WAIT.seconds)

# The descriptors this process holds until it ends: {path: descriptor}.
_held = {}
# The build lock while this process holds it, inherited by what it starts.
_build = []


def cache_root():
    """The cache folder: TESTBED_CACHE (a relative one is relative to the project
    folder), else the default; ImageError, before anything is touched, if it
    may not be used."""
    given = os.environ.get(SETTING)
    if given:
        path, said = PROJECT_DIR / given, f"{SETTING} {given!r}"
    else:
        home = os.path.expanduser("~")
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(home, ".cache")
        path = pathlib.Path(base).absolute() / "expired-notice" / "testbed"
        said = f"the testbed cache {path}"
        # A home folder that does not exist (/nonexistent, say) is not made here.
        if not os.environ.get("XDG_CACHE_HOME") and not os.path.isdir(home):
            raise refused(said, f"is in the home folder {home}, which does not exist")
    problem = refusal(path)
    if problem:
        raise refused(said, problem)
    return pathlib.Path(os.path.realpath(path))


def refused(said, problem):
    return ImageError(f"{said} {problem}; nothing was done. Set {SETTING} to a new folder of its own")


def refusal(path):
    """Why the folder `path` may not hold the cache, or ''."""
    try:
        exists = bool(os.stat(path))
    except FileNotFoundError:
        exists = False
    except OSError as error:
        return f"cannot be reached ({error.strerror})"
    if exists and not os.path.isdir(path):
        return "is a file, not a folder" if os.path.isfile(path) else "exists and is not a folder"
    real = pathlib.Path(os.path.realpath(path))
    unsafe = [what for character, what in APT_UNSAFE.items() if character in str(real)]
    if unsafe:
        return f"holds {unsafe[0]}, which apt cannot take in a path"
    if PROJECT_DIR.is_relative_to(real):
        return "is the project folder or contains it"
    if os.environ.get("HOME") and pathlib.Path(os.path.realpath(os.environ["HOME"])).is_relative_to(real):
        return "is your home folder or contains it"
    if real.is_relative_to(PROJECT_DIR):
        top = real.relative_to(PROJECT_DIR).parts[0]
        if top == RELEASE or top.startswith(STAGING):
            return f"is inside make dist's {RELEASE}/ or {STAGING}, which each release replaces whole"
    for folder in [real, *real.parents]:
        if (folder / BUILD_FOLDER_MARK).exists():
            return f"is inside the build folder {folder}, which make clean deletes"
    return ""


def real_folder(entry):
    return entry.is_dir() and not entry.is_symlink()


def image_folder(entry):
    return IMAGE_FOLDER.fullmatch(entry.name) is not None and real_folder(entry)


def kept_testbed(entry):
    """Whether an entry of KEPT is a testbed that a failed run kept: a folder with its record."""
    return real_folder(entry) and os.path.isfile(entry / KEPT_RECORD) and not os.path.islink(entry / KEPT_RECORD)


def ours(entry):
    """Whether an entry of the cache folder is one that the testbed tools make."""
    return entry.name in (MARKER, USE_LOCK, BUILD_LOCK, KEPT) or image_folder(entry)


def check_cache(root):
    """Whether the folder `root` may hold the cache, without touching it: its
    place, that it can be written, and that it is new, empty or the tools' own
    (earlier versions made it without the mark, with nothing but their own
    entries in it)."""
    try:
        problem = refusal(root)
        if problem:
            raise refused(f"the testbed cache {root}", problem)
        existing = next(folder for folder in [root, *root.parents] if folder.exists())
        if not os.access(existing, os.W_OK | os.X_OK):
            readonly = os.statvfs(existing).f_flag & os.ST_RDONLY
            raise ImageError(f"cannot write to the testbed cache {root}: {existing} is "
                             f"{'on a read-only file system' if readonly else 'not writable by this user'}")
        if root.is_dir() and not (root / MARKER).exists():
            strangers = sorted(entry.name for entry in root.iterdir() if not ours(entry))
            if strangers:
                more = f" and {len(strangers) - 1} more" if len(strangers) > 1 else ""
                raise refused(f"the testbed cache {root}", f"was not made by the testbed tools (it has no "
                                                           f"{MARKER}) and holds {strangers[0]!r}{more}")
    except OSError as error:
        raise ImageError(f"cannot use the testbed cache {root}: {error.strerror}") from None
    return root


def make_cache(root):
    """Makes the cache folder, marked as the testbed tools', unless it is theirs already."""
    check_cache(root)
    try:
        root.mkdir(parents=True, exist_ok=True)
        if not (root / MARKER).exists():
            (root / MARKER).write_text("The 32-bit testbeds' image cache: `make testbed-clean` deletes what the "
                                       "testbed tools made in it.\n")
    except OSError as error:
        raise ImageError(f"cannot write to the testbed cache {root}: {error.strerror}") from None


class Busy(Exception):
    """Another process holds the lock."""


def lock(path, exclusive=False, wait=0, on_wait=None):
    """A descriptor that holds a flock on `path`, a folder or a lock file (made
    if missing, the lock files being named *.lock), while it is still what `path`
    names; None if it is gone. Raises Busy if another process holds the lock for
    more than `wait` seconds; on_wait() is called once if it waits."""
    deadline = time.monotonic() + wait
    flags = os.O_RDONLY | os.O_CLOEXEC | (os.O_CREAT if path.name.endswith(".lock") else os.O_DIRECTORY)
    while True:
        try:
            descriptor = os.open(path, flags, 0o644)
        except FileNotFoundError:
            return None
        try:
            fcntl.flock(descriptor, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            if time.monotonic() >= deadline:
                raise Busy(path) from None
            if on_wait:
                on_wait()
                on_wait = None
            time.sleep(1)
            continue
        with contextlib.suppress(OSError):
            if os.path.samestat(os.fstat(descriptor), os.stat(path)):
                return descriptor
        # Removed or replaced while this waited: lock what is there now, if anything.
        os.close(descriptor)


def use(root, clock):
    """This process uses the cache folder until it ends: makes it if needed and
    holds its use lock, shared; waits, for a while, if clean() is emptying it."""
    key = str(root / USE_LOCK)
    while key not in _held:
        make_cache(root)
        try:
            descriptor = lock(root / USE_LOCK, wait=USE_WAIT, on_wait=lambda: clock.log(
                f"make testbed-clean is emptying {root}; waiting for it (up to {USE_WAIT // 60} min)"))
        except Busy:
            raise ImageError(f"{root} was still being emptied after {USE_WAIT // 60} min") from None
        except OSError as error:
            raise ImageError(f"cannot write to the testbed cache {root}: {error.strerror}") from None
        if descriptor is not None:
            _held[key] = descriptor
    return _held[key]


def hold(folder, ready, check):
    """Holds the part's folder `folder`, shared, for as long as this process
    runs: True once it holds it; False if it is gone or not ready() (a part is
    ready once complete). check() runs with the lock taken, before the folder
    is held, and raises if the part may not be used."""
    key = str(folder)
    if key in _held:
        return True
    if not ready():
        return False
    try:
        descriptor = lock(folder, wait=USE_WAIT)
    except Busy:
        raise ImageError(f"{folder} was still being removed after {USE_WAIT // 60} min") from None
    if descriptor is None:
        return False
    try:
        if not ready():  # removed while this waited
            os.close(descriptor)
            return False
        check()
    except BaseException:
        os.close(descriptor)
        raise
    _held[key] = descriptor
    return True


@contextlib.contextmanager
def building(root, clock):
    """Serialises the builds in the cache folder `root`; held by everything a
    build starts (run()). Taken again within a build, it is the same lock."""
    if _build:
        yield
        return
    use(root, clock)
    try:
        descriptor = lock(root / BUILD_LOCK, exclusive=True, wait=BUILD_WAIT, on_wait=lambda: clock.log(
            f"another build of the image is running in {root}; waiting for it (up to {BUILD_WAIT // 60} min)"))
    except Busy:
        raise ImageError(f"gave up waiting for the other image build in {root}") from None
    if descriptor is None:
        raise ImageError(f"the testbed cache {root} was removed while in use")
    _build.append(descriptor)
    try:
        yield
    finally:
        _build.clear()
        os.close(descriptor)


def build_descriptors():
    """What a process started by a build inherits: the build lock, while this process holds it."""
    return tuple(_build)


def tied():
    """preexec_fn of everything that the image's code starts: it dies with this process."""
    die_with_parent(signal.SIGKILL)


def run(command, **options):
    """subprocess.run for what the image's code starts: it dies with this
    process, and holds the build lock, if this process holds it, until it has ended."""
    return subprocess.run(command, preexec_fn=tied, pass_fds=build_descriptors(), **options)


def as_image_owner(command):
    """The command, run so that it sees the image's files with their owners as
    they are inside the image (root's files as root's): without root, through
    mmdebstrap's helper, in the subordinate ID range that owns them."""
    return ["mmdebstrap", "--unshare-helper", *command] if rootless() else command


def remove_tree(path):
    """Deletes a folder of the cache, never following into a file system
    mounted inside it (a killed mmdebstrap can leave /proc or /dev there)."""
    path = pathlib.Path(path)
    if not os.path.lexists(path):
        return
    mounts = [line.split()[4] for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines()]
    for mount in sorted((m for m in mounts if m == str(path) or m.startswith(f"{path}/")), key=len, reverse=True):
        run(["umount", "--lazy", mount], check=False, capture_output=True)
    if rootless():
        # Files owned by the subordinate range: emptied from inside it, the
        # folders left behind (owned by this user's folders) from outside.
        run(as_image_owner(["rm", "-rf", "--one-file-system", "--", str(path)]), check=False, capture_output=True)
    removed = run(["rm", "-rf", "--one-file-system", "--", str(path)], check=False, capture_output=True, text=True)
    if removed.returncode != 0:
        raise ImageError(f"could not remove {path}: {removed.stderr.strip()}")


def remove_unused(folder, clock, why):
    """Removes a part's folder (`why`: what it is) unless another process uses it; then it is kept for later."""
    try:
        descriptor = lock(folder, exclusive=True)
    except Busy:
        clock.log(f"kept {folder}, {why}: another run is using it (a later build or make testbed-clean removes it)")
        return
    if descriptor is None:
        return
    try:
        clock.log(f"removing {folder}, {why}")
        remove_tree(folder)
    finally:
        os.close(descriptor)


def clean(say=print):
    """Deletes what the testbed tools made in the cache folder, and nothing
    else: refuses a folder they did not make, and one that a run or a build
    is using; leaves what someone else put in it or in its KEPT, saying so;
    the folder itself goes when nothing else is in it."""
    root = cache_root()
    if not root.exists() or (not (root / MARKER).exists() and not any(root.iterdir())):
        say(f"testbed-clean: there is no testbed cache in {root}; nothing to remove")
        return
    check_cache(root)
    held = []
    try:
        for name, user in ((USE_LOCK, "a run (make test, test32, run32, bench or a testbed shell)"),
                           (BUILD_LOCK, "an image build")):
            try:
                held.append(lock(root / name, exclusive=True))
            except Busy:
                raise ImageError(f"the testbed cache {root} is in use by {user}; nothing was removed. "
                                 "Run make testbed-clean again once it has ended") from None
        entries = sorted(root.iterdir())
        others = [entry.name for entry in entries if not ours(entry)]
        for entry in entries:
            if image_folder(entry):
                remove_tree(entry)
                say(f"testbed-clean: removed {entry}")
            elif entry.name == KEPT and real_folder(entry):
                for kept in sorted(entry.iterdir()):
                    if kept_testbed(kept):
                        remove_tree(kept)
                        say(f"testbed-clean: removed {kept}")
                    else:
                        others.append(f"{KEPT}/{kept.name}")
                if not any(entry.iterdir()):
                    entry.rmdir()
            elif entry.name == KEPT:
                others.append(KEPT)
        for name in (USE_LOCK, BUILD_LOCK, MARKER):
            (root / name).unlink(missing_ok=True)
        if others:
            say(f"testbed-clean: kept {root}: it also holds what the testbed tools did not make "
                f"({', '.join(others[:3])}{', ...' if len(others) > 3 else ''})")
        else:
            root.rmdir()
            say(f"testbed-clean: removed {root}")
    except OSError as error:
        raise ImageError(f"could not empty the testbed cache {root}: {error}") from None
    finally:
        for descriptor in held:
            if descriptor is not None:
                os.close(descriptor)
