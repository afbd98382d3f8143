"""A stand-in for mmdebstrap, for tests of the image's cache and of stopping
its build: it makes a tiny file system in its target (the argument after the
suite) in an instant, then does what STAND_IN_THEN says. `sleeper` there
sleeps in a process whose command line names STAND_IN_FOLDER, so that a test
can tell its own processes.

Without root it behaves as mmdebstrap does: in unshare mode it hands the
target to the root of a user namespace whose ids are this user's subordinate
range and makes the file system as that root, in namespaces of its own; and
`mmdebstrap --unshare-helper COMMAND...` runs the command as that root. Both
take util-linux's unshare and the setuid newuidmap and newgidmap
(unshare_problem() says why they cannot run)."""
import os
import pathlib
import subprocess

from .. import limits

SCRIPT = r"""#!/bin/sh
namespaces="--mount --uts --ipc --pid --fork"
if [ "${1:-}" = --unshare-helper ]; then
    shift
    [ "$(id -u)" = 0 ] && exec unshare $namespaces -- "$@"
    exec unshare --map-auto --setuid 0 --setgid 0 $namespaces -- "$@"
fi
for arg; do
    [ "$arg" = --mode=unshare ] && unshared=yes
    [ "${previous:-}" = bookworm ] && target=$arg; previous=$arg
done
if [ "${unshared:-}" ] && [ "$(id -u)" != 0 ]; then
    first() { awk -F: -v name="$(id -un)" '$1 == name { print $2; exit }' "$1"; }
    unshare --map-user=0 --map-group=0 --map-users="$(first /etc/subuid),1,1" --map-groups="$(first /etc/subgid),1,1" \
        chown 1:1 "$target" || exit 1
    exec "$0" --unshare-helper "$0" "$@"
fi
mkdir -p "$target/boot" "$target/var/lib/dpkg" "$target/usr/lib/wine" "$target/usr/local/sbin" "$target/etc" \
    "$target/var/lib/expired-testbed"
echo kernel > "$target/boot/vmlinuz-6.1"
echo initrd > "$target/boot/initrd.img-6.1"
ln -s vmlinuz-6.1 "$target/boot/vmlinuz"
printf '#!/bin/sh\n' > "$target/usr/lib/wine/wine"
chmod 755 "$target/usr/lib/wine/wine"
printf 'Package: wine32\nVersion: 8.0~repack-4\n\n' > "$target/var/lib/dpkg/status"
# What only root may read, as in Debian.
mkdir -m 700 "$target/root"
printf 'root:*:19000:0:99999:7:::\n' > "$target/etc/shadow"
chmod 640 "$target/etc/shadow"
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


def unshare_problem(wrap=()):
    """Why the stand-in cannot run in unshare mode as the user that the command
    prefix `wrap` runs commands as (by default this process's user); '' if it can."""
    try:
        probe = subprocess.run([*wrap, "unshare", "--map-auto", "--setuid", "0", "--setgid", "0", "true"],
                               capture_output=True, text=True, timeout=limits.TOOL.seconds, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    if probe.returncode != 0:
        return (f"it cannot make a user namespace whose root is the user's subordinate range: "
                f"{probe.stderr.strip() or f'exit code {probe.returncode}'}")
    return ""
