"""The container testbed: the image's file system on this machine's kernel,
for machines that execute 32-bit x86 code themselves.

bubblewrap runs the job with the image read-only as its root, its own user,
PID, network, IPC and UTS namespaces (no network at all; a display or
process of the host can be neither seen nor reached), a private /tmp, and
the job folder where every guest sees it (job.GUEST_JOB), the one place it
may write. The job's processes live in the container's PID namespace, so
they all end when it ends, and it ends if this process dies. Nothing of the
host's Wine, displays or processes is touched, and it needs no root.

Its layer beside the image's file system holds the ready 32-bit prefix that
every run copies, made once by the same job that makes a VM's (job.py), in
the container; runs see it read-only where every testbed keeps it.
"""
import contextlib
import json
import os
import pathlib
import select
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import time

from .. import limits
from ..lines import read_available
from ..wine import wine_prefix
from . import cache, image as image_module
from . import job
from .testbed import Nesting, Testbed

BWRAP = "bwrap"
# Free space that making the layer takes: it takes 0.6 GB.
PREFIX_SPACE = 700 * 10**6
# The layer's folder that the container sees where the ready prefix's folder is.
PREFIX_FOLDER = "lib"
# What makes the layer: its key is a hash of these and of all they need (recipe.py).
BUILDERS = [__name__, "tools.make_prefix"]


def layer(image):
    """The container's layer of the image: the ready prefix, in lib/."""
    return image_module.layer(image, "container", BUILDERS)


def command(rootfs, job_dir, argv, info_fd=None, binds=()):
    """The bubblewrap command line that runs argv in the container; binds:
    (host folder, guest folder, writable) that it sees besides the image."""
    line = [BWRAP, *(["--info-fd", str(info_fd)] if info_fd is not None else []), "--unshare-all",
            "--unshare-user", "--uid", "0", "--gid", "0", "--die-with-parent",
            "--new-session", "--ro-bind", str(rootfs), "/", "--proc", "/proc", "--dev", "/dev",
            "--tmpfs", "/dev/shm", "--tmpfs", "/tmp", "--tmpfs", "/run", "--tmpfs", "/var/tmp",
            "--dir", job.ENVIRONMENT["HOME"], "--clearenv"]
    for name, value in job.ENVIRONMENT.items():
        line += ["--setenv", name, value]
    for source, target, writable in binds:
        line += ["--bind" if writable else "--ro-bind", str(source), str(target)]
    if job_dir is not None:
        line += ["--tmpfs", str(job.GUEST_JOB.parent), "--bind", str(job_dir), str(job.GUEST_JOB),
                 "--chdir", str(job.GUEST_JOB)]
    return [*line, "--", *argv]


I386_BASE = 0x08048000
I386_HEADERS = 52 + 32
EXIT_0 = bytes([0xB8, 1, 0, 0, 0,   # mov eax, 1 (exit)
                0x31, 0xDB,         # xor ebx, ebx
                0xCD, 0x80])        # int 0x80


def i386_program(code=EXIT_0):
    """A 32-bit x86 Linux program: an ELF header, one loadable segment, and the
    code, which starts at I386_BASE + I386_HEADERS; by default the smallest
    program there is, which ends at once with exit code 0 (exit made with int 0x80)."""
    base = I386_BASE
    header_size, segment_size = 52, 32
    size = header_size + segment_size + len(code)
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)  # 32-bit, little-endian, version 1
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + header_size + segment_size, header_size, 0, 0,
                                 header_size, segment_size, 1, 0, 0, 0)
    segment = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
    return header + segment + code


def i386_by_emulation():
    """The binfmt_misc entry that hands 32-bit x86 programs to an emulator, if one is on."""
    folder = pathlib.Path("/proc/sys/fs/binfmt_misc")
    for entry in sorted(folder.glob("*")) if folder.is_dir() else []:
        try:
            text = entry.read_text()
        except OSError:
            continue
        # The magic of an i386 ELF executable: ident bytes, then e_type 2, e_machine 3.
        if text.startswith("enabled") and "magic 7f454c4601010100000000000000000002000300" in text:
            return entry.name
    return None


def noexec(folder):
    """Whether programs may not run from the folder's file system (mounted noexec)."""
    return bool(os.statvfs(folder).f_flag & os.ST_NOEXEC)


def probe_folder():
    """Where the 32-bit probe may run: the temporary folder, or else the image's
    cache (which the container runs programs from anyway); None if both are noexec."""
    for folder in (pathlib.Path(tempfile.gettempdir()), cache.cache_root()):
        folder.mkdir(parents=True, exist_ok=True)
        if not noexec(folder):
            return folder
    return None


def runs_i386():
    """'' if this machine's kernel runs 32-bit x86 programs itself, else why not."""
    emulator = i386_by_emulation()
    if emulator:
        return (f"32-bit x86 programs run here only through an emulator (binfmt_misc entry {emulator}), "
                "far too slowly for Wine")
    place = probe_folder()
    if place is None:
        return (f"no 32-bit program can be tried here: {tempfile.gettempdir()} and {cache.cache_root()} "
                "are on noexec mounts (set TMPDIR or TESTBED_CACHE to a folder where programs may run)")
    with tempfile.TemporaryDirectory(prefix="expired-i386-", dir=place) as folder:
        program = pathlib.Path(folder) / "exit0"
        program.write_bytes(i386_program())
        program.chmod(0o755)
        try:
            result = subprocess.run([str(program)], capture_output=True, timeout=limits.TOOL.seconds, check=False)
        except OSError as error:
            if noexec(folder):
                return f"no 32-bit program can be tried here: {place} is on a noexec mount"
            return f"this machine cannot execute 32-bit x86 code ({error.strerror})"
    return "" if result.returncode == 0 else f"a 32-bit x86 program failed here (exit code {result.returncode})"


class Container(Testbed):
    name = "container"
    # A start to the box took 1.3 to 1.5 times as long as the 64-bit twin's natively.
    time_scale = 1.5
    bench_starts = 15
    prepare_limit = limits.CONTAINER_PREPARE
    # Inside the emulated VM its kernel runs the 32-bit code, as fast as that
    # VM runs anything: a start to the box took 8 to 13 times as long as
    # natively (make test-routes).
    nesting = Nesting(time_scale=12)

    def __init__(self):
        self.wine = None

    def quick_problem(self):
        """Why this machine cannot use the testbed, from what can be seen without the image; or ''."""
        if shutil.which(BWRAP) is None:
            return "bubblewrap is not installed (scripts/install-deps.sh test installs it)"
        probe = subprocess.run([BWRAP, "--unshare-all", "--unshare-user", "--ro-bind", "/", "/", "true"],
                               capture_output=True, text=True, timeout=limits.CONTAINER_START.seconds, check=False)
        if probe.returncode != 0:
            return (f"bubblewrap cannot make a container here: {probe.stderr.strip() or probe.returncode} "
                    "(this machine may forbid user namespaces: sysctl kernel.unprivileged_userns_clone=1, "
                    "or run as root)")
        return runs_i386()

    def prove(self, image, clock, work_dir, scale=1):
        """Runs a 32-bit Windows program under the image's 32-bit Wine in the
        container, in a throwaway copy of the ready win32 prefix (made first,
        by the image's Wine in the container, if the layer lacks it): Wine's
        loader, its memory layout, its server and a win32 prefix all work."""
        work_dir = pathlib.Path(work_dir)
        try:
            self.prepare(image, clock, work_dir)
            quiet = " ".join(f"{name}={shlex.quote(value)}" for name, value in wine_prefix.WINE_QUIET.items())
            proof = work_dir / "proof-job"
            job.prepare(proof, {}, f"cp -a {job.READY_PREFIX} /tmp/proof-prefix && "
                                   f"{quiet} WINEPREFIX=/tmp/proof-prefix WINEARCH={wine_prefix.WINE32.arch} "
                                   f"{wine_prefix.WINE32.wine} cmd /c exit 7; echo \"cmd ended with $?\"", {})
            run = self.run(image, proof, work_dir / "proof", clock, limits.CONTAINER_PROOF.seconds * scale)
        except (job.TestbedError, image_module.ImageError) as error:
            return f"the image's 32-bit Wine does not work in the container: {str(error).splitlines()[0]}"
        if "cmd ended with 7" not in run.lines:
            return ("the image's 32-bit Wine does not work in the container: a 32-bit Windows program (cmd /c exit 7) "
                    f"did not end with its exit code 7; it said: {' | '.join(run.lines[-5:]) or 'nothing'}")
        clock.log(f"container: a 32-bit Windows program runs here under the image's {self.wine}")
        return ""

    def prepare(self, image, clock, work_dir):
        """The image's file system and the ready prefix, made in the container
        by the image's 32-bit Wine if the layer lacks it."""
        image.ensure_rootfs(clock)
        target = layer(image)

        def make(folder):
            clock.log("container layer: the ready 32-bit Wine prefix, made in the container")
            made = pathlib.Path(work_dir) / "ready-prefix"
            shutil.rmtree(made, ignore_errors=True)
            job.prepare(made / "job", {}, job.make_prefix_commands(self.time_scale), {})
            (folder / PREFIX_FOLDER).mkdir()
            run = self._run(image, made / "job", made, clock, limits.CONTAINER_PREPARE.seconds,
                            [(folder / PREFIX_FOLDER, job.READY_PREFIX.parent, True)])
            (folder / "wine-version").write_text(job.prefix_made_by(run) + "\n")
            shutil.rmtree(made, ignore_errors=True)
        target.ensure(clock, make, PREFIX_SPACE)
        self.wine = (target.folder / "wine-version").read_text().strip()

    def wine_version(self, image):
        """The Wine that made the ready prefix, as it said; else what its package says."""
        return self.wine or image.package_wine_version()

    def adopt_guest_layer(self, image, disks):
        """The ready prefix of the VM's own disk is the layer's."""
        target = layer(image)
        target.folder.mkdir(parents=True, exist_ok=True)
        (target.folder / PREFIX_FOLDER).symlink_to(job.READY_PREFIX.parent)
        (target.folder / "wine-version").write_text(image.package_wine_version() + "\n")
        target.seal(target.folder)

    def run(self, image, job_dir, work_dir, clock, limit, *, interactive=False, state=None, inner=None):
        """Runs the job; with `state`, a folder, the container's /tmp is there and
        stays (a later run with the same folder goes on from it). The ready
        prefix is there once prepare() has made the layer; jobs that need no
        32-bit code run without it on any machine, where the layer cannot be
        made. It hosts no other testbed (`inner`)."""
        target = layer(image)
        binds = [(target.folder / PREFIX_FOLDER, job.READY_PREFIX.parent, False)] if target.ready() else []
        if state is not None:
            (pathlib.Path(state) / "tmp").mkdir(parents=True, exist_ok=True)
            binds.append((pathlib.Path(state) / "tmp", "/tmp", True))
        if interactive:
            return self._run_interactive(image, job_dir, clock, limit, binds)
        return self._run(image, job_dir, work_dir, clock, limit, binds)

    def _run_interactive(self, image, job_dir, clock, limit, binds):
        """A job with this process's terminal (a shell), for as long as it lasts, up to `limit`."""
        job_dir = pathlib.Path(job_dir).resolve()
        started = time.monotonic()
        job.set_budget(job_dir, limit)
        clock.log("starting the container")
        with running(image.rootfs, job_dir, ["/bin/sh", f"./{job.SCRIPT}"], binds, interactive=True) as process:
            try:
                exit_code = process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                raise job.TestbedError(f"stage job: the shell lasted more than {limit:.0f} s and was "
                                       "stopped") from None
        return job.JobRun(exit_code, [], job_dir / job.OUT, time.monotonic() - started)

    def _run(self, image, job_dir, work_dir, clock, limit, binds):
        job_dir, work_dir = pathlib.Path(job_dir).resolve(), pathlib.Path(work_dir)
        work_dir.mkdir(parents=True, exist_ok=True)
        started = time.monotonic()
        stop = limits.CONTAINER_STOP.seconds
        job.set_budget(job_dir, limit - stop - limits.JOB_SPARE)
        clock.log("starting the container")
        with running(image.rootfs, job_dir, ["/bin/sh", f"./{job.SCRIPT}"], binds) as process:
            follower = job.Follower(clock, "job", limit - stop)
            while True:
                chunk = read_available(process.stdout.fileno(), 0.2)
                for line in follower.feed(chunk or b"", ended=chunk is None):
                    follower.show(line)
                if chunk is None:
                    break
                if follower.overdue():
                    raise job.TestbedError(f"{follower.overrun('the container')}; its output ended with:\n"
                                           f"{follower.tail()}")
            try:
                exit_code = process.wait(timeout=stop)
            except subprocess.TimeoutExpired:
                raise job.TestbedError(f"stage stop: the container did not end {limits.CONTAINER_STOP.within(stop)} "
                                       f"after its job's output had ended, so it was stopped; its output ended "
                                       f"with:\n{follower.tail()}") from None
        if exit_code != 0 and follower.lines and follower.lines[0].startswith(f"{BWRAP}: "):
            raise job.TestbedError(f"stage start: bubblewrap could not make the container: {follower.lines[0]}")
        clock.log(f"the container has ended; job exit code {exit_code}")
        return job.JobRun(exit_code, follower.lines, job_dir / job.OUT, time.monotonic() - started)


@contextlib.contextmanager
def running(rootfs, job_dir, argv, binds=(), interactive=False):
    """A running container; on the way out, whatever happens, its first
    process is killed, which ends every process of its PID namespace, and the
    namespace is waited for until it is gone. An interactive one has this
    process's terminal; otherwise its output is in the process's stdout."""
    info_read, info_write = os.pipe()
    try:
        process = subprocess.Popen(command(rootfs, job_dir, argv, info_fd=info_write, binds=binds),
                                   stdin=None if interactive else subprocess.DEVNULL,
                                   stdout=None if interactive else subprocess.PIPE,
                                   stderr=None if interactive else subprocess.STDOUT, pass_fds=[info_write],
                                   start_new_session=not interactive)
    except OSError as error:
        raise job.TestbedError(f"stage start: cannot run {BWRAP}: {error.strerror}") from None
    finally:
        os.close(info_write)
    first = None
    try:
        first = first_process(info_read)
        yield process
    finally:
        os.close(info_read)
        if first is not None:
            with contextlib.suppress(OSError):
                signal.pidfd_send_signal(first, signal.SIGKILL)
        if process.poll() is None:
            # Its own session, unless it shares this process's terminal.
            os.killpg(process.pid, signal.SIGKILL) if not interactive else process.kill()
        process.wait()
        if process.stdout:
            process.stdout.close()
        if first is not None:
            # The pidfd becomes readable once the process has ended, and the
            # kernel ends a PID namespace's first process last.
            select.select([first], [], [], limits.CONTAINER_STOP.seconds)
            os.close(first)


def first_process(info):
    """A pidfd of the container's first process, from what bubblewrap reports
    on its info pipe (None if it reported nothing: it could not start)."""
    text = b""
    deadline = time.monotonic() + limits.CONTAINER_START.seconds
    while time.monotonic() < deadline:
        chunk = read_available(info, deadline - time.monotonic())
        if not chunk:
            break
        text += chunk
        with contextlib.suppress(ValueError):
            return os.pidfd_open(json.loads(text)["child-pid"])
    return None


TESTBED = Container()
