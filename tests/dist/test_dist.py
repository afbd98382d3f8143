"""scripts/dist.sh (make dist): the program with its SHA256SUMS, unsigned or
signed with a throwaway code-signing certificate made for this run. The
password must reach the signer and show up nowhere else."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(os.environ["EXPIRED_SOURCE_DIR"])
PROGRAM = pathlib.Path(os.environ["EXPIRED_PROGRAM32"])
HOST = os.environ["EXPIRED_DOWNLOAD_HOST"]
DIST = SOURCE_DIR / "scripts" / "dist.sh"
CHECKER = SOURCE_DIR / "tests" / "artifact" / "check_program.py"
PASSWORD = "correct-horse-5f3a9c"


class Dist(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-dist-"))
        cls.cert_pem = cls.tmp / "cert.pem"
        cls.pfx = cls.tmp / "cert.pfx"
        key = cls.tmp / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=Expired Notice Test Signer", "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", str(key), "-out", str(cls.cert_pem)], check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(cls.cert_pem),
                        "-out", str(cls.pfx), "-passout", "env:PFX_PASSWORD"],
                       env={**os.environ, "PFX_PASSWORD": PASSWORD}, check=True, capture_output=True)
        key.unlink()
        # A stand-in osslsigncode first on PATH: writes down the command line and
        # environment it was given, then runs the real one.
        cls.spy_dir = cls.tmp / "spy"
        cls.spy_dir.mkdir()
        cls.spy_log = cls.tmp / "signer-saw.txt"
        cls.password_file = cls.tmp / "password.txt"
        cls.password_file.write_text(PASSWORD + "\n")
        real = shutil.which("osslsigncode")
        spy = cls.spy_dir / "osslsigncode"
        spy.write_text(f"#!/bin/sh\n{{ printf '%s\\n' \"$@\"; env; }} >> '{cls.spy_log}'\nexec '{real}' \"$@\"\n")
        spy.chmod(0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def make_dist(self, **settings):
        dist = self.tmp / "dist"
        staging = self.tmp / "staging"
        shutil.rmtree(dist, ignore_errors=True)
        self.spy_log.unlink(missing_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
        env["PATH"] = f"{self.spy_dir}:{env['PATH']}"
        env.update(settings)
        result = subprocess.run([str(DIST), str(PROGRAM), str(dist), str(staging)], env=env,
                                capture_output=True, text=True, check=False)
        self.assertFalse(staging.exists(), "staging folder left behind")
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
        args = [sys.executable, str(CHECKER), str(program), "--host", HOST] + (["--signed"] if signed else [])
        check = subprocess.run(args, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout)

    def test_unsigned_without_a_certificate(self):
        result, dist = self.make_dist()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(p.name for p in dist.iterdir()), ["SHA256SUMS", PROGRAM.name])
        self.assertEqual((dist / PROGRAM.name).read_bytes(), PROGRAM.read_bytes())
        self.assertSumsCheck(dist)
        self.assertFalse(self.spy_log.exists(), "signer ran without SIGN_CERT")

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
                self.assertIn("Expired Notice Test Signer", verify.stdout)
                self.assertArtifactChecksPass(signed, signed=True)
                self.assertSumsCheck(dist)
                self.assertTrue(self.spy_log.exists(), "the signer stand-in was not used")
                self.assertPasswordNowhere(result)

    def test_bad_signing_input_leaves_nothing_in_dist(self):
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
        ]
        for name, settings, message in cases:
            with self.subTest(name):
                result, dist = self.make_dist(**settings)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(list(dist.iterdir()), [])
                self.assertPasswordNowhere(result)


if __name__ == "__main__":
    unittest.main()
