"""scripts/dist.py (make dist): the program with its SHA256SUMS, unsigned or
signed with a throwaway code-signing certificate made for this run. The
password must reach the signer and show up nowhere else; the placeholder host
is not released by accident; a time-stamp server cannot hang the release or be
mistaken for a wrong password; and whatever stops a release, dist/ holds
either the whole old release or the whole new one."""
import contextlib
import http.server
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = pathlib.Path(os.environ["EXPIRED_SOURCE_DIR"])
PROGRAM = pathlib.Path(os.environ["EXPIRED_PROGRAM32"])
HOST = os.environ["EXPIRED_DOWNLOAD_HOST"]
DIST = SOURCE_DIR / "scripts" / "dist.py"
CHECKER = SOURCE_DIR / "tests" / "artifact" / "check_program.py"
PASSWORD = "correct-horse-$5f3a'9c"
# A host as long as the built one, so that a copy of the program can be retargeted in place.
OTHER_HOST = ("y" if HOST[0] == "x" else "x") + HOST[1:]

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import throwaway_cert  # noqa: E402


def program_for(host, folder):
    """A copy of the built program whose addresses name `host` (same length as the built one's)."""
    data = PROGRAM.read_bytes()
    assert len(host) == len(HOST), "the stand-in host must be as long as the built one"
    copy = folder / PROGRAM.name
    copy.write_bytes(data.replace(f"http://{HOST}/".encode(), f"http://{host}/".encode()))
    return copy


class TimeStampServer:
    """A loopback HTTP server that answers time-stamp requests badly, in one of
    several ways; or, for 'refused', a port where nothing listens."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.sockets = []
        if behaviour == "refused":
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            return
        if behaviour == "silent":  # accepts the connection and never answers
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            self.sockets.append(listener)
            self.port = listener.getsockname()[1]
            return
        reply = {"http-500": (500, b"internal error"), "garbage": (200, b"\x00\x01not a time stamp\xff" * 10)}[behaviour]

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(reply[0])
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply[1])))
                self.end_headers()
                with contextlib.suppress(OSError):  # the signer may hang up first
                    self.wfile.write(reply[1])

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/tsa"

    def close(self):
        for sock in self.sockets:
            sock.close()
        if hasattr(self, "server"):
            self.server.shutdown()
            self.server.server_close()


class Dist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-dist-"))
        cls.cert_pem, cls.pfx = throwaway_cert.make(cls.tmp, PASSWORD)
        cls.other_program = program_for(OTHER_HOST, cls.tmp)
        # A stand-in osslsigncode first on PATH: writes down the command line and
        # environment it was given, then runs the real one.
        cls.spy_dir = cls.tmp / "spy"
        cls.spy_dir.mkdir()
        cls.spy_log = cls.tmp / "signer-saw.txt"
        cls.password_file = cls.tmp / "password.txt"
        cls.password_file.write_text(PASSWORD + "\n")
        real = shutil.which("osslsigncode")
        spy = cls.spy_dir / "osslsigncode"
        spy.write_text(f"#!/bin/sh\n{{ printf '%s\\n' \"$@\"; env; }} >> '{cls.spy_log}'\n"
                       f"if [ -n \"${{SPY_DELAY:-}}\" ]; then sleep \"$SPY_DELAY\"; fi\nexec '{real}' \"$@\"\n")
        spy.chmod(0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def dist_env(self, **settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SIGN_", "ALLOW_"))}
        env["PATH"] = f"{self.spy_dir}:{env['PATH']}"
        env.update(settings)
        return env

    def make_dist(self, program=None, keep=False, **settings):
        dist = self.tmp / "dist"
        if not keep:
            shutil.rmtree(dist, ignore_errors=True)
        self.spy_log.unlink(missing_ok=True)
        result = subprocess.run([sys.executable, str(DIST), str(program or self.other_program), str(dist)],
                                env=self.dist_env(**settings), capture_output=True, text=True, check=False)
        self.assertEqual(list(self.tmp.glob(".dist-staging-*")), [], "staging folder left behind")
        return result, dist

    def assertPasswordNowhere(self, result):
        self.assertNotIn(PASSWORD, result.stdout + result.stderr)
        if self.spy_log.exists():
            self.assertFalse(PASSWORD in self.spy_log.read_text(),
                             "password on the signer's command line or in its environment")
        for path in self.tmp.rglob("*"):
            if path.is_file() and path not in (self.spy_log, self.password_file):
                self.assertFalse(PASSWORD.encode() in path.read_bytes(), f"password written to {path}")

    def assertSumsCheck(self, dist):
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout, f"{PROGRAM.name}: OK\n")

    def assertArtifactChecksPass(self, program, signed):
        args = [sys.executable, str(CHECKER), str(program), "--host", OTHER_HOST] + (["--signed"] if signed else [])
        check = subprocess.run(args, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout)

    def test_unsigned_without_a_certificate(self):
        result, dist = self.make_dist()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(p.name for p in dist.iterdir()), ["SHA256SUMS", PROGRAM.name])
        self.assertEqual((dist / PROGRAM.name).read_bytes(), self.other_program.read_bytes())
        self.assertSumsCheck(dist)
        self.assertIn(f"Host:    {OTHER_HOST}", result.stdout)
        self.assertFalse(self.spy_log.exists(), "signer ran without SIGN_CERT")

    def test_the_placeholder_host_is_released_only_when_allowed(self):
        if HOST == "example.com":
            placeholder = PROGRAM
        elif len(HOST) == len("example.com"):
            (self.tmp / "placeholder").mkdir(exist_ok=True)
            placeholder = program_for("example.com", self.tmp / "placeholder")
        else:
            self.skipTest(f"no program for the placeholder host: the suite's host {HOST} is not 11 characters long")
        cases = [
            # (ALLOW_EXAMPLE_HOST, released, what the output says)
            (None, False, "ALLOW_EXAMPLE_HOST=yes make dist"),
            ("no", False, "DOWNLOAD_HOST=downloads.your-site.example make dist"),
            ("maybe", False, "ALLOW_EXAMPLE_HOST='maybe' must be yes or no"),
            ("yes", True, "Host:    example.com"),
        ]
        for allow, released, message in cases:
            with self.subTest(allow):
                settings = {"ALLOW_EXAMPLE_HOST": allow} if allow is not None else {}
                result, dist = self.make_dist(program=placeholder, **settings)
                self.assertEqual(result.returncode == 0, released, result.stderr)
                self.assertIn(message, result.stdout + result.stderr)
                self.assertEqual(dist.exists(), released)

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
            ("bad time limit", {"SIGN_CERT": str(self.pfx), "SIGN_CERT_PASSWORD": PASSWORD, "SIGN_TIMEOUT": "soon"},
             "SIGN_TIMEOUT='soon' is not a number of seconds"),
        ]
        old, dist = self.make_dist()
        self.assertEqual(old.returncode, 0, old.stderr)
        before = {p.name: p.read_bytes() for p in dist.iterdir()}
        for name, settings, message in cases:
            with self.subTest(name):
                result, dist = self.make_dist(keep=True, **settings)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual({p.name: p.read_bytes() for p in dist.iterdir()}, before)
                self.assertPasswordNowhere(result)

    def test_time_stamp_failures_are_bounded_and_named(self):
        signing = {"SIGN_CERT": str(self.pfx), "SIGN_CERT_PASSWORD": PASSWORD, "SIGN_TIMEOUT": "3"}
        for behaviour in ("silent", "refused", "http-500", "garbage", "malformed URL"):
            with self.subTest(behaviour):
                server = TimeStampServer(behaviour) if behaviour != "malformed URL" else None
                url = server.url if server else "htp:/nowhere here"
                started = time.monotonic()
                try:
                    result, dist = self.make_dist(SIGN_TIMESTAMP_URL=url, **signing)
                finally:
                    if server:
                        server.close()
                self.assertLess(time.monotonic() - started, 30)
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
        outcomes = set()
        for attempt in range(12):
            with self.subTest(attempt=attempt):
                run = subprocess.Popen([sys.executable, str(DIST), str(new_program), str(dist)], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(chooser.uniform(0.05, 0.9))
                with contextlib.suppress(ProcessLookupError):
                    run.send_signal(chooser.choice([signal.SIGINT, signal.SIGTERM, signal.SIGHUP]))
                run.wait(timeout=60)
                self.assertEqual(list(self.tmp.glob(".dist-staging-*")), [], "staging folder left behind")
                now = {p.name: p.read_bytes() for p in dist.iterdir()}
                if now == before:
                    outcomes.add("old")
                else:
                    outcomes.add("new")
                    self.assertSumsCheck(dist)
                    subprocess.run([sys.executable, str(DIST), str(self.other_program), str(dist)],
                                   env=self.dist_env(), check=True, capture_output=True)
        self.assertIn("old", outcomes, "no attempt was interrupted before the swap")


if __name__ == "__main__":
    unittest.main()
