"""What the harness says: HarnessError when it cannot do its job, log() for
what it did, the check that a file it is to run was built, and the lines
that name a program that ran, by path and SHA-256, and the Wine it ran under."""
import os


class HarnessError(Exception):
    """The harness itself could not do its job: a missing tool, a hang, a stray."""


def log(message):
    print(f"e2e: {message}", flush=True)


def require_built(*paths):
    """Raises HarnessError for the first of the files that does not exist."""
    for path in paths:
        if not os.path.isfile(path):
            raise HarnessError(f"{path} does not exist; build it first (make test builds everything)")


def ran_lines(program, wine_version, where, verb="ran"):
    """Three lines that say which file ran and under which Wine where; for example
    ran_lines(exe, "32-bit wine-8.0 (Debian 8.0~repack-4)", "in a VM") gives
        ran /path/expired_notice.exe
          SHA-256 3f5a...
          under 32-bit wine-8.0 (Debian 8.0~repack-4) in a VM"""
    import hashlib  # only here: every make's guard imports this module, and hashlib loads libcrypto
    with open(program, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    return [f"{verb} {program}", f"  SHA-256 {digest}", f"  under {wine_version} {where}"]
