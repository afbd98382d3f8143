"""The VM layer of the testbeds' image, beside its file system in the cache:
the kernel and its initrd, an ext4 disk made from the file system with the
VM's first process (guest_init.sh, filled in with the guest's constants
below) on it, and on that disk a ready 32-bit Wine prefix made by a first
boot, so that runs take it instead of making one. It is made only when a VM
testbed is taken (vm.py), and its key covers this module, what it imports
and the first process, not how a VM is run (vm.py, qemu.py). debugfs writes
the first process on the disk, and reads the VM's disks, without mounting.
"""
import os
import pathlib
import re
import shlex
import shutil

from .. import limits
from . import cache, image as image_module
from . import job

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


def layer(image):
    """The image's VM layer: vmlinuz, initrd.img, root.img and the recorded wine-version."""
    return image_module.layer(image, "vm", BUILDERS)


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
