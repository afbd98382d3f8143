"""The image's file system: what goes into it and how mmdebstrap makes it.
This module, with what it imports, is the file system's recipe: its key
(recipe_key) is a hash of it and of the packages' sources, so that a change
here, and only here, makes a new one (image.py keeps it in the cache)."""
import functools
import os
import signal
import subprocess
import time

from .. import PROJECT_DIR
from . import recipe, sources

SUITE = "bookworm"
PACKAGES = ["linux-image-amd64", "kmod", "mount",
            "wine", "wine64", "wine32:i386", "fonts-wine", "xvfb", "python3", "python3-xlib",
            # What the container and KVM testbeds need when they run nested, inside the emulated VM.
            "bubblewrap", "qemu-system-x86", "e2fsprogs"]
# The image's folder for what the testbeds add to it (the ready Wine prefix):
# made empty here, so that a container can mount a layer's folder on it.
TESTBEDS_FOLDER = "/var/lib/expired-testbed"
# The longest the file system may take to make (choice.SET_UP_LIMIT counts it in).
MMDEBSTRAP_TIMEOUT = 30 * 60


class ImageError(Exception):
    pass


@functools.lru_cache(maxsize=None)
def package_sources():
    try:
        return sources.choose(SUITE, PROJECT_DIR)
    except sources.SourcesError as error:
        raise ImageError(str(error)) from None


def recipe_key(root=PROJECT_DIR):
    """A hash of everything that decides what goes into the file system: the
    code that builds it (this module and what it imports), the suite, the
    packages and the text of their sources."""
    return recipe.key(root, [__name__], [SUITE, *PACKAGES, *package_sources().key_parts()])


def rootless():
    return os.geteuid() != 0


def build_rootfs(target, work, clock):
    chosen = package_sources()
    clock.log(f"Debian {SUITE} with Wine (32 and 64-bit), Xvfb, Python and a kernel, {chosen.said} "
              f"({'unshare' if rootless() else 'root'} mode; about 3 to 5 minutes)")
    scratch = work / "scratch"
    scratch.mkdir()
    os.chmod(scratch, 0o777)  # mmdebstrap's own scratch space; written from the subordinate range when rootless
    command = ["mmdebstrap", f"--mode={'unshare' if rootless() else 'root'}", "--variant=apt",
               "--architectures=amd64,i386", "--aptopt=Apt::Install-Recommends \"false\"",
               *[f"--aptopt={path}" for path in chosen.apt_options(work)],
               f"--include={','.join(PACKAGES)}", f'--customize-hook=mkdir -p "$1{TESTBEDS_FOLDER}"',
               SUITE, str(target), *map(str, chosen.files)]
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
