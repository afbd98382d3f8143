#!/usr/bin/python3
"""The test VM's image: Debian 12 (amd64, with i386 multiarch) with its own
kernel, 32-bit and 64-bit Wine, Xvfb and Python, built from Debian's archive
alone, plus a ready 32-bit Wine prefix, so that each run skips making one.

    vm_image.py [--cache DIR]     build the image if needed; print its folder
    vm_image.py --where           print the cache folder only
    vm_image.py --clean           delete the cache folder and every image in it

The image lives in a cache folder outside the build tree (VM_CACHE, default
~/.cache/expired-notice/vm), in a subfolder named after a hash of this
recipe: a finished image is reused until the recipe changes. It is built in a
temporary folder beside it and renamed into place only when complete, so an
interrupted build leaves nothing that a later run would use; a new image
replaces those of earlier recipes. Building needs
root (mmdebstrap and mke2fs must own the files as root); using it does not.
"""
import argparse
import contextlib
import fcntl
import hashlib
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import time

import vm_runner

HERE = pathlib.Path(__file__).resolve().parent
GUEST_INIT = HERE / "guest_init.sh"

SUITE = "bookworm"
SOURCES = [f"deb http://deb.debian.org/debian {SUITE} main",
           f"deb http://deb.debian.org/debian {SUITE}-updates main",
           f"deb http://deb.debian.org/debian-security {SUITE}-security main"]
PACKAGES = ["linux-image-amd64", "kmod", "mount",
            "wine", "wine64", "wine32:i386", "fonts-wine", "xvfb", "python3", "python3-xlib"]

PREFIX_TEMPLATE = "/var/lib/expired-vm/wine-prefix"
WINE_VERSION_FILE = "/var/lib/expired-vm/wine-version"
# Limits of the build's steps; their sum stays below the CTest limit of vm.image.
DEBOOTSTRAP_TIMEOUT = 30 * 60
MKE2FS_TIMEOUT = 5 * 60
FIRST_BOOT_LIMIT = 5 * 60
FIRST_BOOT_TIMEOUT = 10 * 60

# Run once in the new VM, with its disk writable: a 32-bit Wine prefix made
# the way the test harness makes its own, for the harness to copy.
FIRST_BOOT_JOB = f"""set -eu
export HOME=/root WINEARCH=win32 WINEPREFIX={PREFIX_TEMPLATE} WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
mkdir -p "$(dirname "$WINEPREFIX")"
Xvfb :97 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:97
echo "making the 32-bit Wine prefix"
/usr/lib/wine/wine wineboot --init
/usr/lib/wine/wineserver64 -w
kill "$xvfb"
/usr/lib/wine/wine --version > {WINE_VERSION_FILE}
echo "prefix made with $(cat {WINE_VERSION_FILE})"
"""


class ImageError(Exception):
    pass


def cache_root():
    """EXPIRED_VM_CACHE (absolute), else VM_CACHE (relative to the current folder), else the default."""
    explicit = os.environ.get("EXPIRED_VM_CACHE") or os.environ.get("VM_CACHE")
    if explicit:
        return pathlib.Path(explicit).absolute()
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base).absolute() / "expired-notice" / "vm"


def recipe_key():
    """A hash of everything that decides what goes into the image."""
    recipe = [SUITE, *SOURCES, *PACKAGES, FIRST_BOOT_JOB, GUEST_INIT.read_text()]
    return hashlib.sha256("\0".join(recipe).encode()).hexdigest()[:16]


def image_dir(root=None):
    return (root or cache_root()) / f"image-{recipe_key()}"


def is_complete(folder):
    return (folder / "complete").is_file()


def wine_version(folder):
    return (folder / "wine-version").read_text().strip()


def remove_tree(path):
    """Deletes a folder that this recipe made, never following into a file
    system mounted inside it (a killed mmdebstrap can leave /proc or /dev there)."""
    if not os.path.lexists(path):
        return
    mounts = [line.split()[4] for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines()]
    inside = sorted((m for m in mounts if m == str(path) or m.startswith(f"{path}/")), key=len, reverse=True)
    for mount in inside:
        subprocess.run(["umount", "--lazy", mount], check=False, capture_output=True)
    subprocess.run(["rm", "-rf", "--one-file-system", "--", str(path)], check=True)


@contextlib.contextmanager
def build_lock(root, clock):
    root.mkdir(parents=True, exist_ok=True)
    with open(root / ".lock", "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            clock.log(f"another build of the VM image is running in {root}; waiting for it (up to 60 min)")
            deadline = time.monotonic() + 3600
            while True:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise ImageError(f"gave up waiting for the other image build in {root}") from None
                    time.sleep(5)
        yield


def run_stage(clock, command, log_file, timeout, what):
    """Runs one long step with its output in log_file, saying every 30 s that it is still going."""
    clock.log(f"{what}: {' '.join(command[:2])} ... (log: {log_file})")
    with open(log_file, "wb") as output:
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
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
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    if process.returncode != 0:
        tail = "\n".join("    " + line for line in log_file.read_text(errors="replace").splitlines()[-15:])
        raise ImageError(f"{what} failed (exit code {process.returncode}); the end of {log_file}:\n{tail}")


def ensure_image(root=None):
    """Returns the folder of a complete image for this recipe, building it if needed."""
    root = root or cache_root()
    final = image_dir(root)
    clock = vm_runner.Clock("vm-image")
    if is_complete(final):
        clock.log(f"reusing {final} ({wine_version(final)})")
        return final
    if os.geteuid() != 0:
        raise ImageError(
            f"the VM image for this recipe is not in {root} yet, and building it needs root "
            "(mmdebstrap and mke2fs must create files owned by root). Build it once with "
            f"`sudo env VM_CACHE='{root}' make vm-image`, or point VM_CACHE at a folder "
            "that holds a built image.")
    missing = [tool for tool in ("mmdebstrap", "mke2fs", vm_runner.QEMU) if shutil.which(tool) is None]
    if missing:
        raise ImageError(f"{', '.join(missing)} not found; run scripts/install-deps.sh test")

    with build_lock(root, clock):
        if is_complete(final):
            clock.log(f"another run has just built {final}")
            return final
        for stale in root.glob("building-*"):
            clock.log(f"removing the unfinished build {stale}")
            remove_tree(stale)
        work = root / f"building-{recipe_key()}-{os.getpid()}"
        work.mkdir()
        try:
            build_into(work, clock)
            os.rename(work, final)
        except BaseException:
            clock.log(f"image build stopped; removing {work}")
            remove_tree(work)
            raise
        for old in root.glob("image-*"):
            if old != final:
                clock.log(f"removing {old}, an image of an earlier recipe")
                remove_tree(old)
    size = sum(p.stat().st_blocks * 512 for p in final.iterdir())
    clock.log(f"image ready in {final} ({size / 2**30:.1f} GiB on disk, {wine_version(final)})")
    return final


def build_into(work, clock):
    rootfs = work / "rootfs"
    scratch = work / "scratch"
    scratch.mkdir()
    clock.log(f"stage 1/3: Debian {SUITE} with the kernel, Wine (32 and 64-bit), Xvfb and Python "
              "from Debian's archive (about 5 minutes)")
    command = ["mmdebstrap", "--mode=root", "--variant=apt", "--architectures=amd64,i386",
               "--aptopt=Apt::Install-Recommends \"false\"", f"--include={','.join(PACKAGES)}",
               f"--customize-hook=install -m 755 {shlex.quote(str(GUEST_INIT))} \"$1/usr/local/sbin/expired-vm-init\"",
               "--customize-hook=echo expired-vm > \"$1/etc/hostname\"",
               SUITE, str(rootfs), *SOURCES]
    os.environ["TMPDIR"] = str(scratch)  # mmdebstrap's own scratch space, removed with ours
    run_stage(clock, command, work / "mmdebstrap.log", DEBOOTSTRAP_TIMEOUT, "installing Debian")

    clock.log("stage 2/3: the kernel, its initrd and an ext4 disk image of the file system")
    for name, pattern in (("vmlinuz", "vmlinuz-*"), ("initrd.img", "initrd.img-*")):
        found = sorted((rootfs / "boot").glob(pattern))
        if len(found) != 1:
            raise ImageError(f"expected one {pattern} in the new system's /boot, found {len(found)}")
        shutil.copyfile(found[0], work / name)
    result = subprocess.run(["mke2fs", "-q", "-t", "ext4", "-L", "expired-vm", "-d", str(rootfs),
                             str(work / "root.img"), "4G"], capture_output=True, text=True,
                            timeout=MKE2FS_TIMEOUT)
    if result.returncode != 0:
        raise ImageError(f"mke2fs could not make the disk image: {result.stderr.strip()}")
    remove_tree(rootfs)
    remove_tree(scratch)

    clock.log("stage 3/3: first boot, to make the 32-bit Wine prefix that every run copies (about 2 minutes)")
    job = work / "first-boot"
    job.mkdir()
    (job / "job.sh").write_text(FIRST_BOOT_JOB)
    run = vm_runner.run_job(work, job, work / "first-boot-run", clock=clock, boot_timeout=FIRST_BOOT_LIMIT,
                            job_timeout=FIRST_BOOT_TIMEOUT, writable=True)
    if run.exit_code != 0:
        raise ImageError(f"the first boot's job failed (exit code {run.exit_code})")
    version = [line for line in run.lines if line.startswith("prefix made with ")]
    if not version:
        raise ImageError("the first boot did not report the Wine version")
    (work / "wine-version").write_text(version[-1][len("prefix made with "):] + "\n")
    remove_tree(job)
    remove_tree(work / "first-boot-run")
    (work / "recipe.txt").write_text(f"Debian {SUITE}; packages: {' '.join(PACKAGES)}\n")
    (work / "complete").write_text(time.strftime("%Y-%m-%d %H:%M:%S\n"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--where", action="store_true", help="print the cache folder and exit")
    parser.add_argument("--clean", action="store_true", help="delete the cache folder")
    args = parser.parse_args()
    if args.where:
        print(cache_root())
        return
    if args.clean:
        # Only what this recipe put there: VM_CACHE may name a folder that holds other things too.
        root = cache_root()
        if root.is_dir():
            with build_lock(root, vm_runner.Clock("vm-clean")):
                for entry in [*root.glob("image-*"), *root.glob("building-*")]:
                    remove_tree(entry)
                    print(f"vm-clean: removed {entry}")
            (root / ".lock").unlink(missing_ok=True)
            with contextlib.suppress(OSError):
                root.rmdir()
        return
    vm_runner.stop_on_signals()
    try:
        ensure_image()
    except (ImageError, vm_runner.VmError) as error:
        sys.exit(f"vm-image: {error}")
    except (KeyboardInterrupt, vm_runner.Interrupted):
        sys.exit("vm-image: interrupted; nothing unfinished was left in the cache")


if __name__ == "__main__":
    main()
