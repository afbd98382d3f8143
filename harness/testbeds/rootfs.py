"""The image's file system: what goes into it and the mmdebstrap command that makes it.
This module and manifest.py (the manifest kept with the file system), with
what they import, are the file system's recipe: its key (recipe_key) is a
hash of them and of the packages' sources, so that a change there, and only
there, makes a new one (image.py makes it, in the folder of cache.py)."""
import functools
import os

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
# What makes the file system and what it is kept with: its key is a hash of these and of all they need.
BUILDERS = [__name__, "harness.testbeds.manifest"]


class ImageError(Exception):
    pass


@functools.lru_cache(maxsize=None)
def package_sources():
    try:
        return sources.choose(SUITE, PROJECT_DIR)
    except sources.SourcesError as error:
        raise ImageError(str(error)) from None


def recipe_key(root=PROJECT_DIR):
    """A hash of everything that decides what goes into the file system and
    its manifest: the code that makes them (BUILDERS and what they import),
    the suite, the packages and the text of their sources."""
    return recipe.key(root, BUILDERS, [SUITE, *PACKAGES, *package_sources().key_parts()])


def rootless():
    return os.geteuid() != 0


def mmdebstrap_command(target, work, clock):
    """The command that makes the file system in `target`, and its environment;
    `work` is a folder of the build's own for its scratch space and settings."""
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
    return command, {**os.environ, "TMPDIR": str(scratch)}
