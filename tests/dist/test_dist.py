"""scripts/dist.py (make dist): the program with its build record and SHA256SUMS, unsigned or
signed with a throwaway code-signing certificate made for this run. The
password must reach the signer and show up nowhere else, whatever its bytes; a
reserved host is not released by accident, nor is a signature that Windows
would not trust; a time-stamp server cannot hang the release or be mistaken
for a wrong password; every refusal is one message, never a traceback; and
whatever stops a release, a kill of make included, dist/ holds either the
whole old release or the whole new one."""
import contextlib
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import environment, front_door, processes, side_by_side, throwaway_cert
from harness.time_stamp_server import TimeStampServer

SOURCE_DIR = pathlib.Path(environment.SOURCE_DIR.required())
PROGRAM = pathlib.Path(environment.PROGRAM32.required())
HOST = environment.DOWNLOAD_HOST.required()
DIST = SOURCE_DIR / "scripts" / "dist.py"
# The icon that the program under test was built with, for the build record.
ICON_FILE = SOURCE_DIR / "resources" / "expired.ico"
RECORD = "BUILDINFO"
CHECKER = SOURCE_DIR / "tests" / "artifact" / "check_program.py"
PASSWORD = "correct-horse-$5f3a'9c"
# A password that is not text: bytes that are not UTF-8.
BYTES_PASSWORD = b"caf\xe9-\xff\xfe-7q"
# What the signer stand-in saw, in the folder of each run.
SPY_LOG = "signer-saw.txt"
# A host as long as the built one, so that a copy of the program can be retargeted in place.
OTHER_HOST = ("y" if HOST[0] == "x" else "x") + HOST[1:]


def stand_in_program(host, folder):
    """The built program with its download address blanked and one for `host` appended after
    its sections. make dist reads no more of an unsigned program than its PE headers (for the
    record's digests) and that address, so any host can be tried without building."""
    address = f"http://{HOST}/download?internal_zolt\0".encode()
    data = PROGRAM.read_bytes().replace(address, bytes(len(address)))
    path = folder / PROGRAM.name
    path.write_bytes(data + f"http://{host}/download?internal_zolt\0".encode())
    return path


def program_for(host, folder):
    """A copy of the built program whose addresses name `host` (same length as the built one's)."""
    data = PROGRAM.read_bytes()
    assert len(host) == len(HOST), "the stand-in host must be as long as the built one"
    copy = folder / PROGRAM.name
    copy.write_bytes(data.replace(f"http://{HOST}/".encode(), f"http://{host}/".encode()))
    return copy


class Dist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-dist-"))
        # Cases that run side by side each get a folder of their own in here.
        cls.cases = cls.tmp / "cases"
        cls.cases.mkdir()
        certs = [
            # (name, password, period, extensions): the first is the code-signing certificate of most cases
            (None, PASSWORD, None, throwaway_cert.CODE_SIGNING),
            ("bytes", BYTES_PASSWORD, None, throwaway_cert.CODE_SIGNING),
            ("expired", PASSWORD, ("20190101000000Z", "20200101000000Z"), throwaway_cert.CODE_SIGNING),
            ("future", PASSWORD, ("20900101000000Z", "20910101000000Z"), throwaway_cert.CODE_SIGNING),
            ("web server", PASSWORD, None, ["extendedKeyUsage=serverAuth"]),
            ("e-mail", PASSWORD, None, ["keyUsage=digitalSignature", "extendedKeyUsage=emailProtection"]),
            ("enciphering", PASSWORD, None, ["keyUsage=keyEncipherment", "extendedKeyUsage=codeSigning"])]
        for name, *_ in certs[1:]:
            (cls.tmp / name).mkdir()
        made = side_by_side.run_each(
            lambda cert: throwaway_cert.make(cls.tmp / (cert[0] or ""), *cert[1:]), certs)
        (cls.cert_pem, cls.pfx), *others = made
        cls.certs = {name: pfx for (name, *_), (_, pfx) in zip(certs[1:], others)}
        cls.other_program = program_for(OTHER_HOST, cls.tmp)
        # A stand-in osslsigncode first on PATH: writes down the command line and
        # environment it was given in the file SPY_LOG names, then runs the real one.
        cls.spy_dir = cls.tmp / "spy"
        cls.spy_dir.mkdir()
        cls.spy_log = cls.tmp / SPY_LOG
        cls.password_file = cls.tmp / "password.txt"
        cls.password_file.write_text(PASSWORD + "\n")
        real = shutil.which("osslsigncode")
        spy = cls.spy_dir / "osslsigncode"
        spy.write_text(f"#!/bin/sh\n{{ printf '%s\\n' \"$@\"; env; }} >> \"$SPY_LOG\"\n"
                       f"if [ -n \"${{SPY_DELAY:-}}\" ]; then sleep \"$SPY_DELAY\"; fi\nexec '{real}' \"$@\"\n")
        spy.chmod(0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def dist_env(self, spy_log=None, **settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SIGN_", "ALLOW_")) and k != "DIST_NAME"}
        env["PATH"] = f"{self.spy_dir}:{env['PATH']}"
        env["SPY_LOG"] = str(spy_log or self.spy_log)
        env.update(settings)
        return env

    def release(self, folder, program=None, keep=False, **settings):
        """make dist's release step, as the Makefile runs it, into folder/dist, the signer stand-in
        writing what it saw into folder's SPY_LOG. It asserts nothing, so that cases can run side
        by side; the result has .dist, .spy_log, .folder and .staging_left (what it left beside dist)."""
        dist = folder / "dist"
        if not keep:
            shutil.rmtree(dist, ignore_errors=True)
        spy_log = folder / SPY_LOG
        spy_log.unlink(missing_ok=True)
        result = subprocess.run([sys.executable, str(DIST), str(program or self.other_program), str(ICON_FILE), str(dist)],
                                env=self.dist_env(spy_log, **settings), capture_output=True, encoding="utf-8",
                                errors="surrogateescape", check=False)
        result.dist, result.spy_log, result.folder = dist, spy_log, folder
        result.staging_left = list(folder.glob(".dist-staging*"))
        return result

    def each_in_a_folder(self, cases, run, at_once=side_by_side.AT_ONCE):
        """run(folder, case) for each of `cases`, `at_once` at a time, each with a new folder of its own;
        returns their results, in the order of `cases`."""
        folders = [pathlib.Path(tempfile.mkdtemp(dir=self.cases)) for _ in cases]
        return side_by_side.run_each(lambda pair: run(*pair), zip(folders, cases), at_once)

    def make_dist(self, program=None, keep=False, **settings):
        result = self.release(self.tmp, program, keep, **settings)
        self.assertEnded(result)
        return result, result.dist

    def assertEnded(self, result):
        """What every run of make dist's release step is checked for."""
        self.assertEqual(result.staging_left, [], "staging folder left behind")
        self.assertNotIn("Traceback", result.stderr)

    def assertPasswordNowhere(self, result, password=PASSWORD):
        secret = password if isinstance(password, bytes) else password.encode()
        output = result.stdout + result.stderr
        self.assertNotIn(secret, output.encode(errors="surrogateescape"))
        # Nor any of its bytes that are not plain ASCII, however they are shown.
        for byte in (b for b in secret if b > 127):
            for shown in (chr(byte), chr(0xDC00 + byte), f"\\x{byte:02x}", f"\\udc{byte:02x}"):
                self.assertNotIn(shown, output)
        if result.spy_log.exists():
            self.assertFalse(secret in result.spy_log.read_bytes(),
                             "password on the signer's command line or in its environment")
        # The files of the folders that every run shares, and of the run's own; the other
        # cases' folders are their own cases' to check.
        paths = [path for path in self.tmp.rglob("*") if self.cases not in path.parents]
        if result.folder != self.tmp:
            paths += result.folder.rglob("*")
        for path in paths:
            if path.is_file() and path not in (result.spy_log, self.password_file):
                self.assertFalse(secret in path.read_bytes(), f"password written to {path}")

    def assertSumsCheck(self, dist, name=PROGRAM.name):
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout, f"{name}: OK\n{RECORD}: OK\n")

    def assertArtifactChecksPass(self, program, signed):
        args = [sys.executable, str(CHECKER), str(program), "--host", OTHER_HOST] + (["--signed"] if signed else [])
        check = subprocess.run(args, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout)

    def test_unsigned_without_a_certificate(self):
        result, dist = self.make_dist()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(p.name for p in dist.iterdir()), sorted(["SHA256SUMS", RECORD, PROGRAM.name]))
        self.assertEqual((dist / PROGRAM.name).read_bytes(), self.other_program.read_bytes())
        self.assertSumsCheck(dist)
        self.assertIn(f"Host:    {OTHER_HOST}", result.stdout)
        self.assertFalse(self.spy_log.exists(), "signer ran without SIGN_CERT")

    def test_the_check_command_works_in_a_shell_whatever_the_folder(self):
        names = [b"with space", b"it's", b"$HOME `id` \\ \"q\" *", b"new\nline", b"tab\there", b"a;b & c|d",
                 "caf\u00e9".encode(), b"not UTF-8 \xfc"]
        def release(name):
            dist = self.tmp / "hint" / os.fsdecode(name) / "dist"
            dist.parent.mkdir(parents=True)
            return subprocess.run([sys.executable, str(DIST), str(self.other_program), str(ICON_FILE), str(dist)],
                                  env=self.dist_env(), capture_output=True, check=False)
        for name, result in zip(names, side_by_side.run_each(release, names)):
            with self.subTest(name):
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.endswith(b")\n"), result.stdout)
                command = result.stdout[:-2].rsplit(b"(check with: ", 1)[1]
                check = subprocess.run([b"/bin/sh", b"-c", command], cwd="/", capture_output=True, check=False)
                self.assertEqual(check.returncode, 0, check.stderr)
                self.assertEqual(check.stdout, f"{PROGRAM.name}: OK\n{RECORD}: OK\n".encode())

    def test_dist_name_names_the_released_file(self):
        names = ["Editor.exe", "My Editor 2.0.EXE", "r\u00e9sum\u00e9.exe", "a" * 251 + ".exe",
                 "\u00e9" * 125 + ".exe", "\U0001F600" * 62 + ".exe", "CONSOLE.exe", "con-tools.exe", "COM10.exe",
                 "LPT\u2074.exe", " leading space.exe", "new.exe.exe"]
        results = self.each_in_a_folder(names, lambda folder, name: self.release(folder, DIST_NAME=name))
        for name, result in zip(names, results):
            with self.subTest(name):
                self.assertEnded(result)
                dist = result.dist
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(p.name for p in dist.iterdir()), sorted(["SHA256SUMS", RECORD, name]))
                self.assertEqual((dist / name).read_bytes(), self.other_program.read_bytes())
                self.assertSumsCheck(dist, name)
                self.assertIn(f"Program: {dist / name} (unsigned", result.stdout)

    def test_a_name_that_windows_would_not_keep_or_run_is_refused(self):
        cases = [
            # (DIST_NAME, what the refusal says)
            ("", "it is empty"),
            (os.fsdecode(b"\xffEditor.exe"), "it is not UTF-8 text"),
            ("dist/Editor.exe", "it is a path"),
            ("..\\Editor.exe", "it is a path"),
            ("/tmp/Editor.exe", "it is a path"),
            ("Edi\ttor.exe", "it contains the control character 0x09"),
            ("Edi\ntor.exe", "it contains the control character 0x0a"),
            ("Edi\x1ftor.exe", "it contains the control character 0x1f"),
        ] + [(f"Edi{c}tor.exe", f"it contains the character '{c}', which Windows forbids") for c in '<>:"|?*'] + [
            ("Editor.exe.", "it ends in a dot"),
            ("Editor.exe ", "it ends in a space"),
            ("..", "it ends in a dot"),
            ("a" * 252 + ".exe", "it is 256 characters long"),
            ("\U0001F600" * 126 + ".exe", "it is 256 characters long"),
            ("\u00e9" * 126 + ".exe", "it is 256 bytes long in UTF-8"),
        ] + [(name, f"{name.split('.')[0].rstrip()} is a device's name on Windows")
             for name in ("CON", "con.exe", "Nul.tar.exe", "PRN.exe", "aux.exe", "AUX .exe", "COM0.exe", "com1.exe",
                          "LPT9.EXE", "COM\u00b9.exe", "lpt\u00b2.exe", "LPT\u00b3.exe")] + [
            ("Editor", "it does not end in .exe, so Windows would not run the file as a program"),
            ("Editor.com", "it does not end in .exe"),
            ("Editor.exe.txt", "it does not end in .exe"),
            (".exe", "it has no name before .exe"),
        ]
        results = self.each_in_a_folder(cases, lambda folder, case: self.release(folder, DIST_NAME=case[0]))
        for (name, says), result in zip(cases, results):
            with self.subTest(name):
                self.assertEnded(result)
                dist = result.dist
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("DIST_NAME '", result.stderr)
                self.assertIn(f"cannot be the released file's name: {says}", result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 2, result.stderr)
                self.assertFalse(dist.exists())

    def test_reserved_hosts_are_released_only_when_allowed(self):
        cases = [
            # (host, ALLOW_EXAMPLE_HOST, released, what the output says)
            ("example.com", None, False, "ALLOW_EXAMPLE_HOST=yes make dist"),
            ("example.com", "no", False, "DOWNLOAD_HOST=<your host> make dist"),
            ("Example.COM", None, False, "Example.COM is a reserved name (example.com and every name under it"),
            ("downloads.EXAMPLE.org", None, False, "reserved name (example.org"),
            ("a.b.example.net", None, False, "reserved name (example.net"),
            ("shop.example", None, False, "reserved name (example "),
            ("my.TEST", None, False, "reserved name (test "),
            ("nowhere.invalid", None, False, "reserved name (invalid "),
            ("localhost", None, False, "reserved name (localhost "),
            ("app.localhost", None, False, "reserved name (localhost "),
            ("example.com", "maybe", False, "ALLOW_EXAMPLE_HOST='maybe' must be yes or no"),
            ("example.com", "yes", True, "Host:    example.com"),
            ("sub.Example.Org", "yes", True, "Host:    sub.Example.Org"),
            # Real names that only look alike.
            ("example.com.au", None, True, "Host:    example.com.au"),
            ("myexample.com", None, True, "Host:    myexample.com"),
            ("example.community", None, True, "Host:    example.community"),
            ("testing.org", None, True, "Host:    testing.org"),
        ]
        def release(folder, case):
            host, allow, *_ = case
            settings = {"ALLOW_EXAMPLE_HOST": allow} if allow is not None else {}
            return self.release(folder, program=stand_in_program(host, folder), **settings)
        for (host, allow, released, message), result in zip(cases, self.each_in_a_folder(cases, release)):
            with self.subTest(host=host, allow=allow):
                self.assertEnded(result)
                self.assertEqual(result.returncode == 0, released, result.stderr)
                self.assertIn(message, result.stdout + result.stderr)
                self.assertEqual(result.dist.exists(), released)

    def test_a_password_that_is_not_text_signs(self):
        result, dist = self.make_dist(SIGN_CERT=str(self.certs["bytes"]), SIGN_CERT_PASSWORD=os.fsdecode(BYTES_PASSWORD))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertArtifactChecksPass(dist / PROGRAM.name, signed=True)
        self.assertPasswordNowhere(result, BYTES_PASSWORD)

    def test_signed_with_password_from_environment_or_file(self):
        for name, settings in [("SIGN_CERT_PASSWORD", {"SIGN_CERT_PASSWORD": PASSWORD}),
                               ("SIGN_CERT_PASSWORD_FILE", {"SIGN_CERT_PASSWORD_FILE": str(self.password_file)})]:
            with self.subTest(name):
                result, dist = self.make_dist(SIGN_CERT=str(self.pfx), **settings)
                self.assertEqual(result.returncode, 0, result.stderr)
                signed = dist / PROGRAM.name
                verify = subprocess.run(["osslsigncode", "verify", "-in", str(signed), "-CAfile", str(self.cert_pem)],
                                        capture_output=True, text=True)
                self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                self.assertIn(throwaway_cert.SUBJECT, verify.stdout)
                self.assertArtifactChecksPass(signed, signed=True)
                self.assertSumsCheck(dist)
                self.assertTrue(self.spy_log.exists(), "the signer stand-in was not used")
                self.assertPasswordNowhere(result)

    def test_bad_signing_input_leaves_dist_as_it_was(self):
        garbage = self.tmp / "garbage.pfx"
        garbage.write_bytes(b"not a certificate at all")
        cases = [
            ("wrong password", {"SIGN_CERT": str(self.pfx), "SIGN_CERT_PASSWORD": "wrong-" + PASSWORD[::-1]},
             "signing failed: wrong password"),
            ("certificate missing", {"SIGN_CERT": str(self.tmp / "missing.pfx"), "SIGN_CERT_PASSWORD": PASSWORD},
             "cannot read the certificate"),
            ("not a certificate", {"SIGN_CERT": str(garbage), "SIGN_CERT_PASSWORD": PASSWORD},
             "signing failed"),
            ("password file missing", {"SIGN_CERT": str(self.pfx), "SIGN_CERT_PASSWORD_FILE": str(self.tmp / "none")},
             "cannot read the password file"),
            ("password not text, and wrong", {"SIGN_CERT": str(self.pfx),
                                              "SIGN_CERT_PASSWORD": os.fsdecode(BYTES_PASSWORD)},
             "signing failed: wrong password"),
            ("certificate expired", {"SIGN_CERT": str(self.certs["expired"]), "SIGN_CERT_PASSWORD": PASSWORD},
             "expired on 2020-01-01 00:00 UTC; Windows would not trust a signature made with it"),
            ("certificate not valid yet", {"SIGN_CERT": str(self.certs["future"]), "SIGN_CERT_PASSWORD": PASSWORD},
             "is not valid before 2090-01-01 00:00 UTC"),
            ("certificate for web servers", {"SIGN_CERT": str(self.certs["web server"]), "SIGN_CERT_PASSWORD": PASSWORD},
             "is not for signing code: its extended key usage (serverAuth) lacks codeSigning; Windows would not trust"),
            ("certificate for e-mail", {"SIGN_CERT": str(self.certs["e-mail"]), "SIGN_CERT_PASSWORD": PASSWORD},
             "is not for signing code: its extended key usage (emailProtection) lacks codeSigning"),
            ("key for enciphering only", {"SIGN_CERT": str(self.certs["enciphering"]), "SIGN_CERT_PASSWORD": PASSWORD},
             "is not for signing code: its key usage (keyEncipherment) lacks digitalSignature; Windows would not"),
        ] + [
            (f"time limit {limit!r}", {"SIGN_CERT": str(self.pfx), "SIGN_CERT_PASSWORD": PASSWORD, "SIGN_TIMEOUT": limit},
             f"SIGN_TIMEOUT='{limit}' is not a whole number of seconds from 1 to 3600")
            for limit in ("soon", "\u00b2", "\u0663", "0", "3601", "-5", " 7", "1e3", "9" * 5000)
        ] + [
            (f"time limit {limit!r} without a certificate", {"SIGN_TIMEOUT": limit},
             f"SIGN_TIMEOUT='{limit}' is not a whole number of seconds from 1 to 3600")
            for limit in ("abc", "0")
        ] + [
            # A certificate left out, or a CI's secret that came out empty: the release would be unsigned.
            (f"{name} with SIGN_CERT {said}", {**given, **certificate},
             f"{name} is given but SIGN_CERT is {said}, so the release would be unsigned")
            for name, given in [("SIGN_CERT_PASSWORD", {"SIGN_CERT_PASSWORD": PASSWORD}),
                                ("SIGN_CERT_PASSWORD_FILE", {"SIGN_CERT_PASSWORD_FILE": str(self.tmp / "none")}),
                                ("SIGN_TIMESTAMP_URL", {"SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/tsa"})]
            for certificate, said in [({}, "not set"), ({"SIGN_CERT": ""}, "empty")]
        ]
        old, dist = self.make_dist()
        self.assertEqual(old.returncode, 0, old.stderr)
        before = {p.name: p.read_bytes() for p in dist.iterdir()}

        def release(folder, case):
            """The case's run on a copy of the old release."""
            shutil.copytree(dist, folder / "dist")
            return self.release(folder, keep=True, **case[1])
        for (name, settings, message), result in zip(cases, self.each_in_a_folder(cases, release)):
            with self.subTest(name):
                self.assertEnded(result)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual({p.name: p.read_bytes() for p in result.dist.iterdir()}, before)
                self.assertPasswordNowhere(result)
                self.assertPasswordNowhere(result, BYTES_PASSWORD)

    def test_a_release_killed_outright_leaves_nothing_in_the_way(self):
        # What a run killed with SIGKILL can leave: a staging folder with half a program in it,
        # and a file of the release it had swapped out.
        staging = self.tmp / ".dist-staging"
        staging.mkdir()
        (staging / PROGRAM.name).write_bytes(self.other_program.read_bytes()[:1000])
        (staging / "notes-of-an-old-release.txt").write_text("old")
        result, dist = self.make_dist()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(p.name for p in dist.iterdir()), sorted(["SHA256SUMS", RECORD, PROGRAM.name]))
        self.assertSumsCheck(dist)

    def place(self, path, kind):
        """Puts a `kind` of thing at `path`: a file, or a link to a folder of someone else's
        (returned), to a file or to nothing. It goes when the test ends."""
        theirs = self.tmp / "theirs"
        theirs.mkdir(exist_ok=True)
        (theirs / "their-file.txt").write_text("theirs")
        {"a file": lambda: path.write_text("notes"),
         "a link to a folder": lambda: path.symlink_to(theirs),
         "a link to a file": lambda: path.symlink_to(theirs / "their-file.txt"),
         "a dangling link": lambda: path.symlink_to(self.tmp / "nowhere")}[kind]()
        self.addCleanup(lambda: path.unlink() if path.is_symlink() or path.is_file() else None)
        return theirs

    def test_a_dist_that_is_not_a_folder_is_refused_untouched(self):
        cases = [
            # (what dist is, what the refusal says)
            ("a file", "is a file, not a folder"),
            ("a link to a folder", "is a link"),
            ("a link to a file", "is a link"),
            ("a dangling link", "is a link"),
        ]
        dist = self.tmp / "dist"
        for kind, says in cases:
            with self.subTest(kind):
                shutil.rmtree(dist, ignore_errors=True)
                theirs = self.place(dist, kind)
                link = os.readlink(dist) if dist.is_symlink() else None
                result, _ = self.make_dist(keep=True)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"{dist} {says}", result.stderr)
                self.assertEqual(os.readlink(dist) if dist.is_symlink() else None, link)
                if link is None:
                    self.assertEqual(dist.read_text(), "notes")
                self.assertEqual(sorted(p.name for p in theirs.iterdir()), ["their-file.txt"])
                self.assertFalse((self.tmp / "nowhere").exists())
                dist.unlink()

    def test_a_dist_that_is_a_mount_point_gets_each_release_file_by_file(self):
        """A container's volume, say, which cannot be swapped: each release takes the place of the one
        before, what the new one lacks goes, and what was never a release's stays."""
        dist = self.tmp / "dist"
        shutil.rmtree(dist, ignore_errors=True)
        dist.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "none", str(dist)], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a file system here: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "--lazy", str(dist)], check=True)
        (dist / "lost+found").mkdir()
        in_the_way = dist / "Folder.exe"
        (in_the_way / "theirs").mkdir(parents=True)
        cases = [
            # (the release, DIST_NAME, the program, what make dist says: None when it releases)
            ("the first", None, self.other_program, None),
            ("another name", "Editor.exe", self.other_program, None),
            ("the first name, another program", None, PROGRAM, None),
            ("a folder in its file's place", "Folder.exe", self.other_program,
             f"{in_the_way} is a folder, not a release's file"),
        ]
        for what, name, program, refused in cases:
            with self.subTest(what):
                before = sorted(dist.iterdir())
                settings = {"DIST_NAME": name} if name else {}
                result, _ = self.make_dist(program, keep=True, ALLOW_EXAMPLE_HOST="yes", **settings)
                released = name or PROGRAM.name
                self.assertEqual(list(dist.glob(".dist-staging*")), [], "staging folder left behind")
                if refused:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(refused, result.stderr)
                    self.assertEqual(sorted(dist.iterdir()), before)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(sorted(p.name for p in dist.iterdir()),
                                 sorted(["SHA256SUMS", RECORD, released, "lost+found", in_the_way.name]))
                self.assertEqual((dist / released).read_bytes(), program.read_bytes())
                self.assertSumsCheck(dist, released)

    def test_a_staging_left_as_a_file_or_link_is_replaced(self):
        staging = self.tmp / ".dist-staging"
        for kind in ("a file", "a link to a folder", "a link to a file", "a dangling link"):
            with self.subTest(kind):
                theirs = self.place(staging, kind)
                result, dist = self.make_dist()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertFalse(dist.is_symlink())
                self.assertEqual(sorted(p.name for p in dist.iterdir()), sorted(["SHA256SUMS", RECORD, PROGRAM.name]))
                self.assertEqual(sorted(p.name for p in theirs.iterdir()), ["their-file.txt"])
                self.assertEqual((theirs / "their-file.txt").read_text(), "theirs")

    def test_time_stamp_failures_are_bounded_and_named(self):
        signing = {"SIGN_CERT": str(self.pfx), "SIGN_CERT_PASSWORD": PASSWORD, "SIGN_TIMEOUT": "3"}
        behaviours = ("silent", "refused", "http-500", "garbage", "malformed URL")

        def release(folder, behaviour):
            """The release with a server that behaves so; its result has .url and .took (seconds)."""
            server = TimeStampServer(behaviour) if behaviour != "malformed URL" else None
            url = server.url if server else "htp:/nowhere here"
            started = time.monotonic()
            try:
                result = self.release(folder, SIGN_TIMESTAMP_URL=url, **signing)
            finally:
                if server:
                    server.close()
            result.url, result.took = url, time.monotonic() - started
            return result
        # They wait, for a server or for SIGN_TIMEOUT: all at once.
        for behaviour, result in zip(behaviours, self.each_in_a_folder(behaviours, release, len(behaviours))):
            with self.subTest(behaviour):
                self.assertEnded(result)
                url, dist = result.url, result.dist
                self.assertLess(result.took, 30)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"time-stamping at {url}", result.stderr)
                self.assertNotIn("wrong password", result.stderr)
                if behaviour == "silent":
                    self.assertIn("no answer within 3 s (SIGN_TIMEOUT)", result.stderr)
                self.assertFalse(dist.exists())
                self.assertPasswordNowhere(result)

    def test_an_interrupted_release_leaves_the_old_one_whole(self):
        old, dist = self.make_dist()
        self.assertEqual(old.returncode, 0, old.stderr)
        before = {p.name: p.read_bytes() for p in dist.iterdir()}
        new_program = PROGRAM  # differs from the release in dist/, so a finished swap shows
        # A slow signer widens the window; the signal comes at a random moment of the run.
        env = self.dist_env(SIGN_CERT=str(self.pfx), SIGN_CERT_PASSWORD=PASSWORD, SPY_DELAY="0.3",
                            ALLOW_EXAMPLE_HOST="yes")
        chooser = random.Random(7)
        attempts = [(chooser.uniform(0.05, 0.9), chooser.choice([signal.SIGINT, signal.SIGTERM, signal.SIGHUP]))
                    for _ in range(12)]

        def attempt(folder, moment):
            """A run on a copy of the old release, signalled after `moment` (seconds, signal); returns the
            release folder and what was left beside it."""
            seconds, signum = moment
            shutil.copytree(dist, folder / "dist")
            run = subprocess.Popen([sys.executable, str(DIST), str(new_program), str(ICON_FILE), str(folder / "dist")],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(seconds)
            with contextlib.suppress(ProcessLookupError):
                run.send_signal(signum)
            run.wait(timeout=60)
            return folder / "dist", list(folder.glob(".dist-staging*"))
        outcomes = set()
        for number, (released, left) in enumerate(self.each_in_a_folder(attempts, attempt)):
            with self.subTest(attempt=number):
                self.assertEqual(left, [], "staging folder left behind")
                now = {p.name: p.read_bytes() for p in released.iterdir()}
                if now == before:
                    outcomes.add("old")
                else:
                    outcomes.add("new")
                    self.assertSumsCheck(released)
        self.assertIn("old", outcomes, "no attempt was interrupted before the swap")


class KilledMakeDist(unittest.TestCase):
    """make dist killed while it waits for a time-stamp server that never answers, the way
    timeout(1), CI cancellation, a closed terminal or Ctrl-C stop it: everything stops at
    once, the old release stays and nothing is left behind. Killed outright (kill -KILL of
    the release step), it cannot clean up: its signer dies with it all the same, and what it
    left is cleared by the next make dist."""

    @classmethod
    def setUpClass(cls):
        cls.folder = pathlib.Path(environment.SCRATCH_DIR.required()) / "killed-dist"
        cls.project = front_door.copy_project(cls.folder)
        cls.cert_pem, cls.pfx = throwaway_cert.make(cls.folder, PASSWORD)
        old = front_door.make(cls.project, "dist", ALLOW_EXAMPLE_HOST="yes")
        assert old.returncode == 0, old.output
        cls.old = {p.name: p.read_bytes() for p in (cls.project / "dist").iterdir()}

    def test_a_kill_stops_the_release_at_once(self):
        interrupted = "make dist: interrupted; nothing was changed in"
        cases = [
            # (who is signalled, the signal, what make dist says)
            ("make", signal.SIGTERM, interrupted),
            ("the recipe's shell", signal.SIGTERM, interrupted),
            ("make's process group", signal.SIGHUP, interrupted),  # the terminal closed
            ("make's process group", signal.SIGINT, interrupted),  # Ctrl-C
            ("every process", signal.SIGTERM, None),
            ("the signer", signal.SIGTERM, "osslsigncode was stopped by signal 15"),
            ("the release step", signal.SIGKILL, None),
        ]
        for whom, signum, says in cases:
            with self.subTest(whom=whom, signal=signum.name):
                server = TimeStampServer("silent")
                try:
                    output = self.kill_release(whom, signum, server.url)
                finally:
                    server.close()
                if says:
                    self.assertIn(says, output)
                    self.assertNotIn("wrong password", output)

    def kill_release(self, whom, signum, url):
        """Starts a signed make dist, signals `whom` while it waits for a time stamp, checks that
        everything stopped and the old release stayed; returns what make said."""
        # An hour's SIGN_TIMEOUT: unless the kill reaches the signer, make waits that long.
        run = front_door.start(self.project, "dist", ALLOW_EXAMPLE_HOST="yes", SIGN_CERT=str(self.pfx),
                               SIGN_CERT_PASSWORD=PASSWORD, SIGN_TIMESTAMP_URL=url, SIGN_TIMEOUT="3600")
        tree = {}
        left = []
        try:
            tree = self.wait_for_time_stamping(run)
            shell = next(pid for pid, args in tree.items() if "scripts/build.sh" in args[1:2])
            if whom == "make":
                os.kill(run.pid, signum)
            elif whom == "the recipe's shell":
                os.kill(shell, signum)
            elif whom == "make's process group":
                os.killpg(run.pid, signum)
            elif whom == "the signer":
                os.kill(next(pid for pid, args in tree.items() if args[1:2] == ["add"]), signum)
            elif whom == "the release step":
                os.kill(next(pid for pid, args in tree.items() if args[1:2] == ["scripts/dist.py"]), signum)
            else:
                for pid in [run.pid, *tree]:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signum)
            try:
                output = "".join(run.communicate(timeout=60))
            except subprocess.TimeoutExpired:
                self.fail(f"make dist was still running a minute after {signum.name} to {whom}")
            if signum == signal.SIGKILL:
                # The kernel's parent-death signal is on its way to the signer as the step ends: a moment more.
                deadline = time.monotonic() + 10
                while any(processes.alive(pid) for pid in tree) and time.monotonic() < deadline:
                    time.sleep(0.1)
            # Read before the clean-up below, which would end them.
            left = [pid for pid in tree if processes.alive(pid)]
        finally:
            for pid, args in tree.items():  # only what a failed check left, never another process
                if processes.command_line(pid) == args:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
            run.kill()
            run.communicate()
        self.assertNotEqual(run.returncode, 0, output)
        self.assertEqual(left, [], "processes of the release left running")
        self.assertEqual({p.name: p.read_bytes() for p in (self.project / "dist").iterdir()}, self.old, output)
        if signum == signal.SIGKILL:
            again = front_door.make(self.project, "dist", ALLOW_EXAMPLE_HOST="yes")
            self.assertEqual(again.returncode, 0, again.output)
            self.assertEqual({p.name: p.read_bytes() for p in (self.project / "dist").iterdir()}, self.old)
        self.assertEqual(list(self.project.glob(".dist-staging*")), [], "staging folder left behind")
        return output

    def wait_for_time_stamping(self, run):
        """Waits until make's osslsigncode asks for a time stamp; returns make's processes then,
        with their command lines."""
        for _ in range(1200):
            tree = {pid: processes.command_line(pid) for pid in processes.descendants(run.pid)}
            if any(args[1:2] == ["add"] for args in tree.values()):
                return tree
            if run.poll() is not None:
                self.fail("make dist ended before it asked for a time stamp:\n" + "".join(run.communicate()))
            time.sleep(0.1)
        self.fail("make dist did not ask for a time stamp within two minutes")


if __name__ == "__main__":
    unittest.main()
