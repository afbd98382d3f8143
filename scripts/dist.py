#!/usr/bin/python3
"""make dist: puts the 32-bit program into the release folder with a
SHA256SUMS file, signed with Authenticode when SIGN_CERT names a certificate.

    scripts/dist.py PROGRAM DIST_DIR [--icon TEXT]

Settings, from the environment only:
  SIGN_CERT                 PKCS#12 (.pfx) code-signing certificate with its key
  SIGN_CERT_PASSWORD        its password, or
  SIGN_CERT_PASSWORD_FILE   a file holding the password
  SIGN_TIMESTAMP_URL        optional RFC 3161 time-stamping server
  SIGN_TIMEOUT              seconds each signing step may take (default 60)
  ALLOW_EXAMPLE_HOST        yes: release a program for the placeholder host

The release is made complete in a staging folder beside DIST_DIR and then
swapped in with one atomic rename, so DIST_DIR is always either the whole old
release or the whole new one, whatever stops this script. The password reaches
osslsigncode through a pipe or the named file only: never a command line, the
output or a file written here.
"""
import argparse
import ctypes
import hashlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys

PLACEHOLDER_HOST = "example.com"
ADDRESS = re.compile(rb"http://([A-Za-z0-9.-]+)/download\?internal_zolt\0")
DEFAULT_SIGN_TIMEOUT = 60


class DistError(Exception):
    pass


class Interrupted(BaseException):
    pass


def interrupted(signum, _frame):
    raise Interrupted(f"signal {signum}")


def setting_seconds(name, default):
    value = os.environ.get(name, "")
    if value == "":
        return default
    if not value.isdigit() or not 1 <= int(value) <= 3600:
        raise DistError(f"{name}='{value}' is not a number of seconds from 1 to 3600")
    return int(value)


def shipped_host(program):
    """The host of the address that the program hands to the browser."""
    found = {match.group(1).decode() for match in ADDRESS.finditer(program.read_bytes())}
    if len(found) != 1:
        raise DistError(f"{program} does not hold exactly one download address (found {sorted(found)}); "
                        "is it a build of this project?")
    return found.pop()


def check_host(host):
    allow = os.environ.get("ALLOW_EXAMPLE_HOST", "")
    if allow not in ("", "yes", "no"):
        raise DistError(f"ALLOW_EXAMPLE_HOST='{allow}' must be yes or no")
    if host == PLACEHOLDER_HOST and allow != "yes":
        raise DistError(
            f"the program opens http://{host}/download, the placeholder host, so it is not released. "
            "Build it for your own web site: DOWNLOAD_HOST=downloads.your-site.example make dist "
            "(the build folder keeps the host for later builds). To release it anyway, for tests: "
            "ALLOW_EXAMPLE_HOST=yes make dist")


def run_signer(args, timeout, stage, password=None):
    """Runs osslsigncode without the password in its environment; returns its output."""
    env = {k: v for k, v in os.environ.items() if k not in ("SIGN_CERT_PASSWORD", "MAKEFLAGS", "MFLAGS")}
    try:
        result = subprocess.run(["osslsigncode", *args], env=env, input=password or b"", capture_output=True,
                                timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        raise DistError(f"{stage}: no answer within {timeout} s (SIGN_TIMEOUT), so it was stopped") from None
    output = (result.stdout + result.stderr).decode(errors="replace")
    if password:
        output = output.replace(password.decode(errors="replace"), "(password)")
    return result.returncode, "\n".join("    " + line for line in output.splitlines())


def sign(unsigned, signed, work):
    cert = os.environ["SIGN_CERT"]
    if shutil.which("osslsigncode") is None:
        raise DistError("osslsigncode is not installed (scripts/install-deps.sh dist)")
    if not os.path.isfile(cert) or not os.access(cert, os.R_OK):
        raise DistError(f"cannot read the certificate SIGN_CERT={cert}")
    password = os.environ.get("SIGN_CERT_PASSWORD", "")
    password_file = os.environ.get("SIGN_CERT_PASSWORD_FILE", "")
    if password and password_file:
        raise DistError("set SIGN_CERT_PASSWORD or SIGN_CERT_PASSWORD_FILE, not both")
    if password_file and (not os.path.isfile(password_file) or not os.access(password_file, os.R_OK)):
        raise DistError(f"cannot read the password file SIGN_CERT_PASSWORD_FILE={password_file}")
    timeout = setting_seconds("SIGN_TIMEOUT", DEFAULT_SIGN_TIMEOUT)

    args = ["sign", "-pkcs12", cert, "-h", "sha256", "-in", str(unsigned), "-out", str(work / "signed.exe")]
    if password_file:
        args += ["-readpass", password_file]
    elif password:
        args += ["-readpass", "-"]
    status, said = run_signer(args, timeout, "signing with the certificate",
                              password.encode() if password and not password_file else None)
    if status != 0 or not (work / "signed.exe").is_file():
        raise DistError(f"signing failed: wrong password, or SIGN_CERT={cert} is not a PKCS#12 (.pfx) "
                        f"certificate with its private key. osslsigncode said:\n{said}")

    url = os.environ.get("SIGN_TIMESTAMP_URL", "")
    if url:
        stage = f"time-stamping at {url}"
        status, said = run_signer(["add", "-ts", url, "-h", "sha256", "-in", str(work / "signed.exe"),
                                   "-out", str(signed)], timeout, stage)
        if status != 0 or not signed.is_file():
            raise DistError(f"{stage} failed: the certificate and password were fine, but the time-stamp "
                            f"server SIGN_TIMESTAMP_URL={url} could not be reached or did not give a valid "
                            f"time stamp. osslsigncode said:\n{said}")
        return f"signed with {cert}, time-stamped by {url}"
    os.rename(work / "signed.exe", signed)
    return f"signed with {cert}"


def exchange(staging, dist):
    """Puts staging in dist's place in one step; the old release ends up in staging."""
    if not os.path.lexists(dist):
        os.rename(staging, dist)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    AT_FDCWD, RENAME_EXCHANGE = -100, 2
    if libc.renameat2(AT_FDCWD, bytes(staging), AT_FDCWD, bytes(dist), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise DistError(f"could not swap the new release into {dist}: {os.strerror(error)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", type=pathlib.Path)
    parser.add_argument("dist", type=pathlib.Path)
    parser.add_argument("--icon", default="", help="which icon the program carries, for the summary")
    args = parser.parse_args()
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    dist = args.dist.absolute()
    staging = dist.parent / f".{dist.name}-staging-{os.getpid()}"
    try:
        if not args.program.is_file():
            raise DistError(f"no program at {args.program}; build it first")
        host = shipped_host(args.program)
        check_host(host)
        print(f"Host:    {host} (the program opens http://{host}/download?internal_zolt)")
        print(f"Icon:    {args.icon or 'the project' + chr(39) + 's own (resources/expired.ico)'}")
        name = args.program.name
        (staging / "work").mkdir(parents=True)
        if os.environ.get("SIGN_CERT"):
            how = sign(args.program, staging / name, staging / "work")
        else:
            shutil.copyfile(args.program, staging / name)
            how = "unsigned; set SIGN_CERT to sign"
        shutil.rmtree(staging / "work")
        digest = hashlib.sha256((staging / name).read_bytes()).hexdigest()
        (staging / "SHA256SUMS").write_text(f"{digest}  {name}\n")
        exchange(staging, dist)
    except DistError as error:
        sys.exit(f"make dist: {error}\nNothing was changed in {dist}.")
    except (KeyboardInterrupt, Interrupted):
        sys.exit(f"make dist: interrupted; nothing was changed in {dist}.")
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    print(f"Program: {dist / name} ({how})")
    print(f"Size:    {(dist / name).stat().st_size} bytes")
    print(f"SHA-256: {digest}")
    print(f"Sums:    {dist / 'SHA256SUMS'} (check with: cd {dist} && sha256sum -c SHA256SUMS)")


if __name__ == "__main__":
    main()
