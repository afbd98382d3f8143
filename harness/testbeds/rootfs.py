"""The image's file system: what goes into it and the mmdebstrap command that makes it.
It holds what the testbeds run and little else: 32-bit Wine and its fonts,
Xvfb, Python with python3-xlib, a kernel with the modules the VMs load, and
what the container and KVM testbeds need nested in the emulated VM; not
64-bit Wine, Mesa's drivers, documentation or translations.
This module and manifest.py (the manifest kept with the file system), with
what they import, are the file system's recipe: its key (recipe_key) is a
hash of them and of the packages' sources, so that a change there, and only
there, makes a new one (image.py makes it, in the folder of cache.py)."""
import functools
import os
import shlex

from .. import PROJECT_DIR
from . import recipe, sources

SUITE = "bookworm"
PACKAGES = ["linux-image-amd64", "kmod", "mount",
            "wine32:i386", "fonts-wine", "xvfb", "python3", "python3-xlib",
            # What the container and KVM testbeds need when they run nested, inside the emulated VM.
            "bubblewrap", "qemu-system-x86", "e2fsprogs"]
# mmdebstrap's hook that merges /usr as debootstrap does: without it, apt
# merges it with the usrmerge package, which brings Perl.
MERGED_USR_HOOK = "/usr/share/mmdebstrap/hooks/merged-usr"
# The kernel's modules that the VMs load, with what each needs: their disks
# (virtio), ext4 with the CRC32C of its metadata, and KVM for the VM nested
# in the emulated one (kvm.py's Nesting). The initrd is made from these.
MODULES = ["drivers/virtio/*", "drivers/block/virtio_blk.ko",
           "fs/ext4/*", "fs/jbd2/*", "fs/mbcache.ko", "lib/crc16.ko",
           "crypto/crc32c_generic.ko", "arch/x86/crypto/crc32c-intel.ko",
           "arch/x86/kvm/kvm.ko", "arch/x86/kvm/kvm-amd.ko", "virt/lib/irqbypass.ko", "drivers/crypto/ccp/ccp.ko"]
# The modules that the initrd loads, with what they need, to mount the root
# disk: it loads these and no others, without udev, which takes a VM under
# emulation four seconds a boot to start and settle.
INITRD_MODULES = ["virtio_pci", "virtio_blk", "ext4", "crc32c_generic"]
# What dpkg leaves out of the packages it installs (for each file, the last
# pattern that matches it decides): documentation, manual pages and
# translations, but the copyright files; Mesa's drivers and their compiler,
# which only Xvfb's GLX would load (virtual_display.py starts it without);
# the kernel's modules but MODULES; udev's part of the initrd.
PATH_FILTERS = ["path-exclude=/usr/share/doc/*", "path-include=/usr/share/doc/*/copyright",
                "path-exclude=/usr/share/man/*", "path-exclude=/usr/share/info/*",
                "path-exclude=/usr/share/locale/*", "path-include=/usr/share/locale/locale.alias",
                "path-exclude=/usr/lib/*/dri/*", "path-exclude=/usr/lib/*/libLLVM-*",
                "path-exclude=/usr/lib/*/libz3.so*",
                "path-exclude=/lib/modules/*/kernel/*",
                *[f"path-include=/lib/modules/*/kernel/{path}" for path in MODULES],
                "path-exclude=/usr/share/initramfs-tools/hooks/udev",
                "path-exclude=/usr/share/initramfs-tools/scripts/init-*/udev"]
# Files written into the file system once its essential packages are in,
# before the rest: {path: lines}. The filters: given to mmdebstrap as dpkg
# options, they would also send each essential package through its Python
# filter (1.5 s a package here), to spare their few documents. And the initrd
# made once, when the kernel is installed (update-initramfs -c), not again
# by the trigger that later packages set off (-u), with INITRD_MODULES only;
# dpkg keeps these files over the package's own (force-confold).
SETTINGS = {"/etc/dpkg/dpkg.cfg.d/expired-testbed": PATH_FILTERS,
            "/etc/initramfs-tools/update-initramfs.conf": ["update_initramfs=no"],
            "/etc/initramfs-tools/conf.d/expired-testbed": ["MODULES=list"],
            "/etc/initramfs-tools/modules": INITRD_MODULES}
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
    clock.log(f"Debian {SUITE} with 32-bit Wine, Xvfb, Python and a kernel, {chosen.said} "
              f"({'unshare' if rootless() else 'root'} mode; about 2 to 5 minutes)")
    scratch = work / "scratch"
    scratch.mkdir()
    os.chmod(scratch, 0o777)  # mmdebstrap's own scratch space; written from the subordinate range when rootless
    command = ["mmdebstrap", f"--mode={'unshare' if rootless() else 'root'}", "--variant=apt",
               "--architectures=amd64,i386", "--aptopt=Apt::Install-Recommends \"false\"",
               *[f"--aptopt={path}" for path in chosen.apt_options(work)],
               # A build that fails is thrown away whole: dpkg need not sync each file it writes.
               "--dpkgopt=force-unsafe-io",
               "--dpkgopt=force-confold", f"--hook-dir={MERGED_USR_HOOK}",
               "--essential-hook=" + " && ".join(f'mkdir -p "$1{os.path.dirname(path)}" && printf "%s\\n" '
                                                 f'{" ".join(map(shlex.quote, lines))} > "$1{path}"'
                                                 for path, lines in SETTINGS.items()),
               f"--include={','.join(PACKAGES)}", f'--customize-hook=mkdir -p "$1{TESTBEDS_FOLDER}"',
               SUITE, str(target), *map(str, chosen.files)]
    return command, {**os.environ, "TMPDIR": str(scratch)}
