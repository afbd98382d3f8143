"""The container testbed: the image's file system on this machine's kernel,
for machines that execute 32-bit x86 code themselves.

bubblewrap runs the job with the image read-only as its root, its own user,
PID, network, IPC and UTS namespaces (no network at all; a display or
process of the host can be neither seen nor reached), a private /tmp, and
the job folder where every guest sees it (job.GUEST_JOB), the one place it
may write. The job's processes live in the container's PID namespace, so
they all end when it ends, and it ends if this process dies. Nothing of the
host's Wine, displays or processes is touched, and it needs no root.
"""
import contextlib
import json
import os
import pathlib
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time

from ..wine import wine_prefix
from . import job
from .testbed import Testbed

BWRAP = "bwrap"
START_LIMIT = 30
STOP_LIMIT = 10


def command(rootfs, job_dir, argv, info_fd=None):
    """The bubblewrap command line that runs argv in the container."""
    line = [BWRAP, *(["--info-fd", str(info_fd)] if info_fd is not None else []), "--unshare-all", "--unshare-user", "--uid", "0", "--gid", "0", "--die-with-parent",
            "--new-session", "--ro-bind", str(rootfs), "/", "--proc", "/proc", "--dev", "/dev",
            "--tmpfs", "/dev/shm", "--tmpfs", "/tmp", "--tmpfs", "/run", "--tmpfs", "/var/tmp",
            "--dir", job.ENVIRONMENT["HOME"], "--clearenv"]
    for name, value in job.ENVIRONMENT.items():
        line += ["--setenv", name, value]
    if job_dir is not None:
        line += ["--tmpfs", str(job.GUEST_JOB.parent), "--bind", str(job_dir), str(job.GUEST_JOB),
                 "--chdir", str(job.GUEST_JOB)]
    return [*line, "--", *argv]


def i386_program():
    """The smallest 32-bit x86 Linux program: it ends at once with exit code 0
    (an ELF header, one loadable segment, and `exit(0)` made with int 0x80)."""
    base = 0x08048000
    code = bytes([0xB8, 1, 0, 0, 0,   # mov eax, 1 (exit)
                  0x31, 0xDB,         # xor ebx, ebx
                  0xCD, 0x80])        # int 0x80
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


def runs_i386():
    """'' if this machine's kernel runs 32-bit x86 programs itself, else why not."""
    emulator = i386_by_emulation()
    if emulator:
        return (f"32-bit x86 programs run here only through an emulator (binfmt_misc entry {emulator}), "
                "far too slowly for Wine")
    with tempfile.TemporaryDirectory(prefix="expired-i386-") as folder:
        program = pathlib.Path(folder) / "exit0"
        program.write_bytes(i386_program())
        program.chmod(0o755)
        try:
            result = subprocess.run([str(program)], capture_output=True, timeout=10, check=False)
        except OSError as error:
            return f"this machine cannot execute 32-bit x86 code ({error.strerror})"
    return "" if result.returncode == 0 else f"a 32-bit x86 program failed here (exit code {result.returncode})"


class Container(Testbed):
    name = "container"
    time_scale = 1.5
    bench_starts = 15

    def __init__(self):
        self.wine = None

    def quick_problem(self):
        """Why this machine cannot use the testbed, from what can be seen without the image; or ''."""
        if shutil.which(BWRAP) is None:
            return "bubblewrap is not installed (scripts/install-deps.sh test installs it)"
        probe = subprocess.run([BWRAP, "--unshare-all", "--unshare-user", "--ro-bind", "/", "/", "true"],
                               capture_output=True, text=True, timeout=START_LIMIT, check=False)
        if probe.returncode != 0:
            return (f"bubblewrap cannot make a container here: {probe.stderr.strip() or probe.returncode} "
                    "(this machine may forbid user namespaces: sysctl kernel.unprivileged_userns_clone=1, "
                    "or run as root)")
        return runs_i386()

    def prove(self, image, clock, work_dir):
        """Runs the image's own 32-bit Wine loader in the container."""
        try:
            result = subprocess.run(command(image.rootfs, None, [wine_prefix.WINE32.wine, "--version"]),
                                    capture_output=True, text=True, timeout=START_LIMIT, check=False)
        except subprocess.TimeoutExpired:
            return f"the image's 32-bit Wine did not answer within {START_LIMIT} s in the container"
        said = (result.stdout + result.stderr).strip()
        if result.returncode != 0 or not result.stdout.startswith("wine-"):
            return f"the image's 32-bit Wine does not run in the container (exit code {result.returncode}): {said}"
        self.wine = result.stdout.strip()
        clock.log(f"container: the image's 32-bit Wine runs here ({self.wine})")
        return ""

    def wine_version(self, image):
        """What the image's 32-bit Wine said in the proof; else what its package says."""
        return self.wine or image.package_wine_version()

    def run(self, image, job_dir, work_dir, clock, limit):
        job_dir, work_dir = pathlib.Path(job_dir).resolve(), pathlib.Path(work_dir)
        work_dir.mkdir(parents=True, exist_ok=True)
        started = time.monotonic()
        job.set_budget(job_dir, limit - STOP_LIMIT - 10)
        clock.log("starting the container")
        with running(image.rootfs, job_dir, ["/bin/sh", f"./{job.SCRIPT}"]) as process:
            follower = job.Follower(clock, "job", limit - STOP_LIMIT)
            while True:
                chunk = job.read_available(process.stdout.fileno(), 0.2)
                if chunk is None:
                    break
                for line in follower.feed(chunk):
                    follower.show(line)
                if follower.overdue():
                    raise job.TestbedError(f"stage job: no end within {follower.limit:.0f} s, so the container "
                                           f"was stopped; its output ended with:\n"
                                           + "\n".join("    " + line for line in follower.lines[-25:]))
            for line in follower.feed(b"\n") if follower.pending else []:
                follower.show(line)
            exit_code = process.wait(timeout=STOP_LIMIT)
        if exit_code != 0 and follower.lines and follower.lines[0].startswith(f"{BWRAP}: "):
            raise job.TestbedError(f"stage start: bubblewrap could not make the container: {follower.lines[0]}")
        clock.log(f"the container has ended; job exit code {exit_code}")
        return job.JobRun(exit_code, follower.lines, job_dir / job.OUT, time.monotonic() - started)


@contextlib.contextmanager
def running(rootfs, job_dir, argv):
    """A running container; on the way out, whatever happens, its first
    process is killed, which ends every process of its PID namespace, and the
    namespace is waited for until it is gone."""
    info_read, info_write = os.pipe()
    try:
        process = subprocess.Popen(command(rootfs, job_dir, argv, info_fd=info_write), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, pass_fds=[info_write],
                                   start_new_session=True)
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
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        process.stdout.close()
        if first is not None:
            # The pidfd becomes readable once the process has ended, and the
            # kernel ends a PID namespace's first process last.
            select.select([first], [], [], STOP_LIMIT)
            os.close(first)


def first_process(info):
    """A pidfd of the container's first process, from what bubblewrap reports
    on its info pipe (None if it reported nothing: it could not start)."""
    text = b""
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        chunk = job.read_available(info, deadline - time.monotonic())
        if not chunk:
            break
        text += chunk
        with contextlib.suppress(ValueError):
            return os.pidfd_open(json.loads(text)["child-pid"])
    return None


TESTBED = Container()
