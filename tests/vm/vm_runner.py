"""Boots the test VM (tests/vm/vm_image.py makes it) and runs one job in it.

A job is a folder whose job.sh the VM's first process runs (guest_init.sh).
The folder goes in as a second disk, made with `mke2fs -d` without mounting
anything; the job's output comes back line by line over the VM's second
serial port and is shown as it arrives; files the job writes to its disk are
read back with debugfs. The VM's own disk is opened copy-on-write unless the
caller asks to change it, so a run never alters the image.

Every wait has a limit: the boot, the job, the power-off. However a run ends,
the VM is killed if it is still running, and on a failure the error names the
stage and shows the end of the VM's console.
"""
import contextlib
import ctypes
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

QEMU = "qemu-system-x86_64"
MEMORY_MB = 2048
JOB_DISK_MB = 64
POWER_OFF_TIMEOUT = 30
HEARTBEAT_SECONDS = 30
UP_LINE = "expired-vm: up after "
EXIT_LINE = re.compile(r"^expired-vm: job exit (\d+)")
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc")


class VmError(Exception):
    """The VM could not run the job: it did not start, boot or finish in time."""


class Interrupted(BaseException):
    """A signal asked this process to stop; the VM is stopped on the way out."""


def stop_on_signals():
    def interrupt(signum, _frame):
        raise Interrupted(f"stopped by signal {signum}")
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)


def _die_with_parent():
    """Runs in the VM's process before exec: if the runner dies, so does the VM."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def accelerator():
    """KVM where this machine offers it, software emulation otherwise. 32-bit
    programs need the plain qemu64 CPU under emulation: richer models crash them."""
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        return ["-accel", "kvm", "-cpu", "host"], "KVM"
    return ["-accel", "tcg", "-cpu", "qemu64"], "software emulation"


def require_tools():
    missing = [tool for tool in (QEMU, "mke2fs", "debugfs") if shutil.which(tool) is None]
    if missing:
        raise VmError(f"{', '.join(missing)} not found; the VM stage needs QEMU and e2fsprogs "
                      "(scripts/install-deps.sh test installs them)")


class Clock:
    """Prints progress lines that start with a label and the time since the start."""

    def __init__(self, label, log=lambda line: print(line, flush=True)):
        self.label = label
        self.log_line = log
        self.started = time.monotonic()

    def elapsed(self):
        seconds = int(time.monotonic() - self.started)
        return f"{seconds // 60}:{seconds % 60:02d}"

    def log(self, message):
        self.log_line(f"{self.label} [{self.elapsed()}] {message}")


def console_tail(path, lines=25):
    try:
        text = ANSI.sub("", pathlib.Path(path).read_bytes().decode(errors="replace"))
    except OSError:
        return "(no console output)"
    tail = [line.rstrip("\r") for line in text.splitlines() if line.strip()][-lines:]
    return "\n".join("    " + line for line in tail) or "(no console output)"


def make_job_disk(job_dir, disk):
    result = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "job", "-d", str(job_dir), str(disk),
                             f"{JOB_DISK_MB}M"], capture_output=True, text=True, timeout=60, check=False)
    if result.returncode != 0:
        raise VmError(f"could not make the job disk from {job_dir}: {result.stderr.strip()}")


def read_back(disk, guest_path, host_path):
    """Copies a file that the job wrote to its disk out to host_path; False if there is none."""
    pathlib.Path(host_path).unlink(missing_ok=True)
    subprocess.run(["debugfs", "-R", f"dump -p {guest_path} {host_path}", str(disk)],
                   capture_output=True, timeout=60, check=False)
    return pathlib.Path(host_path).is_file() and pathlib.Path(host_path).stat().st_size > 0


class JobRun:
    """Output and result of one job."""

    def __init__(self, exit_code, lines, job_disk, seconds):
        self.exit_code = exit_code
        self.lines = lines
        self.job_disk = job_disk
        self.seconds = seconds


def run_job(image, job_dir, work_dir, *, clock, boot_timeout, job_timeout, writable=False):
    """Boots `image` (a folder with vmlinuz, initrd.img and root.img), runs the job in
    `job_dir` and returns a JobRun once the VM has powered off; progress goes to `clock`
    (a Clock). Raises VmError when the VM does not boot within boot_timeout or the job
    does not end within job_timeout."""
    require_tools()
    stop_on_signals()
    image = pathlib.Path(image)
    work_dir = pathlib.Path(work_dir)
    work_dir.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    accel, accel_name = accelerator()
    # QEMU reads commas in paths as option separators; it is handed links with plain names instead.
    with tempfile.TemporaryDirectory(prefix="expired-vm-") as plain:
        plain = pathlib.Path(plain)
        job_disk = work_dir / "job.img"
        make_job_disk(job_dir, job_disk)
        for name, target in (("vmlinuz", image / "vmlinuz"), ("initrd.img", image / "initrd.img"),
                             ("root.img", image / "root.img"), ("job.img", job_disk)):
            (plain / name).symlink_to(target.resolve())
        console = work_dir / "console.log"
        output = work_dir / "job-output.log"
        for path in (console, output):
            path.unlink(missing_ok=True)
        command = [QEMU, *accel, "-m", str(MEMORY_MB), "-smp", "1", "-nodefaults", "-no-user-config",
                   "-nographic", "-no-reboot", "-nic", "none", "-monitor", "none",
                   "-kernel", str(plain / "vmlinuz"), "-initrd", str(plain / "initrd.img"),
                   "-append", "console=ttyS0 root=/dev/vda rw quiet panic=1 init=/usr/local/sbin/expired-vm-init",
                   "-drive", f"file={plain / 'root.img'},format=raw,if=virtio,snapshot={'off' if writable else 'on'}",
                   "-drive", f"file={plain / 'job.img'},format=raw,if=virtio",
                   "-chardev", f"file,id=console,path={console}", "-serial", "chardev:console",
                   "-chardev", f"file,id=job,path={output}", "-serial", "chardev:job"]
        clock.log(f"booting the VM ({accel_name}, {MEMORY_MB} MB)")
        qemu_errors = work_dir / "qemu-errors.log"
        with open(qemu_errors, "wb") as errors:
            vm = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=errors, stderr=subprocess.STDOUT,
                                  preexec_fn=_die_with_parent)
        try:
            exit_code, lines = _follow(vm, output, console, qemu_errors, clock, boot_timeout, job_timeout)
            try:
                vm.wait(timeout=POWER_OFF_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise VmError(f"stage power-off: the VM did not power off within {POWER_OFF_TIMEOUT} s after "
                              f"its job ended; its console ended with:\n{console_tail(console)}") from None
        finally:
            if vm.poll() is None:
                vm.kill()
                vm.wait()
    clock.log(f"the VM has powered off; job exit code {exit_code}")
    return JobRun(exit_code, lines, job_disk, time.monotonic() - started)


def _follow(vm, output, console, qemu_errors, clock, boot_timeout, job_timeout):
    """Shows the job's output as it arrives, until the job says how it ended."""
    stage, deadline = "boot", time.monotonic() + boot_timeout
    lines = []
    pending = b""
    offset = 0
    last_news = time.monotonic()
    while True:
        with contextlib.suppress(FileNotFoundError), open(output, "rb") as stream:
            stream.seek(offset)
            chunk = stream.read()
            offset += len(chunk)
            pending += chunk
        *complete, pending = pending.split(b"\n")
        for raw in complete:
            line = raw.decode(errors="replace").rstrip("\r")
            last_news = time.monotonic()
            if line.startswith(UP_LINE):
                stage, deadline = "job", time.monotonic() + job_timeout
                clock.log(f"the VM is up ({line[len(UP_LINE):]} of guest time); running the job")
                continue
            ended = EXIT_LINE.match(line)
            if ended:
                return int(ended.group(1)), lines
            lines.append(line)
            clock.log(f"| {line}")
        if vm.poll() is not None:
            raise VmError(f"stage {stage}: the VM stopped (QEMU exit code {vm.returncode}) before its job "
                          f"ended. QEMU said: {qemu_errors.read_text(errors='replace').strip() or 'nothing'}; "
                          f"the console ended with:\n{console_tail(console)}")
        now = time.monotonic()
        if now > deadline:
            limit = boot_timeout if stage == "boot" else job_timeout
            raise VmError(f"stage {stage}: no end within {limit} s, so the VM was stopped; "
                          f"its console ended with:\n{console_tail(console)}")
        if now - last_news > HEARTBEAT_SECONDS:
            clock.log(f"still in stage {stage}, nothing new for {int(now - last_news)} s "
                      f"(limit {int(deadline - now)} s from now)")
            last_news = now
        time.sleep(0.2)
