"""QEMU running a VM of the image, as the VM testbeds (vm.py) run it: its
command, the names of the files it is handed, its process, its console, a
disk's copy-on-write overlay, and the read-back of what a job wrote to its
disk (with vm_layer.debugfs, which reads the VM's disks without mounting).

QEMU and debugfs are handed no path of ours in their option and command
texts, which they split at commas and spaces: QEMU gets links with plain
names, debugfs runs in the folder it reads into or writes from. However a
run ends, QEMU is killed if it is still running, and dies by itself if this
process does.
"""
import contextlib
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile

from .. import limits
from ..processes import dies_with_parent
from . import job
from .vm_layer import debugfs

QEMU = "qemu-system-x86_64"
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc")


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
def running(command, work_dir, interactive=False):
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
    made = subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw",
                           "-b", str(pathlib.Path(disk).resolve()), str(path)],
                          capture_output=True, text=True, timeout=limits.TOOL.seconds, check=False)
    if made.returncode != 0:
        raise job.TestbedError(f"stage start: could not make the overlay of {disk}: {made.stderr.strip()}")
    return path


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
