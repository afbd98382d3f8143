"""The 32-bit testbeds' image: Debian 12 (amd64 with i386 multiarch) with
32-bit Wine, Xvfb, Python and a kernel, and no more of them than the
testbeds use (rootfs.py), from Debian's packages alone (sources.py says from
where); and the cache that keeps it (`python3 -m tools.testbed image` makes it).

The cache folder (TESTBED_CACHE, default ~/.cache/expired-notice/testbed) is
the testbed tools' own: they mark it (MARKER) when they make it, take only a
new or empty folder or one they marked, and delete only their own entries in
it. It is never the project folder, a home folder or one that holds either,
nor inside make dist's dist/ or .dist-staging, nor inside a build folder:
each of those is deleted whole by someone else.

The image is the subfolder named after a hash of its recipe (recipe.py: the
code that builds it, the suite, the packages and their sources), reused
until the recipe changes. Its file system, rootfs/, is made by mmdebstrap;
the container testbed runs on it as it is, read-only. The testbeds add
layers of their own beside it (Layer). Each part is made beside its place
and renamed into it when complete, with a manifest (manifest.py) that is
checked before every use, so that a half-made or damaged part is never used:
one whose completion mark is missing is made again, a damaged one is named.

Locks (flock; the kernel lets go of one when the last process holding its
descriptor has ended):
- USE_LOCK, shared by every process that uses the image, for as long as it
  runs (and by make test's 32-bit stage as a whole); testbed-clean takes it
  exclusively, or refuses at once.
- BUILD_LOCK: one build at a time. Everything a build starts inherits its
  descriptor and dies with the build (the parent-death signal); mmdebstrap
  runs in a PID namespace of its own when root, so that all of it ends with
  its first process. A build that is killed outright keeps the lock until
  the last of its processes has ended, so the next build never removes one
  that is still running.
- each part's folder, shared by the processes that use it: a part of an
  older key is removed only when no process holds it.

As root, mmdebstrap runs in root mode; otherwise in unshare mode, which needs
user namespaces and a subordinate ID range (/etc/subuid, /etc/subgid): the
files are then owned by that range, and everything that must see them as
root's runs through `mmdebstrap --unshare-helper`.
"""
import contextlib
import fcntl
import getpass
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

from .. import PROJECT_DIR
from ..processes import die_with_parent
from . import manifest
from .rootfs import ImageError, MMDEBSTRAP_TIMEOUT, mmdebstrap_command, recipe_key, rootless

SETTING = "TESTBED_CACHE"
MARKER = ".expired-notice-cache"
USE_LOCK = ".in-use.lock"
BUILD_LOCK = ".lock"
# The testbeds of failed runs, kept to look at (keep.py).
KEPT = "kept"
IMAGE_FOLDER = re.compile(r"image-[0-9a-f]{16}")
# What the front door calls its folders (scripts/build-dir.sh): the release,
# its staging folders beside it, and the mark of a build folder.
RELEASE = "dist"
STAGING = ".dist-staging"
BUILD_FOLDER_MARK = ".expired-notice-build"
# How long a build waits for another one, and a user of the image for testbed-clean.
BUILD_WAIT = 3600
USE_WAIT = 600
# Free space that making the file system needs: it takes 2.6 GB once made,
# and 3.4 GB at its largest, with apt's downloads, while it is made.
ROOTFS_SPACE = 4 * 10**9
# Below this much free space a running build counts the disk as full, and stops.
FULL_BELOW = 64 * 2**20
HEARTBEAT = 30
POLL = 2
# The parts' marks: a complete part has its manifest, its stamp and then this.
COMPLETE = "complete"
MANIFEST = "manifest"
STAMP = "verified"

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
        path, said = PROJECT_DIR / given, f"{SETTING} '{given}'"
    else:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        path = pathlib.Path(base).absolute() / "expired-notice" / "testbed"
        said = f"the testbed cache {path}"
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


def image_folder(entry):
    return IMAGE_FOLDER.fullmatch(entry.name) is not None and entry.is_dir() and not entry.is_symlink()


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
    holds its use lock, shared; waits, for a while, if testbed-clean is emptying it."""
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


def tied():
    """preexec_fn of everything that the image's code starts: it dies with this process."""
    die_with_parent(signal.SIGKILL)


def run(command, **options):
    """subprocess.run for what the image's code starts: it dies with this
    process, and holds the build lock, if this process holds it, until it has ended."""
    return subprocess.run(command, preexec_fn=tied, pass_fds=tuple(_build), **options)


def as_image_owner(command):
    """The command, run so that it sees the image's files with their owners as
    they are inside the image (root's files as root's)."""
    return ["mmdebstrap", "--unshare-helper", *command] if rootless() else command


def remove_tree(path):
    """Deletes a folder of this recipe, never following into a file system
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


def free_space(folder):
    return shutil.disk_usage(folder).free


def gigabytes(count):
    return f"{count / 10**9:.1f} GB"


def require_space(folder, needed, what):
    free = free_space(folder)
    if free < needed:
        raise ImageError(f"{what} needs about {gigabytes(needed)} of free space, and the disk of {folder} has "
                         f"{gigabytes(free)}; free some space, or set {SETTING} to a folder on a larger disk")


def damaged(problem):
    return ImageError(f"the testbed image is damaged: {problem}. Run `make testbed-clean` to delete it; "
                      "the next run makes it again")


def as_image_owner_manifest(action, folder, marks, skip=()):
    """manifest.py's `action` (seal or check) on the file system, run as the image's owner (when not root)."""
    return run(as_image_owner([sys.executable, "-m", manifest.__name__, action, str(folder), str(marks(MANIFEST)),
                               str(marks(STAMP)), *skip]),
               capture_output=True, text=True, check=False, cwd=PROJECT_DIR,
               env={**os.environ, "PYTHONPATH": str(PROJECT_DIR)})


def checked(folder, marks, owned_by_image=False):
    """Checks the part in `folder` against its manifest in `marks` (a function of
    a mark's name to its path) and, if it passes, holds the part for this
    process (the image's file system: by its image's folder); False if it is
    not complete or gone. A damaged part raises ImageError."""
    holder = folder.parent if owned_by_image else folder
    if str(holder) in _held:
        return True
    if not marks(COMPLETE).is_file():
        return False
    try:
        descriptor = lock(holder, wait=USE_WAIT)
    except Busy:
        raise ImageError(f"{holder} was still being removed after {USE_WAIT // 60} min") from None
    if descriptor is None:
        return False
    if not marks(COMPLETE).is_file():  # removed while this waited
        os.close(descriptor)
        return False
    if owned_by_image and rootless():
        said = as_image_owner_manifest("check", folder, marks)
        last = (said.stderr.strip().splitlines() or ["no reason given"])[-1]
        problem = "" if said.returncode == 0 else said.stdout.strip() or f"{folder} could not be checked ({last})"
    else:
        problem = manifest.check(folder, marks(MANIFEST), marks(STAMP))
    if problem:
        os.close(descriptor)
        raise damaged(problem)
    _held[str(holder)] = descriptor
    return True


def seal(folder, marks, owned_by_image=False, skip=()):
    """Writes the manifest of the part just made in `folder` (but its top-level
    names in `skip`), and its stamp."""
    if owned_by_image and rootless():
        made = as_image_owner_manifest("seal", folder, marks, skip)
        if made.returncode != 0:
            raise ImageError(f"could not list the files of {folder}: {made.stderr.strip()}")
    else:
        manifest.seal(folder, marks(MANIFEST), marks(STAMP), skip)


def mark_complete(path):
    path.write_text(time.strftime("%Y-%m-%d %H:%M:%S\n"))


def run_logged(clock, command, log_file, timeout, what, env=None):
    """Runs one long step of a build, with its output in log_file: says every
    HEARTBEAT s that it is still going, and stops it if it overruns `timeout`
    or the disk fills up. As root, it runs in a PID namespace of its own, so
    that all of it ends with its first process."""
    clock.log(f"{what}: {' '.join(command[:2])} ... (log: {log_file})")
    if not rootless():
        command = ["unshare", "--pid", "--fork", "--kill-child=SIGKILL", "--mount-proc", "--", *command]
    with open(log_file, "wb") as output:
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=env, start_new_session=True, preexec_fn=tied, pass_fds=tuple(_build))
    started = said = time.monotonic()
    try:
        while True:
            try:
                process.wait(timeout=POLL)
                break
            except subprocess.TimeoutExpired:
                pass
            free = free_space(log_file.parent)
            if free < FULL_BELOW:
                raise ImageError(f"the disk of {log_file.parent} is full ({free // 2**20} MiB free), so {what} was "
                                 f"stopped; free some space (the image needs about {gigabytes(ROOTFS_SPACE)}), "
                                 "then try again")
            if time.monotonic() - started > timeout:
                raise ImageError(f"{what} took more than {timeout} s and was stopped; see {log_file}")
            if time.monotonic() - said >= HEARTBEAT:
                said = time.monotonic()
                last = [line for line in log_file.read_text(errors="replace").splitlines() if line.strip()]
                clock.log(f"  still {what}; last: {last[-1][:100] if last else '(nothing yet)'}")
    finally:
        stop_group(process)
    if process.returncode != 0:
        tail = "\n".join("    " + line for line in log_file.read_text(errors="replace").splitlines()[-15:])
        raise ImageError(f"{what} failed (exit code {process.returncode}); the end of {log_file}:\n{tail}")


def stop_group(process, grace=20):
    """Stops the process group that `process` leads, while it runs: SIGTERM, then
    SIGKILL. Its leader, not yet waited for, keeps the group's number from being reused."""
    for signum in (signal.SIGTERM, signal.SIGKILL):
        if process.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signum)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(timeout=grace)
    process.wait()


class Image:
    """One recipe's image in the cache."""

    def __init__(self, root=None):
        self.root = pathlib.Path(root) if root else cache_root()
        self.key = recipe_key()
        self.folder = self.root / f"image-{self.key}"
        self.rootfs = self.folder / "rootfs"

    def rootfs_mark(self, name):
        return self.folder / f"rootfs.{name}"

    def has_rootfs(self):
        return self.rootfs_mark(COMPLETE).is_file()

    def package_wine_version(self):
        """The 32-bit Wine of the image, as its package names it."""
        status = (self.rootfs / "var/lib/dpkg/status").read_text(errors="replace")
        for block in status.split("\n\n"):
            if block.startswith("Package: wine32\n"):
                version = next(line.split(" ", 1)[1] for line in block.splitlines() if line.startswith("Version: "))
                upstream = version.split(":", 1)[-1].split("~", 1)[0].split("-", 1)[0]
                return f"wine-{upstream} (Debian {version})"
        return "wine (version unknown)"

    @contextlib.contextmanager
    def lock(self, clock):
        """Serialises the builds in this cache folder; held by everything a build starts."""
        if _build:
            yield
            return
        use(self.root, clock)
        try:
            descriptor = lock(self.root / BUILD_LOCK, exclusive=True, wait=BUILD_WAIT, on_wait=lambda: clock.log(
                f"another build of the image is running in {self.root}; waiting for it (up to "
                f"{BUILD_WAIT // 60} min)"))
        except Busy:
            raise ImageError(f"gave up waiting for the other image build in {self.root}") from None
        if descriptor is None:
            raise ImageError(f"the testbed cache {self.root} was removed while in use")
        _build.append(descriptor)
        try:
            yield
        finally:
            _build.clear()
            os.close(descriptor)

    def checked_rootfs(self):
        return checked(self.rootfs, self.rootfs_mark, owned_by_image=True)

    def ensure_rootfs(self, clock):
        """The file system, made if missing or unfinished, checked and held for this process."""
        use(self.root, clock)
        if self.checked_rootfs():
            return
        require_rootfs_tools()
        with self.lock(clock):
            if self.checked_rootfs():
                return
            for old in self.root.iterdir():
                if image_folder(old) and old != self.folder:
                    remove_unused(old, clock, "an image of an earlier recipe")
            require_space(self.root, ROOTFS_SPACE, "the testbed image's file system")
            self.folder.mkdir(exist_ok=True)
            stale = list(self.folder.glob("building-*"))
            if os.path.lexists(self.rootfs):
                stale.append(self.rootfs)
            for folder in stale:
                clock.log(f"removing {folder}: its build did not finish")
                remove_tree(folder)
            # Made beside its final place: a folder owned by the image's root can
            # be renamed within its parent only, when this user is not root.
            work = self.folder / f"building-{os.getpid()}"
            target = self.folder / f"building-rootfs-{os.getpid()}"
            work.mkdir()
            try:
                command, env = mmdebstrap_command(target, work, clock)
                run_logged(clock, command, work / "mmdebstrap.log", MMDEBSTRAP_TIMEOUT, "installing Debian", env)
                clock.log("listing the file system's files with their sizes and SHA-256, to check it by before use")
                seal(target, self.rootfs_mark, owned_by_image=True)
                os.rename(target, self.rootfs)
                mark_complete(self.rootfs_mark(COMPLETE))
            except BaseException:
                clock.log(f"the image build stopped; removing {target}")
                remove_tree(target)
                remove_tree(work)
                raise
            remove_tree(work)
            self.checked_rootfs()
        clock.log(f"file system ready in {self.rootfs} ({self.package_wine_version()})")


class Layer:
    """A part that a testbed adds beside the image's file system, made once and
    kept: the folder NAME-KEY in the image's folder, where KEY is a hash of
    what decides its content (recipe.py). It is made in a folder of its own
    beside that place and renamed into it only when complete; a layer of an
    earlier key is removed once the new one is in place, unless a run uses it."""

    def __init__(self, image, name, key):
        self.image, self.name = image, name
        self.folder = image.folder / f"{name}-{key}"

    def ready(self):
        return (self.folder / COMPLETE).is_file()

    def mark(self, name):
        return self.folder / name

    def seal(self, folder):
        """Marks a layer made in `folder` complete, with the manifest it is checked by."""
        seal(folder, lambda name: folder / name, skip=(COMPLETE,))
        mark_complete(folder / COMPLETE)

    def ensure(self, clock, make, space):
        """The layer, made if missing or unfinished, then checked and held for
        this process: make(folder) fills a new folder; the layer takes about
        `space` bytes."""
        use(self.image.root, clock)
        if checked(self.folder, self.mark):
            return
        with self.image.lock(clock):
            if checked(self.folder, self.mark):
                return
            stale = list(self.image.folder.glob(f"building-{self.name}-*"))
            if os.path.lexists(self.folder):
                stale.append(self.folder)
            for folder in stale:
                clock.log(f"removing {folder}: its build did not finish")
                remove_tree(folder)
            require_space(self.image.folder, space, f"the testbed image's {self.name} layer")
            work = self.image.folder / f"building-{self.name}-{os.getpid()}"
            work.mkdir()
            try:
                make(work)
                self.seal(work)
                os.rename(work, self.folder)
            except BaseException:
                clock.log(f"the {self.name} layer was not finished; removing {work}")
                remove_tree(work)
                raise
            checked(self.folder, self.mark)
            for old in self.image.folder.glob(f"{self.name}-*"):
                if old != self.folder:
                    remove_unused(old, clock, f"a {self.name} layer of an earlier recipe")


def copy_out(source, target):
    """Copies a file of the image out to one of this user's own."""
    if rootless():
        with open(target, "wb") as out:
            copied = run(as_image_owner(["cat", "--", str(source)]), stdout=out,
                         stderr=subprocess.PIPE, check=False, timeout=120)
        if copied.returncode != 0:
            raise ImageError(f"could not read {source}: {copied.stderr.decode(errors='replace').strip()}")
    else:
        shutil.copyfile(source, target)


def rootless_problem():
    """Why this user cannot build the image without root, or ''."""
    user = getpass.getuser()
    if shutil.which("newuidmap") is None or shutil.which("newgidmap") is None:
        return "newuidmap and newgidmap are missing (Debian package uidmap)"
    for name in ("/etc/subuid", "/etc/subgid"):
        try:
            entries = pathlib.Path(name).read_text().split()
        except OSError:
            entries = []
        if not any(line.split(":")[0] in (user, str(os.getuid())) for line in entries):
            return f"{name} has no range for {user} (as root: usermod --add-subuids 100000-165535 " \
                   f"--add-subgids 100000-165535 {user})"
    probe = run(["unshare", "--user", "true"], capture_output=True, text=True, check=False, timeout=30)
    if probe.returncode != 0:
        return f"this machine does not let users make user namespaces ({probe.stderr.strip()})"
    return ""


def require_rootfs_tools():
    if shutil.which("mmdebstrap") is None:
        raise ImageError("mmdebstrap not found; run scripts/install-deps.sh test")
    if rootless():
        problem = rootless_problem()
        if problem:
            raise ImageError(f"the testbed image must be built, and without root that needs user namespaces: "
                             f"{problem}. Alternatively build it once as root: "
                             f"sudo env TESTBED_CACHE={shlex.quote(str(cache_root()))} make testbed-image")


def clean(say=print):
    """Deletes what the testbed tools made in the cache folder, and nothing
    else: refuses a folder they did not make, and one that a run or a build
    is using; the folder itself goes when nothing else is in it."""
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
        for entry in [entry for entry in entries if image_folder(entry) or entry.name == KEPT]:
            remove_tree(entry)
            say(f"testbed-clean: removed {entry}")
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
