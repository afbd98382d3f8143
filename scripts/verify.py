#!/usr/bin/python3
"""make verify: makes a release again from its build record, and says whether
it came from this source, byte for byte.

    scripts/verify.py      (from the project folder; RELEASE, and ICON for a
                            release with the maker's own icon, from the environment)

Everything is checked before anything is built: the release folder, its
SHA256SUMS, the record (scripts/build_record.py) and that it describes the
released file, the recorded commit in this clone, and the icon; each refusal
is one line. Then the commit is exported (git archive) into a temporary folder
of this script's own and built there by that commit's own front door (make
program with the recorded host and icon, its build folder inside the
temporary folder): the user's work tree, build folders and dist/ are never
touched, and the temporary folder is removed however this ends, a signal
included. An unsigned release is compared with the rebuild byte for byte; a
signed one by Authenticode digest, and its signature's digest against its own
bytes (osslsigncode). The last line names the release and the commit, then
says identical or DIFFERS. Exit status: 0 identical, 1 DIFFERS, 2 refused or
failed. docs/release.md says more.
"""
import contextlib
import hashlib
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import pefile

import build_record
import summary
from build_record import RecordError
from harness import limits, progress
from harness.processes import dies_with_parent

PROJECT = pathlib.Path(__file__).resolve().parent.parent
SUMS = "SHA256SUMS"
# Far larger than any file that make dist writes; a larger one is not read.
LARGEST = 64 * 1024 * 1024
IDENTICAL, DIFFERS = "identical", "DIFFERS"
REFUSED = 2
# The lines of a failed rebuild's output that are shown.
FAILED_TAIL = 30


class Refused(Exception):
    """What cannot be verified, and why, in one line."""


def shown(text):
    """`text` (a path, a setting) for a one-line message: control characters and undecodable bytes as codes."""
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1] for c in str(text))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read_file(path, what, missing_ok=False):
    """The bytes of the regular file at `path`; None if it is missing and that is fine. A link,
    a fifo or a file larger than any release holds is refused, without waiting on it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        if missing_ok:
            return None
        raise Refused(f"{what} {shown(path)} does not exist") from None
    except OSError as error:
        raise Refused(f"cannot read {what} {shown(path)}: {error.strerror}") from None
    with os.fdopen(fd, "rb") as file:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode):
            raise Refused(f"{what} {shown(path)} is not a regular file")
        if status.st_size > LARGEST:
            raise Refused(f"{what} {shown(path)} is {status.st_size} bytes, larger than any release holds")
        return file.read()


class Release:
    """A release folder as make dist writes it, checked: its SHA256SUMS, its record, and the released file."""

    def __init__(self, setting):
        if setting == "":
            raise Refused("RELEASE is not set: give the folder of a release that make dist wrote, for example "
                          "make verify RELEASE=dist")
        named = f"RELEASE='{shown(setting)}'"
        # A relative path is taken from the project folder, where make runs.
        self.folder = pathlib.Path(setting)
        if not self.folder.exists():
            raise Refused(f"{named}: there is no such folder")
        if not self.folder.is_dir():
            raise Refused(f"{named} is not a folder; give the folder that holds the release and its {SUMS}")
        sums = read_file(self.folder / SUMS, "the release's checksums", missing_ok=True)
        if sums is None:
            raise Refused(f"{named} is not a release that make dist wrote: it has no {SUMS}")
        listed = self.listed(sums, named)
        if build_record.FILE_NAME not in listed:
            if not os.path.lexists(self.folder / build_record.FILE_NAME):
                raise Refused(f"{named} has no build record ({build_record.FILE_NAME}): it was made by a make dist "
                              "that wrote none, so nothing says what to rebuild")
            raise Refused(f"{SUMS} in {named} does not list the build record {build_record.FILE_NAME}")
        self.files = {}
        for name, digest in listed.items():
            data = read_file(self.folder / name, "the release's file", missing_ok=True)
            if data is None:
                raise Refused(f"{SUMS} does not match the files in {named}: it lists {shown(name)}, which is not there")
            if sha256(data) != digest:
                raise Refused(f"{SUMS} does not match the files in {named}: {shown(name)} has SHA-256 {sha256(data)}, "
                              f"{SUMS} says {digest}")
            self.files[name] = data
        record_path = shown(self.folder / build_record.FILE_NAME)
        try:
            self.record = build_record.parse(self.files[build_record.FILE_NAME].decode("utf-8"))
        except UnicodeDecodeError:
            raise Refused(f"the build record {record_path} cannot be read: it is not UTF-8 text") from None
        except build_record.UnknownFormat as error:
            raise Refused(f"the build record {record_path} cannot be read: {error} (verify it with the version of "
                          "the project that wrote it)") from None
        except RecordError as error:
            raise Refused(f"the build record {record_path} cannot be read: {error}") from None
        self.name = self.record.release_name
        if self.name not in self.files:
            raise Refused(f"{SUMS} in {named} does not list the released file {shown(self.name)} that the record names")
        self.path = os.path.join(setting, self.name)
        self.data = self.files[self.name]
        why = self.misdescribed()
        if why:
            raise Refused(f"the build record {record_path} does not describe the released file: {why}")

    @staticmethod
    def listed(sums, named):
        """{file name: SHA-256} of a SHA256SUMS file, as sha256sum writes it."""
        listed = {}
        for number, line in enumerate(sums.decode("utf-8", "surrogateescape").split("\n"), 1):
            if line == "":
                continue
            found = re.fullmatch(r"([0-9a-f]{64}) [ *]([^/\\]+)", line)
            if not found:
                raise Refused(f"{SUMS} in {named} is not a list of checksums: "
                              f"its line {number} is not '<SHA-256>  <file>'")
            listed[found.group(2)] = found.group(1)
        return listed

    def misdescribed(self):
        """Why the record does not describe the released file, or None."""
        record = self.record
        try:
            signed = build_record.digest_view(self.data)[2]
            digest = build_record.authenticode(self.data)
            host = summary.shipped_host(self.data, self.path)
        except (RecordError, summary.NotOurProgram) as error:
            return f"{shown(self.path)}: {error}"
        if sha256(self.data) != record.release_sha256:
            return f"it says Release-SHA256 {record.release_sha256}, the file's is {sha256(self.data)}"
        if (record.signed == "yes") != signed:
            return f"it says Signed: {record.signed}, but the file is {'signed' if signed else 'not signed'}"
        if digest != record.authenticode_sha256:
            return f"it says Authenticode-SHA256 {record.authenticode_sha256}, the file's is {digest}"
        if not signed and record.program_sha256 != record.release_sha256:
            return "the release is not signed, yet its Program-SHA256 is not its Release-SHA256"
        if host != record.host:
            return f"it says Host: {record.host}, but the program opens http://{host}/download"
        return None


def check_source(release):
    """Refuses a release that cannot be made again from a commit of this clone."""
    record = release.record
    if record.source == build_record.NO_COMMIT:
        raise Refused(f"{shown(release.path)} was not made from a commit (its record says Source: "
                      f"{build_record.NO_COMMIT}: make dist ran in a folder that was not a git clone), so it cannot "
                      "be made again")
    if record.source == build_record.CHANGED:
        raise Refused(f"{shown(release.path)} was made from files that differed from commit {record.commit} (its "
                      f"record says Source: {build_record.CHANGED}), so it cannot be made again from a commit")
    try:
        if build_record.source(PROJECT)[1] == build_record.NO_COMMIT:
            raise Refused(f"the project folder {shown(PROJECT)} is not a git clone with a commit, so it cannot "
                          f"rebuild commit {record.commit}: run make verify in a clone of the project")
        status, _, _ = build_record.git(PROJECT, "cat-file", "-e", f"{record.commit}^{{commit}}")
    except RecordError as error:
        raise Refused(str(error)) from None
    if status != 0:
        raise Refused(f"commit {record.commit} is not in this clone: fetch it from the repository that the release "
                      "came from (git fetch <that repository>, or git fetch --all), then run make verify again")


def icon_of(release):
    """The icon's bytes for the rebuild: the maker's, given back as ICON, or None for the project's own
    (which is checked against the record here too)."""
    record = release.record
    if record.icon == build_record.MAKER_ICON:
        setting = os.environ.get("ICON", "")
        if setting == "":
            raise Refused(f"{shown(release.path)} was built with the maker's own icon (Icon-SHA256 "
                          f"{record.icon_sha256}): give that icon back with ICON=path/to/it.ico")
        icon = read_file(setting, "ICON")
        if sha256(icon) != record.icon_sha256:
            raise Refused(f"ICON='{shown(setting)}' is not the icon of the release: its SHA-256 is {sha256(icon)}, "
                          f"the record's Icon-SHA256 is {record.icon_sha256}")
        return icon
    try:
        status, own, said = build_record.git(PROJECT, "cat-file", "blob", f"{record.commit}:resources/expired.ico")
    except RecordError as error:
        raise Refused(str(error)) from None
    if status != 0:
        raise Refused(f"commit {record.commit} has no project icon resources/expired.ico: {said}")
    own = own.encode("utf-8", "surrogateescape")
    if sha256(own) != record.icon_sha256:
        raise Refused(f"the record says Icon: {build_record.PROJECT_ICON} with Icon-SHA256 {record.icon_sha256}, but "
                      f"the project's icon at commit {record.commit} has {sha256(own)}")
    return None


def toolchain_line(record):
    """Whether this machine's toolchain is the recorded one, and where it is not."""
    try:
        here = build_record.package_versions(record.packages)
        architecture = build_record.build_architecture()
    except RecordError as error:
        raise Refused(str(error)) from None
    differing = [f"{name} {version} (here {here[name]})" for name, version in sorted(record.packages.items())
                 if here[name] != version]
    if architecture != record.build_architecture:
        differing.insert(0, f"build architecture {record.build_architecture} (here {architecture})")
    if not differing:
        return f"as recorded ({len(record.packages)} Debian packages, {architecture})"
    return f"differs from the record: {'; '.join(differing)}"


@contextlib.contextmanager
def signals_held():
    """Holds the stop signals back while a step must not be cut in two; they arrive after it."""
    signal.pthread_sigmask(signal.SIG_BLOCK, progress.STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, progress.STOP_SIGNALS)


def stop(process):
    """Stops the rebuild's make and everything in its session, and waits for them, bounded."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=limits.PROCESS_END.seconds)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def rebuild(record, icon, work):
    """Exports the recorded commit into `work` and builds its program there, through its own front
    door; returns the program's bytes."""
    source = work / "source"
    source.mkdir()
    try:
        status, archive, said = build_record.git(PROJECT, "-c", "core.autocrlf=false", "archive", "--format=tar",
                                                 record.commit)
    except RecordError as error:
        raise Refused(str(error)) from None
    if status != 0:
        raise Refused(f"could not export commit {record.commit}: {said}")
    try:
        unpacked = subprocess.run(["tar", "-x", "-f", "-", "-C", str(source)],
                                  input=archive.encode("utf-8", "surrogateescape"), capture_output=True, check=False,
                                  timeout=limits.RELEASE_TOOL.seconds, preexec_fn=dies_with_parent(signal.SIGKILL))
    except subprocess.TimeoutExpired:
        raise Refused(f"tar did not end {limits.RELEASE_TOOL.within(limits.RELEASE_TOOL.seconds)}") from None
    if unpacked.returncode != 0:
        raise Refused(f"could not unpack commit {record.commit}: {unpacked.stderr.decode(errors='replace').strip()}")
    settings = {"DOWNLOAD_HOST": record.host, "BUILD_DIR": str(work / "build"), "ICON": ""}
    if icon is not None:
        (work / "icon.ico").write_bytes(icon)
        settings["ICON"] = str(work / "icon.ico")
    # Nothing of this make's own (MAKEFLAGS with its command line, RELEASE, the signing
    # settings) reaches the rebuild: only where programs are, and the recorded settings.
    env = {name: os.environ[name] for name in ("PATH", "HOME", "TMPDIR") if name in os.environ}
    log = work / "rebuild.log"
    with open(log, "wb") as output:
        process = subprocess.Popen(["make", "--no-print-directory", "-C", str(source), "program"],
                                   env={**env, **settings}, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=dies_with_parent(signal.SIGKILL))
        try:
            status = process.wait(timeout=limits.REBUILD.seconds)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            stop(process)
    said = log.read_text(errors="replace").splitlines()
    built = [line.split(":", 1)[1].strip() for line in said if line.startswith("Program:")]
    if status != 0 or not built:
        print("\n".join("    " + line for line in said[-FAILED_TAIL:]))
        why = (f"did not end {limits.REBUILD.within(limits.REBUILD.seconds)}" if status is None
               else "failed (the end of its output is above)")
        raise Refused(f"the rebuild of commit {record.commit} {why}; nothing was compared")
    return read_file(built[-1], "the rebuilt program")


def part(pe, offset):
    """The part of the program that holds byte `offset`: the headers (which field, where it matters), a
    section by name, or what lies past the sections."""
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    if checksum <= offset < checksum + 4:
        return "the headers (the PE checksum)"
    if table.get_file_offset() <= offset < table.get_file_offset() + 8:
        return "the headers (the certificate table's entry)"
    if offset < pe.OPTIONAL_HEADER.SizeOfHeaders:
        return "the headers"
    for section in pe.sections:
        if section.PointerToRawData <= offset < section.PointerToRawData + section.SizeOfRawData:
            name = section.Name.rstrip(b"\0").decode(errors="replace")
            what = {".rsrc": " (the resources)", ".text": " (the code)"}.get(name, "")
            return f"the section {name}{what}"
    return "past the last section"


def show_differences(released, a, b):
    """Says where `a` and `b` (the release, or what its digest covers, and the same of the rebuild;
    offsets are the release's) differ: the first byte, and how many bytes in each part."""
    pe = pefile.PE(data=released, fast_load=True)
    counts = {}
    first = None
    for start in range(0, min(len(a), len(b)), 4096):
        if a[start:start + 4096] == b[start:start + 4096]:
            continue
        for offset in range(start, min(start + 4096, len(a), len(b))):
            if a[offset] != b[offset]:
                where = part(pe, offset)
                counts[where] = counts.get(where, 0) + 1
                first = offset if first is None else first
    lines = []
    if first is not None:
        lines.append(f"first at byte {first} ({first:#x}), in {part(pe, first)}")
        lines.append(", ".join(f"{count} byte{'s' if count > 1 else ''} in {where}" for where, count in counts.items())
                     + " differ" + ("s" if sum(counts.values()) == 1 else ""))
    if len(a) != len(b):
        lines.append(f"the release's compared bytes are {len(a)}, the rebuild's {len(b)}")
    for number, line in enumerate(lines):
        print(f"{'Differs:' if number == 0 else '':<11}{line}")


def signature_line(path, digest):
    """(whether the signature's own digest is the file's, the line that says so), from osslsigncode."""
    try:
        # -ignore-crl: no revocation list is fetched; verify needs no network.
        _, said, error = build_record.run(["osslsigncode", "verify", "-ignore-crl", "-in", str(path)])
    except RecordError as failure:
        raise Refused(str(failure)) from None
    found = {kind: re.search(rf"^{kind} message digest\s*:\s*([0-9A-Fa-f]+)", said, re.M)
             for kind in ("Current", "Calculated")}
    if not all(found.values()):
        return False, f"osslsigncode could not read it: {error or said.strip()[-200:]}"
    embedded, calculated = (found[kind].group(1).lower() for kind in ("Current", "Calculated"))
    if embedded == calculated == digest:
        return True, (f"the digest it signs is the file's ({embedded}): the file is as it was signed (its "
                      "certificate and that certificate's chain are not judged here)")
    return False, (f"the digest it signs ({embedded}) is not the file's ({calculated}): the file was changed after "
                   "it was signed, or the signature was made for another file")


def diffoscope(released, rebuilt, work):
    """diffoscope's report on the two files, where it is installed; it does not change the verdict."""
    if shutil.which("diffoscope") is None:
        return
    (work / "release.exe").write_bytes(released)
    (work / "rebuild.exe").write_bytes(rebuilt)
    print("diffoscope's report (it does not change the verdict):", flush=True)
    try:
        subprocess.run(["diffoscope", "--text", "-", str(work / "release.exe"), str(work / "rebuild.exe")],
                       stdin=subprocess.DEVNULL, timeout=limits.DIFFOSCOPE.seconds, check=False,
                       preexec_fn=dies_with_parent(signal.SIGKILL))
    except subprocess.TimeoutExpired:
        print(f"    diffoscope did not end {limits.DIFFOSCOPE.within(limits.DIFFOSCOPE.seconds)}; it was stopped")


def verify(setting):
    """Checks the release in `setting`, rebuilds it and compares; returns the verdict."""
    release = Release(setting)
    record = release.record
    check_source(release)
    icon = icon_of(release)
    if record.signed == "yes" and shutil.which("osslsigncode") is None:
        raise Refused("osslsigncode is not installed (scripts/install-deps.sh dist installs it); it reads the "
                      "signature of a signed release")
    report = [("Release", f"{shown(release.path)} ({'signed' if record.signed == 'yes' else 'unsigned'}); "
                          f"{SUMS} and the build record checked"),
              ("Commit", record.commit),
              ("Host", record.host),
              ("Icon", summary.OWN_ICON if icon is None else f"the maker's, given as ICON={shown(os.environ['ICON'])}"),
              ("Toolchain", toolchain_line(record))]
    for key, value in report:
        print(f"{key + ':':<11}{value}", flush=True)
    work = None
    try:
        with signals_held():
            work = pathlib.Path(tempfile.mkdtemp(prefix="expired-verify-"))
        print(f"{'Rebuild:':<11}make program of commit {record.commit} in {shown(work)} (removed when done)",
              flush=True)
        rebuilt = rebuild(record, icon, work)
        if record.signed == "yes":
            ours, theirs = build_record.authenticode(release.data), build_record.authenticode(rebuilt)
            print(f"{'Compared:':<11}the Authenticode digests: the release's {ours}, the rebuild's {theirs}")
            show_differences(release.data, build_record.digest_view(release.data)[0],
                             build_record.digest_view(rebuilt)[0])
            signature_ok, said = signature_line(release.path, ours)
            print(f"{'Signature:':<11}{said}")
            same = ours == theirs and signature_ok
        else:
            same = release.data == rebuilt
            print(f"{'Compared:':<11}the released file and the rebuild, byte for byte: "
                  f"{'the same' if same else 'they differ'}")
            show_differences(release.data, release.data, rebuilt)
        if not same:
            sys.stdout.flush()
            diffoscope(release.data, rebuilt, work)
    finally:
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
    verdict = IDENTICAL if same else DIFFERS
    print(f"{'Verdict:':<11}{shown(release.path)}, commit {record.commit}: {verdict}", flush=True)
    return verdict


def main():
    progress.stop_on_signals()
    sys.stdout.reconfigure(errors="backslashreplace")
    try:
        verdict = verify(os.environ.get("RELEASE", ""))
    except Refused as error:
        print(f"make verify: {error}", file=sys.stderr)
        sys.exit(REFUSED)
    except OSError as error:
        print(f"make verify: {shown(error.filename or '')}: {error.strerror}", file=sys.stderr)
        sys.exit(REFUSED)
    except progress.Interrupted:
        print("make verify: interrupted; the rebuild was stopped and its temporary folder removed", file=sys.stderr)
        sys.exit(REFUSED)
    sys.exit(0 if verdict == IDENTICAL else 1)


if __name__ == "__main__":
    main()
