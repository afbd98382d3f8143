"""What the VM testbeds (kvm.py, emulated.py) share: the VM layer of the
image, the guest's constants, and QEMU running a job.

The VM layer, beside the image's file system in the cache: the kernel and its
initrd, an ext4 disk made from the file system with the VM's first process
(guest_init.sh, filled in with the constants below) on it, and on that disk a
ready 32-bit Wine prefix made by a first boot, so that runs copy it instead
of making one. It is made only when a VM testbed is taken.

The job folder goes in as a second disk, made with `mke2fs -d` without
mounting anything; the job's output comes back line by line over the VM's
second serial port (the VM's first process writes it there); what the job
wrote to out/ is read back with debugfs, and a read-back that fails fails the
run, saying why. QEMU and debugfs are handed no path of ours in their option
and command texts, which they split at commas and spaces. The VM's own disk
is opened copy-on-write, so a run never alters the image.

Every wait has a limit (harness/limits.py): the boot, the job, the
power-off. However a run ends, QEMU is killed if it is still running (and
dies by itself if this process does), and a failure names its stage and
shows the end of the VM's console.
"""
import contextlib
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

from .. import limits
from ..processes import dies_with_parent
from . import cache, image as image_module
from . import job
from .testbed import Testbed

QEMU = "qemu-system-x86_64"
MEMORY_MB = 2048
JOB_DISK_MB = 64
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc")
KERNEL_ARGS = "console=ttyS0 root=/dev/vda rw panic=1"

# The guest: where its first process is installed, the devices it sees, and
# the lines it reports with on the job's serial port.
INIT = "/usr/local/sbin/expired-testbed-init"
GUEST_INIT = pathlib.Path(__file__).with_name("guest_init.sh")
JOB_DEVICE = "/dev/vdb"  # the second disk of the QEMU command below


def guest_disk(number):
    """The device of the run's extra disk `number` (from 0), after the root and the job's."""
    return f"/dev/vd{chr(ord('c') + number)}"


JOB_PORT = "/dev/ttyS1"  # its second serial port
CONSOLE = "/dev/ttyS0"  # its first, the kernel's console
STATUS = "expired-testbed: "
UP = "up after "
EXIT = "job exit "
UP_LINE = STATUS + UP
EXIT_LINE = re.compile("^" + re.escape(STATUS + EXIT) + r"(\d+)")

# What makes the layer or runs while it is made: its key is a hash of these
# and of all they need (recipe.py).
BUILDERS = [__name__, "tools.make_prefix"]

# Free space that making each takes: the VM layer 1.8 GB, the kernel's copy 10 MB.
LAYER_SPACE = 2_500 * 10**6
BOOT_SPACE = 50 * 10**6
# The VM's disk: a sparse file of this size, made from the file system.
DISK_SIZE = "4G"


def console_tail(path, lines=25):
    try:
        text = ANSI.sub("", pathlib.Path(path).read_bytes().decode(errors="replace"))
    except OSError:
        return "(no console output)"
    tail = [line.rstrip("\r") for line in text.splitlines() if line.strip()][-lines:]
    return "\n".join("    " + line for line in tail) or "(no console output)"


@contextlib.contextmanager
def plain_names(files):
    """A folder of links named as the keys of `files` to their values. QEMU reads
    commas in paths as option separators: every path it is given is one of these
    instead, for the files it writes too (it makes a missing one through its link)."""
    with tempfile.TemporaryDirectory(prefix="expired-testbed-") as folder:
        folder = pathlib.Path(folder)
        for name, target in files.items():
            (folder / name).symlink_to(pathlib.Path(target).resolve())
        yield folder


@contextlib.contextmanager
def qemu(command, work_dir, interactive=False):
    """A running QEMU, killed on the way out whatever happens; an interactive
    one has this process's terminal (its console is there)."""
    errors_path = work_dir / "qemu-errors.log"
    with open(errors_path, "wb") as errors:
        try:
            process = subprocess.Popen(command, stdin=None if interactive else subprocess.DEVNULL,
                                       stdout=None if interactive else errors, stderr=errors,
                                       preexec_fn=dies_with_parent(signal.SIGKILL))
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


def layer(image):
    """The image's VM layer: vmlinuz, initrd.img, root.img and the recorded wine-version."""
    return image_module.layer(image, "vm", BUILDERS)


def base_command(accel, memory_mb, kernel, initrd, kernel_args):
    """QEMU booting `kernel` with `initrd` on one CPU of the accelerator `accel`
    (its options), with no network, monitor, display or devices of its own."""
    return [QEMU, *accel, "-m", str(memory_mb), "-smp", "1", "-nodefaults", "-no-user-config", "-nographic",
            "-no-reboot", "-nic", "none", "-monitor", "none", "-kernel", str(kernel), "-initrd", str(initrd),
            "-append", kernel_args]


def overlay(disk, state):
    """The copy-on-write overlay of `disk` in the folder `state`, made if it is not there yet."""
    state = pathlib.Path(state)
    path = state / "root.qcow2"
    if path.exists():
        return path
    if shutil.which("qemu-img") is None:
        raise job.TestbedError("qemu-img not found (package qemu-utils; scripts/install-deps.sh test installs it)")
    state.mkdir(parents=True, exist_ok=True)
    made = subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", str(pathlib.Path(disk).resolve()),
                           str(path)], capture_output=True, text=True, timeout=limits.TOOL.seconds, check=False)
    if made.returncode != 0:
        raise job.TestbedError(f"stage start: could not make the overlay of {disk}: {made.stderr.strip()}")
    return path


def guest_init():
    """The VM's first process: guest_init.sh with the guest's paths and status lines filled in."""
    values = {"ENVIRONMENT": "\n".join(f"{name}={shlex.quote(value)}" for name, value in job.ENVIRONMENT.items())
                             + f"\nexport {' '.join(job.ENVIRONMENT)}",
              "JOB_DIR": str(job.GUEST_JOB), "JOB_SCRIPT": job.SCRIPT, "JOB_DEVICE": JOB_DEVICE,
              "JOB_PORT": JOB_PORT, "CONSOLE": CONSOLE, "STATUS": STATUS, "UP": UP, "EXIT": EXIT,
              "INTERACTIVE": job.INTERACTIVE}
    text = GUEST_INIT.read_text()
    for name, value in values.items():
        text = text.replace(f"@{name}@", value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise image_module.ImageError(f"{GUEST_INIT} has values that nothing fills in: {', '.join(left)}")
    return text


def kernel(image, clock):
    """The image's kernel and initrd, copied out of its file system (cheap: no disk, no boot)."""
    image.ensure_rootfs(clock)
    def make(work):
        for name in ("vmlinuz", "initrd.img"):
            found = sorted((image.rootfs / "boot").glob(f"{name}-*"))
            if len(found) != 1:
                raise image_module.ImageError(f"expected one {name}-* in the image's /boot, found {len(found)}")
            image_module.copy_out(found[0], work / name)
    boot = image_module.Layer(image, "boot", image.key)
    boot.ensure(clock, make, BOOT_SPACE)
    return boot.folder / "vmlinuz", boot.folder / "initrd.img"


def ensure_layer(image, clock, run_first_boot):
    """The VM layer. run_first_boot(folder) boots the new disk in `folder` once,
    under the VM testbed taken, to make the Wine prefix; it returns the Wine version."""
    target = layer(image)

    def make(work):
        for path in kernel(image, clock):
            shutil.copyfile(path, work / path.name)
        clock.log("VM layer 1/2: an ext4 disk made from the file system")
        disk = work / "root.img"
        disk.touch(mode=0o666)
        os.chmod(disk, 0o666)  # written from inside the subordinate range when rootless
        made = cache.run(cache.as_image_owner(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "expired-testbed",
                                               "-d", str(image.rootfs), str(disk), DISK_SIZE]),
                         capture_output=True, text=True, timeout=limits.MKE2FS.seconds, check=False)
        if made.returncode != 0:
            raise image_module.ImageError(f"mke2fs could not make the disk: {made.stderr.strip()}")
        os.chmod(disk, 0o644)
        install_init(disk, work / "init")
        clock.log("VM layer 2/2: first boot, to make the 32-bit Wine prefix that every run copies")
        (work / "wine-version").write_text(run_first_boot(work) + "\n")
        size = sum(p.stat().st_blocks * 512 for p in work.iterdir())
        clock.log(f"VM layer made ({size / 2**30:.1f} GiB on disk)")

    target.ensure(clock, make, LAYER_SPACE)


def debugfs(disk, commands, folder, **options):
    """debugfs on `disk`, running `commands` in the folder `folder`. It splits its
    commands at spaces, so they name files of ours only by plain names there."""
    return cache.run(["debugfs", *commands, str(pathlib.Path(disk).absolute())], cwd=folder, capture_output=True,
                     text=True, timeout=limits.TOOL.seconds, check=False, **options)


def read_back(job_disk, work_dir):
    """Copies what the job wrote to out/ on its disk into work_dir/out, and returns
    that folder. debugfs's exit code does not tell whether the copy worked: it
    did if the folder came and debugfs complained of nothing but the owners it
    may not give the files (the guest's root) when this is not root."""
    out = work_dir / job.OUT
    shutil.rmtree(out, ignore_errors=True)
    try:
        done = debugfs(job_disk, ["-R", f"rdump /{job.OUT} ."], work_dir)
    except subprocess.TimeoutExpired:
        raise job.TestbedError(f"stage read-back: debugfs did not read {job_disk} within "
                               f"{limits.TOOL.seconds:.0f} s") from None
    complaints = [line for line in done.stderr.splitlines()
                  if line.strip() and not re.match(r"debugfs \d", line) and "while changing ownership" not in line]
    if done.returncode != 0 or complaints or not out.is_dir():
        raise job.TestbedError(f"stage read-back: could not read the job's {job.OUT}/ back from {job_disk}: "
                               + ("; ".join(dict.fromkeys(line.strip() for line in complaints))
                                  or f"debugfs exit code {done.returncode}"))
    return out


def install_init(disk, scratch):
    """Puts the VM's first process on the disk, owned by root; `scratch` is a
    file to write it to first. debugfs's exit code does not tell whether its
    commands worked, so what it wrote is read back and compared."""
    text = guest_init()
    scratch.write_text(text)
    folder, name = INIT.rsplit("/", 1)
    commands = (f"cd {folder}\nwrite {scratch.name} {name}\nsif {name} mode 0100755\n"
                f"sif {name} uid 0\nsif {name} gid 0\n")
    done = debugfs(disk, ["-w", "-f", "-"], scratch.parent, input=commands)
    scratch.unlink()
    written = debugfs(disk, ["-R", f"cat {INIT}"], scratch.parent)
    mode = debugfs(disk, ["-R", f"stat {INIT}"], scratch.parent)
    if done.returncode != 0 or written.stdout != text or not re.search(r"Mode:\s+0755\b", mode.stdout):
        raise image_module.ImageError(f"could not put the VM's first process on its disk: "
                                      f"{done.stderr.strip() or 'it did not read back as written'}")


class Vm(Testbed):
    """A VM testbed: the image booted by QEMU with an accelerator (`accel`, its
    options), running each job from the VM layer's disk opened copy-on-write."""
    accel: list
    bench_starts = 5
    own_copy = True
    prepare_limit = limits.Limit("making the VM layer", limits.MKE2FS.seconds + limits.FIRST_BOOT.seconds,
                                 limits.MKE2FS.usual + limits.FIRST_BOOT.usual)

    def quick_problem(self):
        """Why this machine cannot use the testbed, from what can be seen without the image; or ''."""
        if shutil.which(QEMU) is None:
            return f"{QEMU} is not installed (scripts/install-deps.sh test installs it)"
        missing = [tool for tool in ("mke2fs", "debugfs") if shutil.which(tool) is None]
        if missing:
            return f"{', '.join(missing)} not found (package e2fsprogs)"
        return ""

    def prove(self, image, clock, work_dir, scale=1):
        """Nothing to prove beyond the quick check, unless the testbed says otherwise."""
        return ""

    def nested_disks(self, image):
        """The VM layer's disk: the VM inside the emulated VM boots from it."""
        return [layer(image).folder / "root.img"]

    def adopt_guest_layer(self, image, disks):
        """The VM layer, from the emulated VM's own kernel and initrd and the disk handed to it."""
        target = layer(image)
        target.folder.mkdir(parents=True, exist_ok=True)
        boot = pathlib.Path("/boot")
        for name in ("vmlinuz", "initrd.img"):
            [found] = sorted(boot.glob(f"{name}-*"))
            (target.folder / name).symlink_to(found)
        (target.folder / "root.img").symlink_to(disks[0])
        (target.folder / "wine-version").write_text(image.package_wine_version() + "\n")
        target.seal(target.folder)

    def prepare(self, image, clock, work_dir):
        """The image's file system and its VM layer, made with a first boot on
        this testbed if it is missing."""
        image.ensure_rootfs(clock)

        def first_boot(folder):
            boot_dir = pathlib.Path(work_dir) / "first-boot"
            shutil.rmtree(boot_dir, ignore_errors=True)
            job.prepare(boot_dir / "job", {}, job.make_prefix_commands(self.time_scale), {})
            run = self.run_disk(folder, boot_dir / "job", boot_dir, clock, writable=True,
                                limit=limits.FIRST_BOOT.seconds)
            version = job.prefix_made_by(run)
            shutil.rmtree(boot_dir, ignore_errors=True)
            return version
        ensure_layer(image, clock, first_boot)

    def wine_version(self, image):
        """The Wine that made the ready prefix, as the first boot recorded it; else the image's package's."""
        recorded = layer(image).folder / "wine-version"
        return recorded.read_text().strip() if recorded.is_file() else image.package_wine_version()

    def run(self, image, job_dir, work_dir, clock, limit, *, interactive=False, state=None, inner=None):
        """Runs the job; with `inner` (a testbed reached inside this VM), the
        VM's CPU and memory are as its nesting asks, and its disks are extra disks."""
        return self.run_disk(layer(image).folder, job_dir, work_dir, clock, writable=False, limit=limit,
                             interactive=interactive, state=state, nesting=inner.nesting if inner else None,
                             disks=inner.nested_disks(image) if inner else ())

    def run_disk(self, layer, job_dir, work_dir, clock, *, writable, limit, boot_limit=None, interactive=False,
                 state=None, nesting=None, disks=()):
        """Boots the VM layer in `layer` (vmlinuz, initrd.img, root.img), runs the
        job in `job_dir` and returns its JobRun once the VM has powered off; all
        within `limit` seconds. The extra `disks` are opened copy-on-write. With
        `state`, a folder, the root disk's changes go to an overlay there and
        stay (a later run with the same folder goes on from them)."""
        layer, job_dir, work_dir = pathlib.Path(layer), pathlib.Path(job_dir), pathlib.Path(work_dir)
        work_dir.mkdir(parents=True, exist_ok=True)
        started = time.monotonic()
        boot_limit = boot_limit or min(limits.VM_BOOT.seconds, limit / 4)
        job_limit = limit - boot_limit - limits.VM_POWER_OFF.seconds
        job.set_budget(job_dir, job_limit - limits.JOB_SPARE)
        (job_dir / job.INTERACTIVE).unlink(missing_ok=True)
        if interactive:
            (job_dir / job.INTERACTIVE).write_text("")
        root = {"root.img": layer / "root.img"} if state is None else {"root.qcow2": overlay(layer / "root.img", state)}
        job_disk = work_dir / "job.img"
        made = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "job", "-d", str(job_dir), str(job_disk),
                               f"{JOB_DISK_MB}M"], capture_output=True, text=True, timeout=limits.TOOL.seconds,
                              check=False)
        if made.returncode != 0:
            raise job.TestbedError(f"stage start: could not make the job disk from {job_dir}: {made.stderr.strip()}")
        console = work_dir / "console.log"
        output = work_dir / "job-output.log"
        for path in (console, output):
            path.unlink(missing_ok=True)
        files = {**{name: layer / name for name in ("vmlinuz", "initrd.img")}, **root, "job.img": job_disk,
                 console.name: console, output.name: output}
        extra = {f"extra-{number}.img": disk for number, disk in enumerate(disks)}
        accel, memory = list(self.accel), MEMORY_MB
        if nesting:
            accel[-1] += f",{nesting.cpu_flags}" if nesting.cpu_flags else ""
            memory += nesting.extra_memory_mb
        with plain_names({**files, **extra}) as plain:
            command = [*base_command(accel, memory, plain / "vmlinuz", plain / "initrd.img",
                                     f"{KERNEL_ARGS} quiet init={INIT}"),
                       "-drive", (f"file={plain / 'root.img'},format=raw,if=virtio,"
                                  f"snapshot={'off' if writable else 'on'}" if state is None else
                                  f"file={plain / 'root.qcow2'},format=qcow2,if=virtio"),
                       "-drive", f"file={plain / 'job.img'},format=raw,if=virtio",
                       *[option for name in extra
                         for option in ("-drive", f"file={plain / name},format=raw,if=virtio,snapshot=on")],
                       "-chardev", ("stdio,id=console,signal=off" if interactive
                                    else f"file,id=console,path={plain / console.name}"),
                       "-serial", "chardev:console",
                       "-chardev", f"file,id=job,path={plain / output.name}", "-serial", "chardev:job"]
            clock.log(f"booting the VM ({self.name}, {memory} MB)")
            with qemu(command, work_dir, interactive) as process:
                exit_code, lines = self._follow(process, output, console, clock, boot_limit, job_limit,
                                                not interactive)
                try:
                    process.wait(timeout=limits.VM_POWER_OFF.seconds)
                except subprocess.TimeoutExpired:
                    raise job.TestbedError(
                        f"stage power-off: {limits.VM_POWER_OFF.overrun(limits.VM_POWER_OFF.seconds, self.time_scale)}"
                        f" after its job ended; its console ended with:\n{console_tail(console)}") from None
        clock.log(f"the VM has powered off; job exit code {exit_code}")
        return job.JobRun(exit_code, lines, read_back(job_disk, work_dir), time.monotonic() - started)

    def _follow(self, process, output, console, clock, boot_limit, job_limit, heartbeat=True):
        """Shows the job's output as it arrives, until the job says how it ended."""
        follower = job.Follower(clock, "boot", boot_limit, limits.VM_BOOT.usual * self.time_scale, heartbeat)
        offset = 0
        while True:
            # Whether QEMU had ended before this read: then all the VM wrote is in it.
            stopped = process.poll() is not None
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
            if stopped:
                raise job.TestbedError(
                    f"stage {follower.stage}: the VM stopped (QEMU exit code {process.returncode}) before its job "
                    f"ended. QEMU said: {qemu_said(process)}; the console ended with:\n{console_tail(console)}")
            if follower.overdue():
                raise job.TestbedError(f"{follower.overrun('the VM')}; its console ended with:\n"
                                       f"{console_tail(console)}")
            time.sleep(0.2)
