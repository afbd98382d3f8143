#!/usr/bin/python3
"""make dist: puts the 32-bit program into the release folder with its
build record (scripts/build_record.py) and a SHA256SUMS file that lists
both, signed with Authenticode when SIGN_CERT names a certificate.

    scripts/dist.py PROGRAM ICON_FILE DIST_DIR [--icon TEXT]

ICON_FILE is the icon that the program was built with (the build's own copy),
for the record.

Settings, from the environment only (docs/settings.md gives their rules):
DIST_NAME, SIGN_CERT, SIGN_CERT_PASSWORD or SIGN_CERT_PASSWORD_FILE,
SIGN_TIMESTAMP_URL, SIGN_TIMEOUT and ALLOW_EXAMPLE_HOST.

Every setting is checked before anything is touched, and so is DIST_DIR: a
folder of this script's own, or nothing yet; a file or a link there is
refused. The release is made complete in a staging folder beside DIST_DIR and
then swapped in with one atomic rename, so DIST_DIR is always either the
whole old release or the whole new one, whatever stops this script. A
DIST_DIR that is a mount point (a container's volume) cannot be swapped: the
release is made in a staging folder inside it and put in place file by file,
SHA256SUMS last, so that SHA256SUMS is at every moment either missing or that
of a whole release. One
release at a time: the folder that holds DIST_DIR is locked meanwhile, so
whatever is found in the staging folder's place was left by a run that was
killed, and is removed (a link there, not what it points to). The password reaches
osslsigncode through a pipe or the named file only: never a command line, the
output or a file written here.
"""
import argparse
import contextlib
import ctypes
import datetime
import fcntl
import hashlib
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

# cryptography is imported by the two functions that read a signed release's
# certificate (Signing.signer, usage_problem): an unsigned release, or a
# refused one, would spend more on importing it than on all the rest.
import build_record
import dist_name
import summary
from harness import limits, progress
from harness.processes import dies_with_parent

DEFAULT_SIGN_TIMEOUT = 60
LOCK_WAIT = int(limits.LOCK_WAIT.seconds)
# A certificate's key usages, by the names that RFC 5280 gives them.
KEY_USAGES = {"digital_signature": "digitalSignature", "content_commitment": "nonRepudiation",
              "key_encipherment": "keyEncipherment", "data_encipherment": "dataEncipherment",
              "key_agreement": "keyAgreement", "key_cert_sign": "keyCertSign", "crl_sign": "cRLSign"}


class DistError(Exception):
    pass


class Unfinished(DistError):
    """A release that stopped halfway through being put in place: the message says what is left."""


def setting_seconds(name, default):
    value = os.environ.get(name, "")
    if value == "":
        return default
    if not re.fullmatch(r"0*[0-9]{1,4}", value, re.ASCII) or not 1 <= int(value) <= 3600:
        raise DistError(f"{name}='{value}' is not a whole number of seconds from 1 to 3600")
    return int(value)


def check_host(host):
    allow = os.environ.get("ALLOW_EXAMPLE_HOST", "")
    if allow not in ("", "yes", "no"):
        raise DistError(f"ALLOW_EXAMPLE_HOST='{allow}' must be yes or no")
    reserved = summary.reserved_name(host)
    if reserved and allow != "yes":
        raise DistError(
            f"the program opens http://{host}/download, and {host} is a reserved name ({reserved} and every "
            "name under it are kept for documentation and tests), so it is not released. Build it for your own "
            "web site: "
            "DOWNLOAD_HOST=<your host> make dist (the build folder keeps the host for later builds). "
            "To release it anyway, for tests: ALLOW_EXAMPLE_HOST=yes make dist")


def signing_settings():
    """The signing settings, checked up front: a Signing if SIGN_CERT names a certificate, else
    None. SIGN_TIMEOUT is checked whenever it is given; the password or a time-stamp server
    without a certificate is refused, since the release would then be unsigned, unlike what
    they ask for (a CI whose certificate secret came out empty, say)."""
    timeout = setting_seconds("SIGN_TIMEOUT", DEFAULT_SIGN_TIMEOUT)
    if os.environ.get("SIGN_CERT"):
        return Signing(timeout)
    given = [name for name in ("SIGN_CERT_PASSWORD", "SIGN_CERT_PASSWORD_FILE", "SIGN_TIMESTAMP_URL")
             if os.environb.get(os.fsencode(name))]
    if given:
        raise DistError(f"{' and '.join(given)} {'is' if len(given) == 1 else 'are'} given but SIGN_CERT is "
                        f"{'empty' if 'SIGN_CERT' in os.environ else 'not set'}, so the release would be unsigned. "
                        f"Set SIGN_CERT to your .pfx certificate to sign it, or leave out {' and '.join(given)} "
                        "to release it unsigned")
    return None


class Signing:
    """The signing settings, checked up front."""

    def __init__(self, timeout):
        self.cert = os.environ["SIGN_CERT"]
        if shutil.which("osslsigncode") is None:
            raise DistError("osslsigncode is not installed (scripts/install-deps.sh dist)")
        if not os.path.isfile(self.cert) or not os.access(self.cert, os.R_OK):
            raise DistError(f"cannot read the certificate SIGN_CERT={self.cert}")
        # Bytes, as given: a password need not be text.
        self.password = os.environb.get(b"SIGN_CERT_PASSWORD", b"")
        self.password_file = os.environ.get("SIGN_CERT_PASSWORD_FILE", "")
        if self.password and self.password_file:
            raise DistError("set SIGN_CERT_PASSWORD or SIGN_CERT_PASSWORD_FILE, not both")
        if self.password_file and (not os.path.isfile(self.password_file)
                                   or not os.access(self.password_file, os.R_OK)):
            raise DistError(f"cannot read the password file SIGN_CERT_PASSWORD_FILE={self.password_file}")
        self.timeout = timeout
        self.url = os.environ.get("SIGN_TIMESTAMP_URL", "")

    def run(self, args, stage, password=b""):
        """Runs osslsigncode without the password in its environment; returns its status and output."""
        env = {k: v for k, v in os.environb.items() if k not in (b"SIGN_CERT_PASSWORD", b"MAKEFLAGS", b"MFLAGS")}
        try:
            # A kill of this script, even kill -KILL, stops the signer too.
            result = subprocess.run(["osslsigncode", *args], env=env, input=password, capture_output=True,
                                    timeout=self.timeout, check=False, preexec_fn=dies_with_parent(signal.SIGKILL))
        except subprocess.TimeoutExpired:
            raise DistError(f"{stage}: no answer within {self.timeout} s (SIGN_TIMEOUT), so it was stopped") from None
        if result.returncode < 0:
            raise DistError(f"{stage}: osslsigncode was stopped by signal {-result.returncode}")
        output = result.stdout + result.stderr
        if self.password:
            output = output.replace(self.password, b"(password)")
        return result.returncode, output.decode(errors="replace")

    def sign(self, unsigned, signed, work):
        args = ["sign", "-pkcs12", self.cert, "-h", "sha256", "-in", str(unsigned), "-out", str(work / "signed.exe")]
        if self.password_file:
            args += ["-readpass", self.password_file]
        elif self.password:
            args += ["-readpass", "-"]
        status, said = self.run(args, "signing with the certificate", self.password if not self.password_file else b"")
        if status != 0 or not (work / "signed.exe").is_file():
            raise DistError(f"signing failed: wrong password, or SIGN_CERT={self.cert} is not a PKCS#12 (.pfx) "
                            f"certificate with its private key. osslsigncode said:\n{indented(said)}")
        self.check_certificate(work / "signed.exe", work)

        if self.url:
            stage = f"time-stamping at {self.url}"
            status, said = self.run(["add", "-ts", self.url, "-h", "sha256", "-in", str(work / "signed.exe"),
                                     "-out", str(signed)], stage)
            if status != 0 or not signed.is_file():
                raise DistError(f"{stage} failed: the certificate and password were fine, but the time-stamp "
                                f"server SIGN_TIMESTAMP_URL={self.url} could not be reached or did not give a valid "
                                f"time stamp. osslsigncode said:\n{indented(said)}")
            return f"signed with {self.cert}, time-stamped by {self.url}"
        os.rename(work / "signed.exe", signed)
        return f"signed with {self.cert}"

    def check_certificate(self, signed, work):
        """Refuses a certificate whose signature Windows would not trust: one outside its
        validity period, or one made for another use than signing code."""
        # verify fails on a certificate that nobody vouches for, a self-signed one say, but
        # lists the signer's certificate all the same; the first one listed is the signer's.
        _, said = self.run(["verify", "-in", str(signed)], "reading the certificate's validity period")
        found = re.search(r"notBefore\s*:\s*(.+?)\s*$\s*notAfter\s*:\s*(.+?)\s*$", said, re.M)
        try:
            not_before, not_after = (datetime.datetime.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y GMT")
                                     .replace(tzinfo=datetime.timezone.utc) for text in found.groups())
        except (AttributeError, ValueError):
            raise DistError(f"could not read the validity period of SIGN_CERT={self.cert}. osslsigncode said:\n"
                            f"{indented(said)}") from None
        now = datetime.datetime.now(datetime.timezone.utc)
        if now < not_before:
            raise DistError(f"the certificate SIGN_CERT={self.cert} is not valid before {not_before:%Y-%m-%d %H:%M} "
                            "UTC; Windows would not trust a signature made with it now")
        if now > not_after:
            raise DistError(f"the certificate SIGN_CERT={self.cert} expired on {not_after:%Y-%m-%d %H:%M} UTC; "
                            "Windows would not trust a signature made with it. Renew it, then sign again")
        problem = usage_problem(self.signer(signed, said, work))
        if problem:
            raise DistError(f"the certificate SIGN_CERT={self.cert} is not for signing code: {problem}; Windows "
                            "would not trust a signature made with it")

    def signer(self, signed, said, work):
        """The signer's certificate, from the signature: the one with the serial number that verify said."""
        from cryptography.hazmat.primitives.serialization import pkcs7
        serial = re.search(r"Serial\s*:\s*([0-9A-Fa-f]+)\s*$", said, re.M)
        self.run(["extract-signature", "-in", str(signed), "-out", str(work / "signature.der")],
                 "reading the signer's certificate")
        try:
            found = [certificate for certificate in
                     pkcs7.load_der_pkcs7_certificates((work / "signature.der").read_bytes())
                     if serial and certificate.serial_number == int(serial.group(1), 16)]
        except (OSError, ValueError):
            found = []
        if len(found) != 1:
            raise DistError(f"could not read the certificate SIGN_CERT={self.cert} from its signature. "
                            f"osslsigncode said:\n{indented(said)}")
        return found[0]


def usage_problem(certificate):
    """Why Windows would not take the certificate for signing code: the uses it names, if it
    names them, lack it; or ''."""
    from cryptography import x509
    from cryptography.x509.oid import ExtendedKeyUsageOID

    def extension(kind):
        try:
            return certificate.extensions.get_extension_for_class(kind).value
        except x509.ExtensionNotFound:
            return None
    extended = extension(x509.ExtendedKeyUsage)
    if extended is not None and ExtendedKeyUsageOID.CODE_SIGNING not in extended:
        return f"its extended key usage ({', '.join(oid._name for oid in extended)}) lacks codeSigning"
    usage = extension(x509.KeyUsage)
    if usage is not None and not usage.digital_signature:
        return (f"its key usage ({', '.join(name for flag, name in KEY_USAGES.items() if getattr(usage, flag))}) "
                "lacks digitalSignature")
    return ""


def indented(text):
    return "\n".join("    " + line for line in text.splitlines())


@contextlib.contextmanager
def release_lock(dist):
    """Holds the lock of the folder that holds `dist` (on the folder itself, so no file is left behind)."""
    try:
        folder = os.open(dist.parent, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise DistError(f"cannot use the folder {dist.parent}: {error.strerror}") from None
    try:
        try:
            fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"make dist: another make is writing to {dist}; waiting for it to finish", file=sys.stderr,
                  flush=True)
            deadline = time.monotonic() + LOCK_WAIT
            while True:
                time.sleep(0.2)
                with contextlib.suppress(BlockingIOError):
                    fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                if time.monotonic() > deadline:
                    raise DistError(f"{dist} was still in use after {LOCK_WAIT // 60} minutes") from None
        yield
    finally:
        os.close(folder)


def check_release_folder(dist):
    """Refuses a DIST_DIR that is not a folder: each release replaces it whole, and a link
    would be replaced, or its target written into, instead of a release folder."""
    if dist.is_symlink():
        raise DistError(f"{dist} is a link; make dist keeps its release in a folder of its own there and replaces "
                        "that folder whole at every release. Remove or rename the link, then run make dist again")
    if dist.exists() and not dist.is_dir():
        raise DistError(f"{dist} is a file, not a folder; make dist keeps its release in a folder of its own there. "
                        "Remove or rename the file, then run make dist again")


def remove(path):
    """Removes a folder, a file or a link (not what the link points to) at `path`, if any."""
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif os.path.lexists(path):
        path.unlink()


def exchange(staging, dist):
    """Puts staging in dist's place in one step; the old release ends up in staging.
    Once it is done, the release is, and a late signal no longer stops it."""
    signal.pthread_sigmask(signal.SIG_BLOCK, progress.STOP_SIGNALS)
    try:
        if not os.path.lexists(dist):
            os.rename(staging, dist)
        else:
            libc = ctypes.CDLL(None, use_errno=True)
            AT_FDCWD, RENAME_EXCHANGE = -100, 2
            if libc.renameat2(AT_FDCWD, bytes(staging), AT_FDCWD, bytes(dist), RENAME_EXCHANGE) != 0:
                error = ctypes.get_errno()
                raise DistError(f"could not swap the new release into {dist}: {os.strerror(error)}")
        for stop in progress.STOP_SIGNALS:
            signal.signal(stop, signal.SIG_IGN)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, progress.STOP_SIGNALS)


def mount_point(dist):
    return subprocess.run(["mountpoint", "-q", "--", str(dist)], check=False).returncode == 0


def check_in_place(dist, names):
    """Refuses a folder where put_in_place would put a file of the release."""
    for name in names:
        if (dist / name).is_dir() and not (dist / name).is_symlink():
            raise DistError(f"{dist / name} is a folder, not a release's file; make dist puts a file there. "
                            "Remove or rename the folder, then run make dist again")


def put_in_place(staging, dist):
    """Puts the release made in staging, a folder inside dist, into dist file by file, for a dist
    that is a mount point and so cannot be swapped. The old SHA256SUMS goes first and the new one
    comes last, so that at every moment SHA256SUMS either is missing or matches a whole release;
    the files that the old one listed and the new release lacks go too. Once it is done, the
    release is, and a late signal no longer stops it."""
    sums = dist / "SHA256SUMS"
    try:
        # Lines of "DIGEST  NAME": a file of the old release is one it names, and nothing else is.
        listed = {os.fsdecode(line[66:]) for line in sums.read_bytes().splitlines()}
    except FileNotFoundError:
        listed = set()
    new = [entry.name for entry in staging.iterdir() if entry.name != sums.name]
    signal.pthread_sigmask(signal.SIG_BLOCK, progress.STOP_SIGNALS)
    try:
        sums.unlink(missing_ok=True)
        for name in listed - set(new):
            if name and name == os.path.basename(name) and name not in (".", "..", staging.name):
                with contextlib.suppress(FileNotFoundError, IsADirectoryError):
                    (dist / name).unlink()
        for name in [*new, sums.name]:
            os.rename(staging / name, dist / name)
        for stop in progress.STOP_SIGNALS:
            signal.signal(stop, signal.SIG_IGN)
    except OSError as error:
        raise Unfinished(f"could not put the new release into {dist} ({error.filename2 or error.filename}: "
                         f"{error.strerror}). It holds no SHA256SUMS now, so no release: run make dist again") from None
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, progress.STOP_SIGNALS)


def release_name(program):
    """The released file's name: DIST_NAME, checked, or the program's own."""
    name = os.environ.get("DIST_NAME")
    if name is None:
        return program.name
    why = dist_name.problem(name)
    if why:
        raise DistError(dist_name.refusal(name, why))
    return name


def record_of(program, icon_file, name, signed):
    """The build record of the release of `program`, all but the released file's digests;
    and the files that reach the program and differ from its commit."""
    project = pathlib.Path(__file__).resolve().parent.parent
    data = program.read_bytes()
    icon = icon_file.read_bytes()
    try:
        authenticode = build_record.authenticode(data)
        commit, state, changed = build_record.source(project)
        record = build_record.Record(
            commit=commit or "none", source=state, host=summary.shipped_host(data, program),
            icon=(build_record.PROJECT_ICON if icon == (project / "resources" / "expired.ico").read_bytes()
                  else build_record.MAKER_ICON),
            icon_sha256=hashlib.sha256(icon).hexdigest(), release_name=name, signed="yes" if signed else "no",
            build_architecture=build_record.build_architecture(),
            packages=build_record.package_versions(build_record.TOOLCHAIN),
            program_sha256=hashlib.sha256(data).hexdigest(), release_sha256="", authenticode_sha256=authenticode)
    except build_record.RecordError as error:
        raise DistError(f"{program}: {error}") from None
    return record, changed


def release(program, icon_file, name, dist, staging):
    """Checks everything, then makes the release of `program`, called `name`, with its record in
    staging and swaps it in (or, in a dist that is a mount point, makes it in a staging folder of
    that name inside dist and puts it in place); returns how it was signed and the record."""
    signing = signing_settings()
    if not program.is_file():
        raise DistError(f"no program at {program}; build it first")
    try:
        check_host(summary.shipped_host(program.read_bytes(), program))
    except summary.NotOurProgram as error:
        raise DistError(str(error)) from None
    record, changed = record_of(program, icon_file, name, signing is not None)
    check_release_folder(dist)
    with release_lock(dist):
        in_place = mount_point(dist)
        remove(staging)  # left by a run that was killed
        if in_place:
            check_in_place(dist, [name, build_record.FILE_NAME, "SHA256SUMS"])
            staging = dist / staging.name
        try:
            remove(staging)
            (staging / "work").mkdir(parents=True)
            if signing:
                how = signing.sign(program, staging / name, staging / "work")
            else:
                shutil.copyfile(program, staging / name)
                how = "unsigned; set SIGN_CERT to sign"
            shutil.rmtree(staging / "work")
            released = (staging / name).read_bytes()
            record.release_sha256 = hashlib.sha256(released).hexdigest()
            if build_record.authenticode(released) != record.authenticode_sha256:
                raise DistError("the signed file's Authenticode digest is not the program's: the signer changed "
                                "the program itself")
            (staging / build_record.FILE_NAME).write_text(record.text(), encoding="utf-8")
            sums = "".join(f"{hashlib.sha256((staging / file).read_bytes()).hexdigest()}  {file}\n"
                           for file in (name, build_record.FILE_NAME))
            (staging / "SHA256SUMS").write_bytes(os.fsencode(sums))
            if in_place:
                put_in_place(staging, dist)
            else:
                exchange(staging, dist)
        finally:
            shutil.rmtree(staging, ignore_errors=True)
    return how, record, changed


def record_summary(record):
    if record.source == build_record.NO_COMMIT:
        return ("not made from a commit: the project folder is not a git clone with a commit, so make verify cannot "
                "make it again")
    return f"commit {record.commit}{', with uncommitted changes' if record.source == build_record.CHANGED else ''}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", type=pathlib.Path)
    parser.add_argument("icon_file", type=pathlib.Path, help="the icon the program was built with")
    parser.add_argument("dist", type=pathlib.Path)
    parser.add_argument("--icon", default="", help="the icon's path as given, for the summary")
    args = parser.parse_args()
    progress.stop_on_signals()
    sys.stdout.reconfigure(errors="backslashreplace")
    dist = args.dist.absolute()
    staging = dist.parent / f".{dist.name}-staging"
    try:
        name = release_name(args.program)
        how, record, changed = release(args.program, args.icon_file, name, dist, staging)
    except Unfinished as error:
        sys.exit(f"make dist: {error}")
    except (DistError, OSError) as error:
        sys.exit(f"make dist: {error}\nNothing was changed in {dist}.")
    except progress.Interrupted:
        sys.exit(f"make dist: interrupted; nothing was changed in {dist}.")
    print(summary.summary(dist / name, args.icon, how))
    print(f"Record:  {dist / build_record.FILE_NAME} ({record_summary(record)})")
    if changed:
        print(f"Note:    {', '.join(changed)} differ{'s' if len(changed) == 1 else ''} from commit {record.commit}, "
              "so this release cannot be made again from a commit and make verify will refuse it. Commit the "
              "change, then make dist again")
    # The command, quoted for a POSIX shell, in the folder's own bytes: it works as printed.
    sums = f"Sums:    {dist / 'SHA256SUMS'} (check with: cd {shlex.quote(str(dist))} && sha256sum -c SHA256SUMS)\n"
    sys.stdout.flush()
    sys.stdout.buffer.write(os.fsencode(sums))


if __name__ == "__main__":
    main()
