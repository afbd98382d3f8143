"""The build record, BUILDINFO: the file that make dist writes into every
release, beside the program and SHA256SUMS (which lists it), and that make
verify reads to make the program again. It names the commit and whether the
files that reach the program were as committed, every setting that reaches
the program's bytes, the Debian packages of the toolchain, and the SHA-256
and Authenticode digests of the program and of the released file.
docs/release.md says what each field means.

The record holds nothing of the machine that wrote it (no time, no user
name, no path), so two make dist runs of one commit with the same settings
and packages write the same record; nor any part of a certificate's
password, nor the certificate's path. Imported by scripts/dist.py, which
writes it, and scripts/verify.py, which reads it.
"""
import dataclasses
import hashlib
import os
import re
import signal
import subprocess

import pefile

import dist_name
from harness import limits
from harness.processes import dies_with_parent

FILE_NAME = "BUILDINFO"
FORMAT = "1"
# The files that reach the program, as git pathspecs from the project folder:
# its sources and icon, the build's CMake files, and the front door's steps
# that build it. A release made while any of them differed from the commit
# (an untracked file among them too) cannot be made again from that commit.
PROGRAM_SOURCES = ("app", "resources", "cmake", ":(glob)**/CMakeLists.txt", "Makefile", "scripts/build.sh",
                   "scripts/build-dir.sh", "scripts/build-env.sh")
# The Debian packages whose files the build reads: the compiler driver, cc1plus
# and libstdc++ (g++-...-win32); collect2, crtbegin.o, libgcc and the C
# preprocessor that windres runs (gcc-...-win32); as, ld, ar and windres
# (binutils); crt2.o, the import libraries and the C run-time (mingw-w64-i686-dev);
# CMake and its platform modules, which choose the flags; Ninja, which runs them. The program
# includes no system header and links statically, so no other package's files
# reach it.
TOOLCHAIN = ("binutils-mingw-w64-i686", "cmake", "cmake-data", "g++-mingw-w64-i686-win32",
             "gcc-mingw-w64-i686-win32", "mingw-w64-i686-dev", "ninja-build")
NOT_INSTALLED = "none"
# Source: what the files that reach the program were, against the commit.
COMMITTED, CHANGED, NO_COMMIT = "committed", "changed", "no-commit"
PROJECT_ICON, MAKER_ICON = "project", "maker"
HEADER = ("# The build record of a release of Expired, written by make dist. make verify\n"
          "# RELEASE=<this folder> rebuilds the program from it (docs/release.md).\n")
SHA256 = r"[0-9a-f]{64}"
PACKAGE = re.compile(r"([a-z0-9][a-z0-9+.-]+) ([A-Za-z0-9.+~:-]+)", re.ASCII)


class RecordError(Exception):
    """A record that cannot be written or read; the message says why."""


class UnknownFormat(RecordError):
    pass


@dataclasses.dataclass
class Record:
    commit: str
    source: str
    host: str
    icon: str
    icon_sha256: str
    release_name: str
    signed: str
    build_architecture: str
    packages: dict
    program_sha256: str
    release_sha256: str
    authenticode_sha256: str

    def text(self):
        lines = [HEADER, f"Format: {FORMAT}\n"]
        for key, attribute, _ in FIELDS:
            if attribute == "packages":
                lines += [f"Package: {name} {version}\n" for name, version in sorted(self.packages.items())]
            else:
                lines.append(f"{key}: {getattr(self, attribute)}\n")
        return "".join(lines)


# Each field once, in the record's order: (name, attribute, the values it takes).
FIELDS = [
    ("Commit", "commit", r"[0-9a-f]{40}(?:[0-9a-f]{24})?|none"),
    ("Source", "source", f"{COMMITTED}|{CHANGED}|{NO_COMMIT}"),
    ("Host", "host", r"[A-Za-z0-9.-]{1,253}"),
    ("Icon", "icon", f"{PROJECT_ICON}|{MAKER_ICON}"),
    ("Icon-SHA256", "icon_sha256", SHA256),
    ("Release-Name", "release_name", r".+"),
    ("Signed", "signed", "yes|no"),
    ("Build-Architecture", "build_architecture", r"[a-z0-9-]+"),
    ("Package", "packages", PACKAGE.pattern),
    ("Program-SHA256", "program_sha256", SHA256),
    ("Release-SHA256", "release_sha256", SHA256),
    ("Authenticode-SHA256", "authenticode_sha256", SHA256),
]


def parse(text):
    """The Record in `text`; RecordError saying which line is wrong, UnknownFormat for another format."""
    entries = []
    for number, line in enumerate(text.split("\n"), 1):
        if line == "" or line.startswith("#"):
            continue
        key, colon, value = line.partition(": ")
        if not colon:
            raise RecordError(f"its line {number} is not 'Field: value'")
        entries.append((number, key, value))
    formats = [value for _, key, value in entries if key == "Format"]
    if not formats:
        raise RecordError("it has no Format line")
    if formats != [FORMAT]:
        raise UnknownFormat(f"it is of format {formats[0]!r}; this make verify reads format {FORMAT} only")
    values = {"packages": {}}
    known = {key: (attribute, pattern) for key, attribute, pattern in FIELDS}
    for number, key, value in entries:
        if key == "Format":
            continue
        if key not in known:
            raise RecordError(f"its line {number} has a field this make verify does not know: {key!r}")
        attribute, pattern = known[key]
        if not re.fullmatch(pattern, value, re.ASCII if key != "Release-Name" else 0):
            raise RecordError(f"its line {number} has {key}: {value!r}, which is not a value {key} takes")
        if attribute == "packages":
            name, version = value.split(" ")
            if name in values["packages"]:
                raise RecordError(f"its line {number} gives Package {name} a second time")
            values["packages"][name] = version
        elif attribute in values:
            raise RecordError(f"its line {number} gives {key} a second time")
        else:
            values[attribute] = value
    missing = [key for key, attribute, _ in FIELDS if attribute not in values]
    if missing:
        raise RecordError(f"it has no {missing[0]} line")
    why = dist_name.problem(values["release_name"])
    if why:
        raise RecordError(f"its Release-Name cannot be a released file's name: {why}")
    if (values["commit"] == "none") != (values["source"] == NO_COMMIT):
        raise RecordError(f"its Commit ({values['commit']}) and Source ({values['source']}) contradict each other")
    return Record(**values)


def run(args, cwd=None, env=None):
    """Runs a command (git, dpkg-query), bounded; returns (status, output, its error output's first line)."""
    try:
        result = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=limits.RELEASE_TOOL.seconds, check=False,
                                preexec_fn=dies_with_parent(signal.SIGKILL))
    except FileNotFoundError:
        raise RecordError(f"{args[0]} is not installed (scripts/install-deps.sh dist installs it)") from None
    except subprocess.TimeoutExpired:
        raise RecordError(f"{' '.join(args[:2])} did not end {limits.RELEASE_TOOL.within(limits.RELEASE_TOOL.seconds)}") from None
    said = result.stderr.decode(errors="replace").strip().splitlines()
    return result.returncode, result.stdout.decode(errors="surrogateescape"), said[0] if said else ""


def git(project, *args):
    """Runs git in `project`, whatever GIT_DIR or GIT_WORK_TREE the caller's environment names.
    It only reads: git status would otherwise bring the clone's index up to date, writing it
    under index.lock, which a release stopped meanwhile would leave behind, locking the clone."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    return run(["git", "--no-optional-locks", "-c", "core.quotePath=false", *args], cwd=project,
               env={**env, "LC_ALL": "C"})


def source(project):
    """(the commit or None, the Source state, the files that reach the program and differ from it).
    Only the project folder's own clone counts: a copy of the project without .git inside another
    clone is not made from that one's commits."""
    if not os.path.lexists(os.path.join(project, ".git")):
        return None, NO_COMMIT, []
    # One git status says both: the commit (its branch.oid header, "(initial)" before the first
    # commit) and the entries of the files that differ from it.
    status, listed, said = git(project, "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all",
                               "--no-renames", "--", *PROGRAM_SOURCES)
    if status != 0:
        raise RecordError(f"git cannot read the clone in {project}: {said}")
    entries = [entry for entry in listed.split("\0") if entry]
    commit = next((entry.split(" ")[2] for entry in entries if entry.startswith("# branch.oid ")), "(initial)")
    if commit == "(initial)":
        return None, NO_COMMIT, []
    changed = sorted({changed_path(entry) for entry in entries if not entry.startswith("#")})
    return commit, CHANGED if changed else COMMITTED, changed


def changed_path(entry):
    """The path that an entry of git status --porcelain=v2 -z (without renames) names: after the
    eight fields of a changed entry ("1 ..."), the ten of an unmerged one ("u ..."), or the mark of
    an untracked one ("? path")."""
    fields = {"1": 8, "u": 10}.get(entry[0], 1)
    return entry.split(" ", fields)[fields]


def package_versions(names):
    """{name: the installed version, or NOT_INSTALLED} of the Debian packages `names`, as dpkg knows them."""
    _, listed, _ = run(["dpkg-query", "--show", "--showformat", "${Package}\t${db:Status-Abbrev}\t${Version}\n",
                        *names])
    versions = dict.fromkeys(names, NOT_INSTALLED)
    for line in listed.splitlines():
        name, state, version = line.split("\t")
        if name in versions and state.startswith("ii"):
            versions[name] = version
    return versions


def build_architecture():
    status, architecture, said = run(["dpkg", "--print-architecture"])
    if status != 0:
        raise RecordError(f"dpkg --print-architecture failed: {said}")
    return architecture.strip()


def digest_view(data):
    """The bytes of a Windows program that its Authenticode digest covers, at their offsets
    in `data`: the file up to its certificate table (all of it when unsigned, padded with zeros
    to a whole number of 8 bytes, as a signer pads it), with the PE checksum and the
    certificate table's directory entry zeroed. Returns (the view, those two fields' ranges,
    whether it is signed); RecordError if `data` is not a Windows program."""
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        raise RecordError(f"it is not a Windows program ({error.value})") from None
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    table = entry.get_file_offset()
    if entry.Size:
        if not 0 < entry.VirtualAddress <= len(data):
            raise RecordError("its certificate table lies outside the file")
        view = bytearray(data[:entry.VirtualAddress])
    else:
        view = bytearray(data) + bytes(-len(data) % 8)
    excluded = [(checksum, checksum + 4), (table, table + 8)]
    for start, end in excluded:
        view[start:end] = bytes(end - start)
    return bytes(view), excluded, entry.Size != 0


def authenticode(data):
    """The Authenticode SHA-256 of a Windows program, signed or not: the same for a program
    and for its signed copy."""
    view, excluded, _ = digest_view(data)
    digest = hashlib.sha256()
    start = 0
    for begin, end in sorted(excluded):
        digest.update(view[start:begin])
        start = end
    digest.update(view[start:])
    return digest.hexdigest()
