"""The 32-bit testbeds' image: Debian 12 (amd64 with i386 multiarch) with
32-bit and 64-bit Wine, Xvfb, Python and a kernel, from Debian's archive
alone; and the cache that keeps it (`python3 -m tools.testbed image` makes it).

The image lives in a cache folder outside the build tree (TESTBED_CACHE,
default ~/.cache/expired-notice/testbed), in a subfolder named after a hash
of this recipe, and is reused until the recipe changes. Its file system,
rootfs/, is made by mmdebstrap; the container testbed runs on it as it is,
read-only. The VM testbeds add a layer of their own beside it (vm.py).

Each part is made in a temporary folder and renamed into place only when
complete, so an interrupted build leaves nothing that a later run would use.
As root, mmdebstrap runs in root mode; otherwise in unshare mode, which needs
user namespaces and a subordinate ID range (/etc/subuid, /etc/subgid): the
files are then owned by that range, and everything that must see them as
root's runs through `mmdebstrap --unshare-helper`.
"""
import contextlib
import fcntl
import getpass
import hashlib
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import time

from .. import PROJECT_DIR, progress

SUITE = "bookworm"
SOURCES = [f"deb http://deb.debian.org/debian {SUITE} main",
           f"deb http://deb.debian.org/debian {SUITE}-updates main",
           f"deb http://deb.debian.org/debian-security {SUITE}-security main"]
PACKAGES = ["linux-image-amd64", "kmod", "mount",
            "wine", "wine64", "wine32:i386", "fonts-wine", "xvfb", "python3", "python3-xlib"]
# The longest the file system may take to make (choice.SET_UP_LIMIT counts it in).
MMDEBSTRAP_TIMEOUT = 30 * 60


class ImageError(Exception):
    pass


def cache_root():
    """TESTBED_CACHE (a relative one is relative to the project folder), else the default."""
    explicit = os.environ.get("TESTBED_CACHE")
    if explicit:
        return PROJECT_DIR / explicit
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base).absolute() / "expired-notice" / "testbed"


def hash_of(parts):
    return hashlib.sha256("\0".join(parts).encode()).hexdigest()[:16]


def recipe_key():
    """A hash of everything that decides what goes into the file system."""
    return hash_of([SUITE, *SOURCES, *PACKAGES])


def rootless():
    return os.geteuid() != 0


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
        subprocess.run(["umount", "--lazy", mount], check=False, capture_output=True)
    if rootless():
        # Files owned by the subordinate range: emptied from inside it, the
        # folders left behind (owned by this user's folders) from outside.
        subprocess.run(as_image_owner(["rm", "-rf", "--one-file-system", "--", str(path)]),
                       check=False, capture_output=True)
    subprocess.run(["rm", "-rf", "--one-file-system", "--", str(path)], check=True, capture_output=True)


class Image:
    """One recipe's image in the cache."""

    def __init__(self, root=None):
        self.root = root or cache_root()
        self.folder = self.root / f"image-{recipe_key()}"
        self.rootfs = self.folder / "rootfs"

    def has_rootfs(self):
        return (self.folder / "rootfs.complete").is_file()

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
        """Serialises the builds of images in this cache folder."""
        self.root.mkdir(parents=True, exist_ok=True)
        with open(self.root / ".lock", "w") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                clock.log(f"another build of the image is running in {self.root}; waiting for it (up to 60 min)")
                deadline = time.monotonic() + 3600
                while True:
                    try:
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        if time.monotonic() > deadline:
                            raise ImageError(f"gave up waiting for the other image build in {self.root}") from None
                        time.sleep(2)
            yield

    def ensure_rootfs(self, clock):
        if self.has_rootfs():
            return
        require_rootfs_tools()
        with self.lock(clock):
            if self.has_rootfs():
                return
            for old in self.root.glob("image-*"):
                if old != self.folder:
                    clock.log(f"removing {old}, an image of an earlier recipe")
                    remove_tree(old)
            self.folder.mkdir(exist_ok=True)
            for stale in self.folder.glob("building-*"):
                clock.log(f"removing the unfinished build {stale}")
                remove_tree(stale)
            # Made beside its final place: a folder owned by the image's root can
            # be renamed within its parent only, when this user is not root.
            work = self.folder / f"building-{os.getpid()}"
            target = self.folder / f"building-rootfs-{os.getpid()}"
            work.mkdir()
            try:
                build_rootfs(target, work, clock)
                os.rename(target, self.rootfs)
                (self.folder / "rootfs.complete").write_text(time.strftime("%Y-%m-%d %H:%M:%S\n"))
            except BaseException:
                clock.log(f"the image build stopped; removing {target}")
                remove_tree(target)
                remove_tree(work)
                raise
            remove_tree(work)
        clock.log(f"file system ready in {self.rootfs} ({self.package_wine_version()})")

def copy_out(source, target):
    """Copies a file of the image out to one of this user's own."""
    if rootless():
        with open(target, "wb") as out:
            copied = subprocess.run(as_image_owner(["cat", "--", str(source)]), stdout=out,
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
    probe = subprocess.run(["unshare", "--user", "true"], capture_output=True, text=True, check=False)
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


def build_rootfs(target, work, clock):
    clock.log(f"Debian {SUITE} with Wine (32 and 64-bit), Xvfb, Python and a kernel, from Debian's archive "
              f"({'unshare' if rootless() else 'root'} mode; about 3 to 5 minutes)")
    scratch = work / "scratch"
    scratch.mkdir()
    os.chmod(scratch, 0o777)  # mmdebstrap's own scratch space; written from the subordinate range when rootless
    command = ["mmdebstrap", f"--mode={'unshare' if rootless() else 'root'}", "--variant=apt",
               "--architectures=amd64,i386", "--aptopt=Apt::Install-Recommends \"false\"",
               f"--include={','.join(PACKAGES)}",
               SUITE, str(target), *SOURCES]
    run_logged(clock, command, work / "mmdebstrap.log", MMDEBSTRAP_TIMEOUT, "installing Debian",
               env={**os.environ, "TMPDIR": str(scratch)})


def run_logged(clock, command, log_file, timeout, what, env=None):
    """Runs one long step with its output in log_file, saying every 30 s that it is still going."""
    clock.log(f"{what}: {' '.join(command[:2])} ... (log: {log_file})")
    with open(log_file, "wb") as output:
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=env)
        started = time.monotonic()
        try:
            while True:
                try:
                    process.wait(timeout=30)
                    break
                except subprocess.TimeoutExpired:
                    if time.monotonic() - started > timeout:
                        raise ImageError(f"{what} took more than {timeout} s and was stopped; "
                                         f"see {log_file}") from None
                    last = [line for line in log_file.read_text(errors="replace").splitlines() if line.strip()]
                    clock.log(f"  still {what}; last: {last[-1][:100] if last else '(nothing yet)'}")
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    if process.returncode != 0:
        tail = "\n".join("    " + line for line in log_file.read_text(errors="replace").splitlines()[-15:])
        raise ImageError(f"{what} failed (exit code {process.returncode}); the end of {log_file}:\n{tail}")


def clean():
    """Deletes what this recipe and earlier ones put in the cache folder, and nothing else."""
    root = cache_root()
    if not root.is_dir():
        return
    image = Image(root)
    with image.lock(progress.Clock("testbed-clean")):
        for entry in [*root.glob("image-*"), *root.glob("building-*")]:
            remove_tree(entry)
            print(f"testbed-clean: removed {entry}")
    (root / ".lock").unlink(missing_ok=True)
    with contextlib.suppress(OSError):
        root.rmdir()

