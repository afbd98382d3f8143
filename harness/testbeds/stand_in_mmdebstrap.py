"""A stand-in for mmdebstrap, for tests of the image's cache and of stopping
its build: it makes a tiny file system in its target (the argument after the
suite) in an instant, then does what STAND_IN_THEN says. `sleeper` there
sleeps in a process whose command line names STAND_IN_FOLDER, so that a test
can tell its own processes."""
import os
import pathlib

SCRIPT = r"""#!/bin/sh
for arg; do [ "${previous:-}" = bookworm ] && target=$arg; previous=$arg; done
mkdir -p "$target/boot" "$target/var/lib/dpkg" "$target/usr/lib/wine" "$target/etc" "$target/var/lib/expired-testbed"
echo kernel > "$target/boot/vmlinuz-6.1"
ln -s vmlinuz-6.1 "$target/boot/vmlinuz"
printf '#!/bin/sh\n' > "$target/usr/lib/wine/wine"
chmod 755 "$target/usr/lib/wine/wine"
printf 'Package: wine32\nVersion: 8.0~repack-4\n\n' > "$target/var/lib/dpkg/status"
sleeper() { python3 -c 'import time; time.sleep(600)' "$STAND_IN_FOLDER"; }
eval "${STAND_IN_THEN:-}"
"""


def place(folder):
    """Puts the stand-in into folder/bin; returns the environment entries that
    have the image's build run it instead of mmdebstrap, its sleepers naming `folder`."""
    bin_dir = pathlib.Path(folder) / "bin"
    bin_dir.mkdir()
    (bin_dir / "mmdebstrap").write_text(SCRIPT)
    (bin_dir / "mmdebstrap").chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}", "STAND_IN_FOLDER": str(folder)}
