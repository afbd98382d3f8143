"""The VM testbeds: the image booted by QEMU, with KVM (`kvm`) or with
software emulation (`emulated`).

The job folder goes in as a second disk, made with `mke2fs -d` without
mounting anything; the job's output comes back line by line over the VM's
second serial port (guest_init.sh, the VM's first process, writes it there);
what the job wrote to out/ is read back with debugfs. The VM's own disk is
opened copy-on-write, so a run never alters the image.

Every wait has a limit: the boot, the job, the power-off. However a run ends,
QEMU is killed if it is still running (and dies by itself if this process
does), and a failure names its stage and shows the end of the VM's console.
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

import image as image_module
import job

QEMU = "qemu-system-x86_64"
MEMORY_MB = 2048
JOB_DISK_MB = 64
BOOT_LIMIT = 300
POWER_OFF_LIMIT = 30
KVM_PROOF_LIMIT = 30
KVM_DEVICE = "/dev/kvm"
UP_LINE = "expired-testbed: up after "
EXIT_LINE = re.compile(r"^expired-testbed: job exit (\d+)")
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc")
KERNEL_ARGS = "console=ttyS0 root=/dev/vda rw panic=1"
# What the kernel prints as it hands over to the initrd's first process.
REACHED_INIT = "Run /init as init process"


def _die_with_parent():
    """Runs in QEMU's process before exec: if the runner dies, so does the VM."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def console_tail(path, lines=25):
    try:
        text = ANSI.sub("", pathlib.Path(path).read_bytes().decode(errors="replace"))
    except OSError:
        return "(no console output)"
    tail = [line.rstrip("\r") for line in text.splitlines() if line.strip()][-lines:]
    return "\n".join("    " + line for line in tail) or "(no console output)"


@contextlib.contextmanager
def plain_names(files):
    """QEMU reads commas in paths as option separators: it is handed links with plain names instead."""
    with tempfile.TemporaryDirectory(prefix="expired-testbed-") as folder:
        folder = pathlib.Path(folder)
        for name, target in files.items():
            (folder / name).symlink_to(pathlib.Path(target).resolve())
        yield folder


@contextlib.contextmanager
def qemu(command, work_dir):
    """A running QEMU, killed on the way out whatever happens."""
    errors_path = work_dir / "qemu-errors.log"
    with open(errors_path, "wb") as errors:
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=errors, stderr=subprocess.STDOUT,
                                       preexec_fn=_die_with_parent)
        except OSError as error:
            raise job.TestbedError(f"stage start: cannot run {command[0]}: {error.strerror}") from None
    process.errors = errors_path
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def qemu_said(process):
    return process.errors.read_text(errors="replace").strip() or "nothing"


class Vm:
    """One VM testbed: the accelerator and how much slower than native Wine runs there."""

    def __init__(self, name, accel, scale):
        self.name = name
        self.accel = accel
        self.scale = scale

    def quick_problem(self):
        """Why this machine cannot use the testbed, from what can be seen without the image; or ''."""
        if shutil.which(QEMU) is None:
            return f"{QEMU} is not installed (scripts/install-deps.sh test installs it)"
        missing = [tool for tool in ("mke2fs", "debugfs") if shutil.which(tool) is None]
        if missing:
            return f"{', '.join(missing)} not found (package e2fsprogs)"
        if self.name == "kvm":
            if not os.path.exists(KVM_DEVICE):
                return f"this machine has no {KVM_DEVICE}"
            if not os.access(KVM_DEVICE, os.R_OK | os.W_OK):
                return f"{KVM_DEVICE} is there but this user may not open it (join the group kvm)"
        return ""

    def prove(self, image, clock, work_dir, limit=KVM_PROOF_LIMIT):
        """KVM only: boots the image's kernel and initrd alone and waits, at most
        `limit` s, for the kernel to start the initrd's first process. A KVM that
        opens but cannot run an ordinary kernel stops long before."""
        if self.name != "kvm":
            return ""
        vmlinuz, initrd = image.kernel(clock)
        work_dir.mkdir(parents=True, exist_ok=True)
        console = work_dir / "proof-console.log"
        console.unlink(missing_ok=True)
        with plain_names({"vmlinuz": vmlinuz, "initrd.img": initrd}) as plain:
            command = [QEMU, *self.accel, "-m", "512", "-smp", "1", "-nodefaults", "-no-user-config",
                       "-nographic", "-no-reboot", "-nic", "none", "-monitor", "none",
                       "-kernel", str(plain / "vmlinuz"), "-initrd", str(plain / "initrd.img"),
                       "-append", "console=ttyS0 panic=-1", "-chardev", f"file,id=console,path={console}",
                       "-serial", "chardev:console"]
            started = time.monotonic()
            with qemu(command, work_dir) as process:
                while time.monotonic() - started < limit:
                    if REACHED_INIT in console.read_text(errors="replace") if console.exists() else False:
                        clock.log(f"kvm: the image's kernel reached its init in {time.monotonic() - started:.1f} s")
                        return ""
                    if process.poll() is not None:
                        return (f"QEMU with KVM stopped at once (exit code {process.returncode}); it said: "
                                f"{qemu_said(process)}")
                    time.sleep(0.2)
        return (f"a proof boot with KVM did not reach the kernel's init within {limit} s; the console "
                f"ended with:\n{console_tail(console, 5)}")

    def prepare(self, image, clock, work_dir):
        """The VM layer of the image, made with a first boot on this testbed if it is missing."""
        def first_boot(layer):
            boot_dir = work_dir / "first-boot"
            shutil.rmtree(boot_dir, ignore_errors=True)
            job.prepare(boot_dir / "job", {}, first_boot_commands(self.scale), {"PYTHONDONTWRITEBYTECODE": "1"})
            run = self.run_disk(layer, boot_dir / "job", boot_dir, clock, writable=True,
                                limit=image_module.FIRST_BOOT_LIMIT + image_module.FIRST_BOOT_TIMEOUT)
            if run.exit_code != 0:
                raise job.TestbedError(f"the first boot's job failed (exit code {run.exit_code})")
            made = [line for line in run.lines if line.startswith(PREFIX_MADE)]
            if not made:
                raise job.TestbedError("the first boot did not say which Wine made the prefix")
            shutil.rmtree(boot_dir, ignore_errors=True)
            return made[-1][len(PREFIX_MADE):]
        image.ensure_vm_parts(clock, first_boot)

    def run(self, image, job_dir, work_dir, clock, limit):
        return self.run_disk(image.vm, job_dir, work_dir, clock, writable=False, limit=limit)

    def run_disk(self, layer, job_dir, work_dir, clock, *, writable, limit, boot_limit=None):
        """Boots the VM layer in `layer` (vmlinuz, initrd.img, root.img), runs the
        job in `job_dir` and returns its JobRun once the VM has powered off; all
        within `limit` seconds."""
        layer, job_dir, work_dir = pathlib.Path(layer), pathlib.Path(job_dir), pathlib.Path(work_dir)
        work_dir.mkdir(parents=True, exist_ok=True)
        started = time.monotonic()
        boot_limit = boot_limit or min(BOOT_LIMIT, limit / 4)
        job_limit = limit - boot_limit - POWER_OFF_LIMIT
        job.set_budget(job_dir, job_limit - 10)
        job_disk = work_dir / "job.img"
        made = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "job", "-d", str(job_dir), str(job_disk),
                               f"{JOB_DISK_MB}M"], capture_output=True, text=True, timeout=60, check=False)
        if made.returncode != 0:
            raise job.TestbedError(f"stage start: could not make the job disk from {job_dir}: {made.stderr.strip()}")
        console = work_dir / "console.log"
        output = work_dir / "job-output.log"
        for path in (console, output):
            path.unlink(missing_ok=True)
        files = {name: layer / name for name in ("vmlinuz", "initrd.img", "root.img")}
        with plain_names({**files, "job.img": job_disk}) as plain:
            command = [QEMU, *self.accel, "-m", str(MEMORY_MB), "-smp", "1", "-nodefaults", "-no-user-config",
                       "-nographic", "-no-reboot", "-nic", "none", "-monitor", "none",
                       "-kernel", str(plain / "vmlinuz"), "-initrd", str(plain / "initrd.img"),
                       "-append", f"{KERNEL_ARGS} quiet init={image_module.INIT}",
                       "-drive", f"file={plain / 'root.img'},format=raw,if=virtio,"
                                 f"snapshot={'off' if writable else 'on'}",
                       "-drive", f"file={plain / 'job.img'},format=raw,if=virtio",
                       "-chardev", f"file,id=console,path={console}", "-serial", "chardev:console",
                       "-chardev", f"file,id=job,path={output}", "-serial", "chardev:job"]
            clock.log(f"booting the VM ({self.name}, {MEMORY_MB} MB)")
            with qemu(command, work_dir) as process:
                exit_code, lines = self._follow(process, output, console, clock, boot_limit, job_limit)
                try:
                    process.wait(timeout=POWER_OFF_LIMIT)
                except subprocess.TimeoutExpired:
                    raise job.TestbedError(
                        f"stage power-off: the VM did not power off within {POWER_OFF_LIMIT} s after its job "
                        f"ended; its console ended with:\n{console_tail(console)}") from None
        clock.log(f"the VM has powered off; job exit code {exit_code}")
        out = work_dir / "out"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(["debugfs", "-R", f"rdump /out {work_dir}", str(job_disk)],
                       capture_output=True, timeout=60, check=False)
        out.mkdir(exist_ok=True)
        return job.JobRun(exit_code, lines, out, time.monotonic() - started)

    def _follow(self, process, output, console, clock, boot_limit, job_limit):
        """Shows the job's output as it arrives, until the job says how it ended."""
        follower = job.Follower(clock, "boot", boot_limit)
        offset = 0
        while True:
            chunk = b""
            with contextlib.suppress(FileNotFoundError), open(output, "rb") as stream:
                stream.seek(offset)
                chunk = stream.read()
                offset += len(chunk)
            for line in follower.feed(chunk):
                if line.startswith(UP_LINE):
                    follower.enter("job", job_limit)
                    clock.log(f"the VM is up ({line[len(UP_LINE):]} of guest time); running the job")
                    continue
                ended = EXIT_LINE.match(line)
                if ended:
                    return int(ended.group(1)), follower.lines
                follower.show(line)
            if process.poll() is not None:
                raise job.TestbedError(
                    f"stage {follower.stage}: the VM stopped (QEMU exit code {process.returncode}) before its job "
                    f"ended. QEMU said: {qemu_said(process)}; the console ended with:\n{console_tail(console)}")
            if follower.overdue():
                raise job.TestbedError(f"stage {follower.stage}: no end within {follower.limit:.0f} s, so the VM "
                                       f"was stopped; its console ended with:\n{console_tail(console)}")
            time.sleep(0.2)


PREFIX_MADE = "prefix made with "


def first_boot_commands(scale):
    """The first boot's job: the harness makes the ready prefix, as it makes its own."""
    template = pathlib.PurePosixPath(image_module.PREFIX_TEMPLATE)
    return (f"mkdir -p {template.parent} && exec python3 make_prefix.py --arch win32 --wine {image_module.WINE32} "
            f"--wineserver {image_module.WINESERVER} --time-scale {scale} {template}")


KVM = Vm("kvm", ["-accel", "kvm", "-cpu", "host"], scale=2)
# 32-bit programs need the plain qemu64 CPU under emulation: richer models crash them.
EMULATED = Vm("emulated", ["-accel", "tcg", "-cpu", "qemu64"], scale=6)
