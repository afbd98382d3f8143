"""make verify: a release that make dist made in one clone is identical when
rebuilt in a second clone, in another folder (unsigned, signed with a
throwaway certificate, and with the maker's own icon given back); two make
dist runs of one commit in two clones write the same record; every tampered
release is caught by its own line; a record whose toolchain differs from
this machine's says which versions; a release made from uncommitted files,
or from a copy without git, is refused; and a stopped verify leaves neither
its rebuild running nor its temporary folder.

The clones are git repositories made here (the project copied, committed,
cloned), so nothing depends on the state of the checkout under test. The
releases are made once, and every verify runs two at a time."""
import contextlib
import hashlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time
import unittest

import pefile

from harness import environment, front_door, processes, side_by_side, throwaway_cert

SCRATCH = pathlib.Path(environment.SCRATCH_DIR.required()) / "verify"
# Not the build's default host, so that a rebuild that lost the recorded host differs.
HOST = "verify.example.org"
PASSWORD = "verify-pass-$1'"
PROGRAM = "expired_notice.exe"
RECORD = "BUILDINFO"
GIT = ["git", "-c", "user.name=Expired Tests", "-c", "user.email=tests@example.invalid", "-c", "init.defaultBranch=main"]


def git(folder, *args):
    return subprocess.run([*GIT, *args], cwd=folder, check=True, capture_output=True, text=True).stdout


def make(project, goal, **settings):
    return front_door.make(project, goal, DOWNLOAD_HOST=HOST, ALLOW_EXAMPLE_HOST="yes", **settings)


def authenticode(data):
    """The Authenticode SHA-256 as the public format defines it: the file without its PE checksum,
    its certificate table's directory entry and the certificate table (padded to 8 bytes when unsigned)."""
    pe = pefile.PE(data=data, fast_load=True)
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    end = entry.VirtualAddress if entry.Size else len(data)
    padding = b"" if entry.Size else bytes(-len(data) % 8)
    table = entry.get_file_offset()
    return hashlib.sha256(data[:checksum] + data[checksum + 4:table] + data[table + 8:end] + padding).hexdigest()


def inside(data, section):
    """An offset in the middle of what `section` holds."""
    found = next(s for s in pefile.PE(data=data, fast_load=True).sections if s.Name.rstrip(b"\0") == section)
    return found.PointerToRawData + min(found.Misc_VirtualSize, found.SizeOfRawData) // 2


def flipped(data, offset):
    """`data` with the byte at `offset` changed."""
    changed = bytearray(data)
    changed[offset] ^= 0x5A
    return bytes(changed)


def record_lines(folder):
    return (folder / RECORD).read_text().splitlines(keepends=True)


def set_line(folder, start, line):
    """Puts `line` in place of the record's line that starts with `start`."""
    lines = record_lines(folder)
    index = next(i for i, old in enumerate(lines) if old.startswith(start))
    lines[index] = line + "\n"
    (folder / RECORD).write_text("".join(lines))


def set_fields(folder, **fields):
    """Rewrites fields of the record in `folder` (Release_SHA256="..." for Release-SHA256)."""
    for name, value in fields.items():
        key = name.replace("_", "-")
        set_line(folder, f"{key}: ", f"{key}: {value}")


def forge(folder, program):
    """Puts `program` in the release in `folder`, with a record and SHA256SUMS that agree with it."""
    (folder / PROGRAM).write_bytes(program)
    signed = "Signed: yes\n" in record_lines(folder)
    digest = hashlib.sha256(program).hexdigest()
    set_fields(folder, Release_SHA256=digest, Authenticode_SHA256=authenticode(program),
               **({} if signed else {"Program_SHA256": digest}))
    resum(folder)


def resum(folder):
    """Writes SHA256SUMS for the files of the release in `folder`, as make dist does."""
    names = [name for name in (PROGRAM, RECORD) if (folder / name).exists()]
    (folder / "SHA256SUMS").write_text("".join(f"{hashlib.sha256((folder / name).read_bytes()).hexdigest()}  {name}\n"
                                               for name in names))


class Verify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        cls.maker = front_door.copy_project(SCRATCH / "maker")
        cls.releases = SCRATCH / "releases"
        cls.releases.mkdir()
        cls.cert_pem, cls.pfx = throwaway_cert.make(SCRATCH, PASSWORD)
        cls.maker_icon = SCRATCH / "maker.ico"
        own = bytearray((cls.maker / "resources" / "expired.ico").read_bytes())
        own[-40] ^= 0xFF  # a pixel of the 16x16 image: still a good icon, but the maker's own
        cls.maker_icon.write_bytes(own)
        # A copy without git: make dist works, and its record says that no commit made it.
        cls.dist(cls.maker, "no-commit")
        git(cls.maker, "init", "-q")
        git(cls.maker, "add", "-A")
        git(cls.maker, "commit", "-q", "-m", "The project as tested")
        cls.commit = git(cls.maker, "rev-parse", "HEAD").strip()
        cls.user = SCRATCH / "user" / "project"
        cls.user.parent.mkdir()
        git(SCRATCH, "clone", "-q", str(cls.maker), str(cls.user))
        # The user's Makefile saved again unchanged, as an editor may: its time differs from what the
        # clone's index holds, which git status would bring up to date by writing the index.
        os.utime(cls.user / "Makefile", (time.time() + 5,) * 2)
        cls.user_index = (cls.user / ".git" / "index").read_bytes()
        side_by_side.call_each(cls.maker_releases, lambda: cls.dist(cls.user, "user's"))
        cls.user_index_after_dist = (cls.user / ".git" / "index").read_bytes()

    @classmethod
    def maker_releases(cls):
        cls.dist(cls.maker, "unsigned")
        cls.dist(cls.maker, "signed", SIGN_CERT=str(cls.pfx), SIGN_CERT_PASSWORD=PASSWORD)
        cls.dist(cls.maker, "maker's icon", ICON=str(cls.maker_icon))

    @classmethod
    def dist(cls, project, name, **settings):
        result = make(project, "dist", **settings)
        assert result.returncode == 0, result.output
        shutil.copytree(project / "dist", cls.releases / name)

    def release(self, name, folder=None):
        """A copy of the release `name`, to change."""
        copy = SCRATCH / "cases" / (folder or name)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.releases / name, copy)
        return copy

    def verify(self, release, tmp, *args, **settings):
        """make verify of `release` in the second clone, with a temporary folder of its own to check."""
        tmp.mkdir(parents=True)
        return front_door.make(self.user, "verify", *args, RELEASE=str(release), TMPDIR=str(tmp), **settings)

    def verify_all(self, cases):
        """Runs make verify for each of (name, release folder, settings in the environment, make's
        arguments), two at a time; checks that each left its temporary folder empty; returns {name: result}.
        (The temporary folders are numbered: the build takes a folder whose path it can carry.)"""
        tmp = SCRATCH / "tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        def verify(numbered):
            number, (_, release, settings, args) = numbered
            return self.verify(release, tmp / str(number), *args, **settings)
        made = side_by_side.run_each(verify, enumerate(cases))
        results = {name: result for (name, *_), result in zip(cases, made)}
        for number, (name, *_) in enumerate(cases):
            self.assertEqual(list((tmp / str(number)).iterdir()), [], f"{name}: temporary files left")
        return results

    def verdict(self, release, word):
        return f"Verdict:   {release / PROGRAM}, commit {self.commit}: {word}"

    def test_releases_verify_as_identical_in_a_second_clone(self):
        user_dist = {p.name: p.read_bytes() for p in (self.user / "dist").iterdir()}
        user_program = (self.user / "build" / "i686" / "app" / PROGRAM).stat().st_mtime_ns
        # A host on make's command line reaches the verify step's environment and make's own
        # MAKEFLAGS: the rebuild takes neither, but the recorded host.
        cases = [("unsigned", self.releases / "unsigned", {}, ["DOWNLOAD_HOST=ignored.example.com"]),
                 ("signed", self.releases / "signed", {}, []),
                 ("maker's icon", self.releases / "maker's icon", {"ICON": str(self.maker_icon)}, [])]
        results = self.verify_all(cases)
        for name, release, *_ in cases:
            with self.subTest(name):
                result = results[name]
                self.assertEqual(result.returncode, 0, result.output)
                self.assertEqual(result.stdout.splitlines()[-1], self.verdict(release, "identical"))
                self.assertIn(f"Host:      {HOST}\n", result.stdout)
                self.assertIn("Toolchain: as recorded", result.stdout)
        self.assertIn("Signature: the digest it signs is the file's", results["signed"].stdout)
        self.assertIn("the Authenticode digests", results["signed"].stdout)
        self.assertIn("Icon:      the maker's, given as ICON=", results["maker's icon"].stdout)
        # The second clone's own work tree, build folder and release are untouched.
        self.assertEqual(git(self.user, "status", "--porcelain", "--ignored"), "!! build/\n!! dist/\n")
        self.assertEqual({p.name: p.read_bytes() for p in (self.user / "dist").iterdir()}, user_dist)
        self.assertEqual((self.user / "build" / "i686" / "app" / PROGRAM).stat().st_mtime_ns, user_program)

    def test_make_dist_writes_nothing_in_the_clone(self):
        """Not even git's index: a make dist stopped while git wrote it would leave the index
        locked (index.lock), and every git command that writes would fail until it was removed."""
        self.assertEqual(self.user_index_after_dist, self.user_index, "make dist rewrote the clone's index")
        self.assertFalse((self.user / ".git" / "index.lock").exists())

    def test_one_commit_and_its_settings_make_one_record(self):
        made_here, made_there = ((folder / RECORD).read_bytes() for folder in (self.releases / "unsigned",
                                                                              self.releases / "user's"))
        self.assertEqual(made_here, made_there)
        self.assertIn(f"Commit: {self.commit}\nSource: committed\nHost: {HOST}\nIcon: project\n", made_here.decode())
        # A signed release's record differs in what signing changes only, and names neither
        # the certificate nor any of its password.
        signed = (self.releases / "signed" / RECORD).read_text()
        unsigned = made_here.decode().splitlines(keepends=True)
        self.assertEqual([line for line in signed.splitlines(keepends=True) if line not in unsigned],
                         ["Signed: yes\n", f"Release-SHA256: {hashlib.sha256((self.releases / 'signed' / PROGRAM).read_bytes()).hexdigest()}\n"])
        for secret in (PASSWORD, str(self.pfx), self.pfx.name):
            self.assertNotIn(secret, signed)

    def test_the_record_names_every_package_whose_files_the_build_reads(self):
        """Found as the record's list was: dpkg -S on the programs that the build ran, on what the
        compiler runs, on the headers that the compiler read and on every file that the link read."""
        tree = self.user / "build" / "i686"
        cache = dict(re.findall(r"^(\w+):\w+=(.*)$", (tree / "CMakeCache.txt").read_text(), re.M))
        compiler = cache["CMAKE_CXX_COMPILER"]
        # windres preprocesses with the C compiler of its own target.
        preprocessor = shutil.which("i686-w64-mingw32-gcc")
        read = {cache[name] for name in ("CMAKE_CXX_COMPILER", "CMAKE_RC_COMPILER", "CMAKE_AR", "CMAKE_COMMAND",
                                         "CMAKE_MAKE_PROGRAM")}
        read |= {preprocessor, f"{cache['CMAKE_ROOT']}/Modules/Platform/Windows-GNU.cmake"}
        read |= {subprocess.run([program, f"-print-prog-name={name}"], capture_output=True, text=True,
                                check=True).stdout.strip()
                 for program, name in [(compiler, "cc1plus"), (compiler, "collect2"), (compiler, "ld"),
                                       (compiler, "as"), (preprocessor, "cc1")]}
        ninja = [cache["CMAKE_MAKE_PROGRAM"], "-C", str(tree)]
        headers = subprocess.run([*ninja, "-t", "deps", "app/CMakeFiles/expired_notice.dir/main.cpp.obj"],
                                 capture_output=True, text=True, check=True).stdout.split()
        read |= {path for path in headers if path.startswith("/") and not path.startswith((str(self.user), str(tree)))}
        # The tree's link, again, into a scratch file, with the linker's trace of every file it reads.
        steps = subprocess.run([*ninja, "-t", "commands", "app/expired_notice.exe"], capture_output=True, text=True,
                               check=True).stdout.splitlines()[-1]
        [link] = [step for step in steps.split(" && ") if step.startswith(compiler)]
        link = link.replace("-o app/expired_notice.exe", f"-o {SCRATCH}/traced.exe").replace(
            "--out-implib,app/libexpired_notice.dll.a", f"--out-implib,{SCRATCH}/traced.dll.a")
        traced = subprocess.run(f"{link} -Wl,--trace", shell=True, cwd=tree, capture_output=True, text=True,
                                check=True).stdout.split()
        read |= {path for path in traced if path.startswith("/")}
        owners = subprocess.run(["dpkg", "-S", *sorted({os.path.realpath(path) for path in read})],
                                capture_output=True, text=True, check=True).stdout
        packages = {line.split(":")[0] for line in owners.splitlines()}
        recorded = {line.split()[1] for line in record_lines(self.releases / "unsigned") if line.startswith("Package:")}
        self.assertEqual(recorded, packages)

    def test_tampered_releases_are_caught_each_by_its_own_line(self):
        unsigned = (self.releases / "unsigned" / PROGRAM).read_bytes()
        signed = (self.releases / "signed" / PROGRAM).read_bytes()
        code, resources = inside(unsigned, b".text"), inside(unsigned, b".rsrc")
        # A signature made for other bytes: the program signed with one byte changed, then changed back.
        other = SCRATCH / "other.exe"
        other.write_bytes(flipped(unsigned, code))
        subprocess.run(["osslsigncode", "sign", "-pkcs12", str(self.pfx), "-readpass", "-", "-h", "sha256",
                        "-in", str(other), "-out", str(SCRATCH / "other-signed.exe")], input=PASSWORD.encode(),
                       check=True, capture_output=True)
        transplanted = flipped((SCRATCH / "other-signed.exe").read_bytes(), code)
        # A stand-in diffoscope: its report is shown where one is installed, and changes nothing.
        stand_ins = SCRATCH / "stand-ins"
        stand_ins.mkdir()
        (stand_ins / "diffoscope").write_text("#!/bin/sh\necho \"stand-in diffoscope: $*\"\nexit 1\n")
        (stand_ins / "diffoscope").chmod(0o755)
        with_diffoscope = {"PATH": f"{stand_ins}:{os.environ['PATH']}"}
        missing = "0123456789abcdef" * 2 + "01234567"
        cases = [
            # (case, release it starts from, how it is changed, settings, what make verify says)
            ("a byte of the code", "unsigned", lambda f: forge(f, flipped(unsigned, code)), {},
             [f"Differs:   first at byte {code} ({code:#x}), in the section .text (the code)\n"
              "           1 byte in the section .text (the code) differs\n", "DIFFERS"]),
            ("a byte of the resources", "unsigned", lambda f: forge(f, flipped(unsigned, resources)), with_diffoscope,
             [f"first at byte {resources} ({resources:#x}), in the section .rsrc (the resources)",
              "diffoscope's report (it does not change the verdict):\nstand-in diffoscope: --text - ", "DIFFERS"]),
            ("a byte of the signed file's code, after signing", "signed", lambda f: forge(f, flipped(signed, code)), {},
             ["in the section .text (the code)", "Signature: the digest it signs", "is not the file's", "DIFFERS"]),
            ("a signature made for other bytes", "signed", lambda f: forge(f, transplanted), {},
             [f"the release's {authenticode(unsigned)}, the rebuild's {authenticode(unsigned)}",
              "Signature: the digest it signs", "is not the file's", "DIFFERS"]),
            ("other toolchain versions in the record", "unsigned",
             lambda f: (set_line(f, "Package: cmake ", "Package: cmake 0.0-test"), resum(f)), {},
             ["Toolchain: differs from the record: cmake 0.0-test (here ", "identical"]),
            ("SHA256SUMS edited", "unsigned",
             lambda f: (f / "SHA256SUMS").write_text((f / "SHA256SUMS").read_text().replace("a", "b", 1)), {},
             ["make verify: SHA256SUMS does not match the files in RELEASE="]),
            ("the record's host changed", "unsigned", lambda f: (set_fields(f, Host="verify.example.net"), resum(f)),
             {}, ["does not describe the released file: it says Host: verify.example.net, but the program opens "
                  f"http://{HOST}/download"]),
            ("the record's icon changed", "unsigned", lambda f: (set_fields(f, Icon_SHA256="ab" * 32), resum(f)), {},
             [f"the record says Icon: project with Icon-SHA256 {'ab' * 32}, but the project's icon at commit "
              f"{self.commit} has "]),
            ("a commit this clone lacks", "unsigned", lambda f: (set_fields(f, Commit=missing), resum(f)), {},
             [f"make verify: commit {missing} is not in this clone: fetch it"]),
            ("a record of a future format", "unsigned", lambda f: (set_fields(f, Format="2"), resum(f)), {},
             ["cannot be read: it is of format '2'; this make verify reads format 1 only"]),
            ("no record", "unsigned", lambda f: ((f / RECORD).unlink(), resum(f)), {},
             ["has no build record (BUILDINFO): it was made by a make dist that wrote none"]),
            ("a record that is not one", "unsigned", lambda f: ((f / RECORD).write_text("Expired\n"), resum(f)), {},
             ["BUILDINFO cannot be read: its line 1 is not 'Field: value'"]),
            ("not a release", "unsigned", lambda f: [p.unlink() for p in f.iterdir()], {},
             ["is not a release that make dist wrote: it has no SHA256SUMS"]),
            ("the maker's icon not given back", "maker's icon", lambda f: None, {},
             ["was built with the maker's own icon (Icon-SHA256 ", "give that icon back with ICON="]),
            ("another icon given back", "maker's icon", lambda f: None,
             {"ICON": str(self.maker / "resources" / "expired.ico")}, ["is not the icon of the release: its SHA-256 is"]),
            ("made where there was no commit", "no-commit", lambda f: None, {},
             ["was not made from a commit (its record says Source: no-commit"]),
        ]
        runs = []
        for number, (case, base, change, settings, _) in enumerate(cases):
            folder = self.release(base, f"{number}")
            change(folder)
            runs.append((case, folder, settings, []))
        results = self.verify_all(runs)
        for (case, _, _, _, says), (_, folder, _, _) in zip(cases, runs):
            with self.subTest(case):
                result = results[case]
                self.assertEqual(result.returncode, 0 if says[-1] == "identical" else 2, result.output)
                for text in says[:-1] if says[-1] in ("identical", "DIFFERS") else says:
                    self.assertIn(text, result.output)
                if says[-1] in ("identical", "DIFFERS"):
                    self.assertEqual(result.stdout.splitlines()[-1], self.verdict(folder, says[-1]))
                else:
                    refusals = [line for line in result.stderr.splitlines() if not line.startswith("make: ***")]
                    self.assertEqual(len(refusals), 1, result.output)
                    self.assertNotIn("Rebuild:", result.stdout, "refused only after it began to rebuild")

    def test_uncommitted_files_that_reach_the_program_make_a_release_verify_refuses(self):
        cases = [
            # (what is changed, the file, its new text, whether it reaches the program)
            ("an untracked header", "app/extra.h", "// not committed\n", True),
            ("an edited file of resources/", "resources/make_icon.py", None, True),
            ("the README", "README.md", None, False),
        ]
        for what, name, text, reaches in cases:
            with self.subTest(what):
                path = self.maker / name
                before = path.read_bytes() if path.exists() else None
                path.write_text(text if text is not None else path.read_text() + "\n# changed\n")
                try:
                    result = make(self.maker, "dist")
                finally:
                    path.unlink() if before is None else path.write_bytes(before)
                self.assertEqual(result.returncode, 0, result.output)
                record = (self.maker / "dist" / RECORD).read_text()
                self.assertIn(f"Commit: {self.commit}\nSource: {'changed' if reaches else 'committed'}\n", record)
                self.assertEqual(f"Note:    {name} differs from commit" in result.stdout, reaches, result.stdout)
                if reaches:
                    refused = make(self.user, "verify", RELEASE=str(self.maker / "dist"))
                    self.assertIn(f"make verify: {self.maker / 'dist' / PROGRAM} was made from files that differed "
                                  f"from commit {self.commit} (its record says Source: changed)", refused.stderr)
                    self.assertNotIn("Rebuild:", refused.stdout)

    def test_a_stopped_verify_leaves_nothing_behind(self):
        cases = [
            # (who is signalled, the signal): Ctrl-C, and SIGTERM as timeout and CI send it
            ("make's process group", signal.SIGINT),
            ("make", signal.SIGTERM),
        ]

        def stop(case):
            """Stops the case's verify during its rebuild: returns what it said, the processes it left
            running and what its temporary folder held."""
            whom, signum = case
            tmp = SCRATCH / "tmp-stopped" / signum.name
            tmp.mkdir(parents=True)
            run = front_door.start(self.user, "verify", RELEASE=str(self.releases / "unsigned"), TMPDIR=str(tmp))
            tree = {}
            try:
                tree = self.wait_for_the_rebuild(run, tmp)
                if tree is None:
                    return "make verify ended before it rebuilt:\n" + "".join(run.communicate()), [], []
                (os.killpg if whom == "make's process group" else os.kill)(run.pid, signum)
                output = "".join(run.communicate(timeout=60))
                left = [pid for pid, args in tree.items() if processes.command_line(pid) == args]
            finally:
                for pid, args in (tree or {}).items():  # only what a failed check left, never another process
                    if processes.command_line(pid) == args:
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(pid, signal.SIGKILL)
                run.kill()
                run.communicate()
            return output, left, list(tmp.iterdir())
        # Each waits for its rebuild to begin: side by side.
        for (whom, signum), (output, left, kept) in zip(cases, side_by_side.run_each(stop, cases)):
            with self.subTest(whom=whom, signal=signum.name):
                self.assertIn("make verify: interrupted; the rebuild was stopped and its temporary folder removed",
                              output)
                self.assertEqual(left, [], "processes of the rebuild left running")
                self.assertEqual(kept, [], "the temporary folder was left")

    def wait_for_the_rebuild(self, run, tmp):
        """Waits until the rebuild compiles in its temporary folder; returns make's processes then,
        or None if make ended first. Fails if the rebuild has not begun within two minutes."""
        for _ in range(1200):
            tree = {pid: processes.command_line(pid) for pid in processes.descendants(run.pid)}
            if list(tmp.glob("expired-verify-*/build/i686")):
                return {pid: args for pid, args in tree.items() if args}
            if run.poll() is not None:
                return None
            time.sleep(0.1)
        raise AssertionError("make verify did not start its rebuild within two minutes")


if __name__ == "__main__":
    unittest.main()
