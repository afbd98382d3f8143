"""The 32-bit testbeds' image: Debian 12 (amd64 with i386 multiarch) with
32-bit Wine, Xvfb, Python and a kernel, and no more of them than the
testbeds use (rootfs.py says what, sources.py from where), kept in the
testbeds' cache folder (cache.py); `python3 -m tools.testbed image` makes it.

The image is the cache's subfolder named after a hash of its recipe
(recipe.py), reused until the recipe changes. It is made of parts (Part):
its file system, rootfs/, made by mmdebstrap, on which the container testbed
runs as it is, read-only; and the layers that the testbeds add beside it
(Layer). Each part is made beside its place, sealed with a manifest
(manifest.py), renamed into its place and marked complete; it is checked
against its manifest and held before every use, so that a half-made or
damaged part is never used: one whose completion mark is missing is made
again, a damaged one is named.

As root, mmdebstrap runs in root mode; otherwise in unshare mode, which needs
user namespaces and a subordinate ID range (/etc/subuid, /etc/subgid): the
file system's files are then owned by that range, and everything that must
see them as root's runs as the range's root, through `mmdebstrap
--unshare-helper`; that root may not write in this user's folders, so it
reads, and hands what it found back on its output. As root, a
build's mmdebstrap runs in a PID namespace of its own, so that all of it ends
with its first process.
"""
import contextlib
import getpass
import json
import os
import pathlib
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import time

from .. import PROJECT_DIR, limits
from . import cache, manifest, recipe
from .rootfs import ImageError, mmdebstrap_command, recipe_key, rootless

# Free space that making the file system needs: it takes 1.1 GB once made,
# and 1.4 GB at its largest, with apt's downloads, while it is made.
ROOTFS_SPACE = 2 * 10**9
# Below this much free space a running build counts the disk as full, and stops.
FULL_BELOW = 64 * 2**20
POLL = 2
# The parts' marks: a complete part has its manifest, its stamp and then this;
# and what making it took (MADE: its size on disk and the seconds).
COMPLETE = "complete"
MANIFEST = "manifest"
STAMP = "verified"
MADE = "made"


def free_space(folder):
    return shutil.disk_usage(folder).free


def gigabytes(count):
    return f"{count / 10**9:.1f} GB"


def require_space(folder, needed, what):
    free = free_space(folder)
    if free < needed:
        raise ImageError(f"{what} needs about {gigabytes(needed)} of free space, and the disk of {folder} has "
                         f"{gigabytes(free)}; free some space, or set {cache.SETTING} to a folder on a larger disk")


def damaged(problem):
    return ImageError(f"the testbed image is damaged: {problem}. Run `make testbed-clean` to delete it; "
                      "the next run makes it again")


def mark_complete(path):
    path.write_text(time.strftime("%Y-%m-%d %H:%M:%S\n"))


class Part:
    """A part of the image in a folder of the image's folder: made in
    building-NAME-PID beside its place, sealed with the manifest that it is
    checked by, renamed into its place and marked complete; before each use
    checked and held by the process (a part of an earlier key is removed only
    when no process holds it)."""
    # Whether its files belong to the image's owner, the subordinate ID range
    # when not root: then only that owner may list and check them.
    owned_by_image = False

    def __init__(self, image, name, folder, what):
        self.image, self.name, self.folder, self.what = image, name, folder, what

    def mark(self, name, folder=None):
        """The path of the mark `name` of the part in `folder` (by default its place)."""
        return (folder or self.folder) / name

    def holder(self):
        """The folder whose lock holds the part."""
        return self.folder

    def older(self):
        """The folders of earlier keys that this part replaces, each with what it is."""
        return []

    def require_tools(self):
        """Raises ImageError if this machine cannot make the part (checked before waiting for a build)."""

    def ready(self):
        return self.mark(COMPLETE).is_file()

    def by_owner(self, request):
        """manifest.py's answer to a reader's request, found as the image's owner,
        who may read the part but not write in this user's folders: the marks
        are written here, by this user."""
        try:
            said = cache.run(cache.as_image_owner([sys.executable, "-m", manifest.__name__]),
                             input=json.dumps(request), capture_output=True, text=True, check=False, cwd=PROJECT_DIR,
                             env={**os.environ, "PYTHONPATH": str(PROJECT_DIR)}, timeout=limits.IMAGE_READ.seconds)
        except subprocess.TimeoutExpired:
            raise ImageError(f"{limits.IMAGE_READ.overrun(limits.IMAGE_READ.seconds)}: {request['folder']}") from None
        if said.returncode != 0:
            raise ImageError(f"could not read {request['folder']} as the image's owner: "
                             f"{said.stderr.strip() or f'exit code {said.returncode}'}")
        return json.loads(said.stdout)

    def reader(self):
        """What reads the part for its manifest: the image's owner if only it
        may (None: this process)."""
        return self.by_owner if self.owned_by_image and rootless() else None

    def check(self):
        """Checks the part in its place against its manifest; ImageError, naming what is wrong, if it is damaged."""
        problem = manifest.check(self.folder, self.mark(MANIFEST), self.mark(STAMP), self.reader())
        if problem:
            raise damaged(problem)

    def checked(self):
        """Whether the part is complete, checked and held for this process; False
        if it is not complete or gone. A damaged part raises ImageError."""
        return cache.hold(self.holder(), self.ready, self.check)

    def disk_usage(self, folder):
        """The bytes that the part in `folder` takes on disk."""
        command = ["du", "-s", "-B1", "--", str(folder)]
        said = cache.run(cache.as_image_owner(command) if self.owned_by_image else command, capture_output=True,
                         text=True, check=False, timeout=limits.TOOL.seconds)
        return int(said.stdout.split()[0]) if said.returncode == 0 else None

    def figures(self):
        """(the part's name, its bytes on disk, the seconds making it took), as recorded when it was made; or None."""
        try:
            made = json.loads(self.mark(MADE).read_text())
            return self.name, made["bytes"], made["seconds"]
        except (OSError, ValueError, KeyError, TypeError):
            return None

    def seal(self, folder):
        """Seals the part made in `folder`: writes its manifest and stamp, renames
        it into its place if it was made beside it, and marks it complete."""
        skip = [COMPLETE, MADE] if self.mark(COMPLETE, folder).parent == folder else []
        manifest.seal(folder, self.mark(MANIFEST, folder), self.mark(STAMP, folder), skip, self.reader())
        if folder != self.folder:
            os.rename(folder, self.folder)
        mark_complete(self.mark(COMPLETE))

    def ensure(self, clock, make, space):
        """The part, made if missing or unfinished, then checked and held for this
        process: make(folder) fills a new, empty folder beside its place; the
        part takes about `space` bytes. True if this made it."""
        cache.use(self.image.root, clock)
        if self.checked():
            return False
        self.require_tools()
        with cache.building(self.image.root, clock):
            if self.checked():
                return False
            for old, why in self.older():
                cache.remove_unused(old, clock, why)
            stale = sorted(self.image.folder.glob(f"building-{self.name}-*"))
            if os.path.lexists(self.folder):
                stale.append(self.folder)
            for folder in stale:
                clock.log(f"removing {folder}: its build did not finish")
                cache.remove_tree(folder)
            require_space(self.image.root, space, self.what)
            self.image.folder.mkdir(exist_ok=True)
            work = self.image.folder / f"building-{self.name}-{os.getpid()}"
            work.mkdir()
            started = time.monotonic()
            try:
                make(work)
                self.mark(MADE, work).write_text(json.dumps({"bytes": self.disk_usage(work),
                                                             "seconds": round(time.monotonic() - started)}) + "\n")
                clock.log(f"listing the files of {self.what} with their types, modes, owners, sizes and SHA-256, "
                          "to check it by before use")
                self.seal(work)
            except BaseException:
                clock.log(f"{self.what} was not finished; removing {work}")
                cache.remove_tree(work)
                raise
            self.checked()
        return True


class Layer(Part):
    """A part that a testbed adds beside the image's file system, made once and
    kept: the folder NAME-KEY in the image's folder, where KEY is a hash of
    what decides its content (recipe.py), with its marks inside it."""

    def __init__(self, image, name, key):
        super().__init__(image, name, image.folder / f"{name}-{key}", f"the testbed image's {name} layer")

    def older(self):
        return [(old, f"a {self.name} layer of an earlier recipe")
                for old in sorted(self.image.folder.glob(f"{self.name}-*")) if old != self.folder]


class FileSystem(Part):
    """The image's file system, rootfs/, made by mmdebstrap: with its marks
    beside it (rootfs.NAME), for it is the container's root as it is, and held
    by the image's folder, which goes whole when a new recipe replaces it."""
    owned_by_image = True

    def __init__(self, image):
        super().__init__(image, "rootfs", image.folder / "rootfs", "the testbed image's file system")

    def mark(self, name, folder=None):
        return self.image.folder / f"rootfs.{name}"

    def holder(self):
        return self.image.folder

    def older(self):
        return [(old, "an image of an earlier recipe") for old in sorted(self.image.root.iterdir())
                if cache.image_folder(old) and old != self.image.folder]

    def require_tools(self):
        require_rootfs_tools(self.image.root)

    def make(self, clock, target):
        """Installs Debian in the empty folder `target`, with mmdebstrap's log
        and scratch space in a folder beside it."""
        work = target.with_name(f"{target.name}-work")
        work.mkdir()
        try:
            command, env = mmdebstrap_command(target, work, clock)
            run_logged(clock, command, work / "mmdebstrap.log", limits.MMDEBSTRAP.seconds, "installing Debian", env)
        finally:
            cache.remove_tree(work)


class Image:
    """One recipe's image in the cache."""

    def __init__(self, root=None):
        self.root = pathlib.Path(root) if root else cache.cache_root()
        self.key = recipe_key()
        self.folder = self.root / f"image-{self.key}"
        self.filesystem = FileSystem(self)
        self.rootfs = self.filesystem.folder

    def package_wine_version(self):
        """The 32-bit Wine of the image, as its package names it."""
        status = (self.rootfs / "var/lib/dpkg/status").read_text(errors="replace")
        for block in status.split("\n\n"):
            if block.startswith("Package: wine32\n"):
                version = next(line.split(" ", 1)[1] for line in block.splitlines() if line.startswith("Version: "))
                upstream = version.split(":", 1)[-1].split("~", 1)[0].split("-", 1)[0]
                return f"wine-{upstream} (Debian {version})"
        return "wine (version unknown)"

    def figures(self):
        """What each part of the image that is there took to make: (its name, bytes on disk, seconds)."""
        layers = [Layer(self, folder.name.rsplit("-", 1)[0], folder.name.rsplit("-", 1)[1])
                  for folder in sorted(self.folder.glob("*-*")) if folder.is_dir() and not folder.name.startswith("building-")]
        return [figures for part in [self.filesystem, *layers] if (figures := part.figures())]

    def ensure_rootfs(self, clock):
        """The file system, made if missing or unfinished, checked and held for this process."""
        if self.filesystem.ensure(clock, lambda target: self.filesystem.make(clock, target), ROOTFS_SPACE):
            clock.log(f"file system ready in {self.rootfs} ({self.package_wine_version()})")


def run_logged(clock, command, log_file, timeout, what, env=None):
    """Runs one long step of a build, with its output in log_file: says every
    limits.QUIET_REPORT s that it is still going, and stops it if it overruns `timeout`
    or the disk fills up. As root, it runs in a PID namespace of its own, so
    that all of it ends with its first process."""
    clock.log(f"{what}: {' '.join(command[:2])} ... (log: {log_file})")
    if not rootless():
        command = ["unshare", "--pid", "--fork", "--kill-child=SIGKILL", "--mount-proc", "--", *command]
    with open(log_file, "wb") as output:
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=env, start_new_session=True, preexec_fn=cache.tied,
                                   pass_fds=cache.build_descriptors())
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
            if time.monotonic() - said >= limits.QUIET_REPORT:
                said = time.monotonic()
                last = [line for line in log_file.read_text(errors="replace").splitlines() if line.strip()]
                clock.log(f"  still {what}; last: {last[-1][:100] if last else '(nothing yet)'}")
    finally:
        stop_group(process)
    if process.returncode != 0:
        tail = "\n".join("    " + line for line in log_file.read_text(errors="replace").splitlines()[-15:])
        raise ImageError(f"{what} failed (exit code {process.returncode}); the end of {log_file}:\n{tail}")


def stop_group(process, grace=limits.IMAGE_STOP_GRACE.seconds):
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


def layer_key(builders, root=PROJECT_DIR):
    """A hash of everything that decides what a layer made by `builders` holds besides the file system."""
    return recipe.key(root, builders, [recipe_key(root)])


def layer(image, name, builders):
    """The layer NAME of the image that `builders` (module names) make."""
    return Layer(image, name, layer_key(builders))


def copy_out(source, target):
    """Copies a file of the image out to one of this user's own."""
    if rootless():
        with open(target, "wb") as out:
            copied = cache.run(cache.as_image_owner(["cat", "--", str(source)]), stdout=out,
                               stderr=subprocess.PIPE, check=False, timeout=limits.TOOL.seconds)
        if copied.returncode != 0:
            raise ImageError(f"could not read {source}: {copied.stderr.decode(errors='replace').strip()}")
    else:
        shutil.copyfile(source, target)


def rootless_problem(root):
    """Why this user cannot build the image in the cache folder `root` without root, or ''."""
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
    probe = cache.run(["unshare", "--user", "true"], capture_output=True, text=True, check=False,
                      timeout=limits.TOOL.seconds)
    if probe.returncode != 0:
        return f"this machine does not let users make user namespaces ({probe.stderr.strip()})"
    # The image's owner is another user to this one's folders: it must be let
    # through each folder above the cache (as a home made with useradd -m does).
    for folder in [*reversed(root.parents), root]:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return (f"the image's owner, the root of your subordinate range, cannot reach {root}: {folder} does not "
                    f"let other users in (chmod o+x {shlex.quote(str(folder))}, or set {cache.SETTING} to a folder "
                    "it can reach)")
    return ""


def require_rootfs_tools(root):
    """Raises ImageError if this machine cannot make the file system in the cache folder `root`."""
    if shutil.which("mmdebstrap") is None:
        raise ImageError("mmdebstrap not found; run scripts/install-deps.sh test")
    if rootless():
        problem = rootless_problem(root)
        if problem:
            raise ImageError(f"the testbed image must be built, and without root mmdebstrap builds it in a user "
                             f"namespace whose ids are your subordinate range: {problem}. Or run the 32-bit "
                             "testbeds as root")
