"""What the VM testbeds (kvm.py, emulated.py) share: the Vm testbed, which
runs each job in a VM of the image's VM layer (vm_layer.py) under QEMU
(qemu.py).

The job folder goes in as a second disk, made with `mke2fs -d` without
mounting anything; the job's output comes back line by line over the VM's
second serial port (the VM's first process writes it there); what the job
wrote to out/ is read back with debugfs, and a read-back that fails fails the
run, saying why. The VM's own disk is opened copy-on-write, so a run never
alters the image.

Every wait has a limit (harness/limits.py): the boot, the job, the
power-off. However a run ends, QEMU is killed, and a failure names its stage
and shows the end of the VM's console.
"""
import contextlib
import pathlib
import shutil
import subprocess
import time

from .. import limits
from . import job
from . import qemu, vm_layer
from .testbed import Testbed

MEMORY_MB = 2048
JOB_DISK_MB = 64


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
        if shutil.which(qemu.QEMU) is None:
            return f"{qemu.QEMU} is not installed (scripts/install-deps.sh test installs it)"
        missing = [tool for tool in ("mke2fs", "debugfs") if shutil.which(tool) is None]
        if missing:
            return f"{', '.join(missing)} not found (package e2fsprogs)"
        return ""

    def prove(self, image, clock, work_dir, scale=1):
        """Nothing to prove beyond the quick check, unless the testbed says otherwise."""
        return ""

    def nested_disks(self, image):
        """The VM layer's disk: the VM inside the emulated VM boots from it."""
        return [vm_layer.layer(image).folder / "root.img"]

    def adopt_guest_layer(self, image, disks):
        """The VM layer, from the emulated VM's own kernel and initrd and the disk handed to it."""
        target = vm_layer.layer(image)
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
        vm_layer.ensure_layer(image, clock, first_boot)

    def wine_version(self, image):
        """The Wine that made the ready prefix, as the first boot recorded it; else the image's package's."""
        recorded = vm_layer.layer(image).folder / "wine-version"
        return recorded.read_text().strip() if recorded.is_file() else image.package_wine_version()

    def run(self, image, job_dir, work_dir, clock, limit, *, interactive=False, state=None, inner=None):
        """Runs the job; with `inner` (a testbed reached inside this VM), the
        VM's CPU and memory are as its nesting asks, and its disks are extra disks."""
        return self.run_disk(vm_layer.layer(image).folder, job_dir, work_dir, clock, writable=False, limit=limit,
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
        root = ({"root.img": layer / "root.img"} if state is None
                else {"root.qcow2": qemu.overlay(layer / "root.img", state)})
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
        with qemu.plain_names({**files, **extra}) as plain:
            command = [*qemu.base_command(accel, memory, plain / "vmlinuz", plain / "initrd.img",
                                     f"{vm_layer.KERNEL_ARGS} quiet init={vm_layer.INIT}"),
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
            with qemu.running(command, work_dir, interactive) as process:
                exit_code, lines = self._follow(process, output, console, clock, boot_limit, job_limit,
                                                not interactive)
                try:
                    process.wait(timeout=limits.VM_POWER_OFF.seconds)
                except subprocess.TimeoutExpired:
                    raise job.TestbedError(
                        f"stage power-off: {limits.VM_POWER_OFF.overrun(limits.VM_POWER_OFF.seconds, self.time_scale)}"
                        f" after its job ended; its console ended with:\n{qemu.console_tail(console)}") from None
        clock.log(f"the VM has powered off; job exit code {exit_code}")
        return job.JobRun(exit_code, lines, qemu.read_back(job_disk, work_dir), time.monotonic() - started)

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
                if line.startswith(vm_layer.UP_LINE):
                    follower.enter("job", job_limit)
                    clock.log(f"the VM is up ({line[len(vm_layer.UP_LINE):]} of guest time); running the job")
                    continue
                ended = vm_layer.EXIT_LINE.match(line)
                if ended:
                    return int(ended.group(1)), follower.lines
                follower.show(line)
            if stopped:
                raise job.TestbedError(
                    f"stage {follower.stage}: the VM stopped (QEMU exit code {process.returncode}) before its job "
                    f"ended. QEMU said: {qemu.qemu_said(process)}; the console ended with:\n"
                    f"{qemu.console_tail(console)}")
            if follower.overdue():
                raise job.TestbedError(f"{follower.overrun('the VM')}; its console ended with:\n"
                                       f"{qemu.console_tail(console)}")
            time.sleep(0.2)
