"""The front door (the Makefile over scripts/) driven as users drive it, in a
copy of the project: odd build folders, settings that stick to their build
folder, settings that are used exactly as given or refused, and a make clean
that removes exactly the build folder and dist/."""
import os
import re
import shutil
import subprocess
import unittest

import buildtree

COPY = buildtree.SCRATCH_DIR / "front-door"
PROJECT = COPY / "project"
OWN_ICON = buildtree.SOURCE_DIR / "resources" / "expired.ico"
PASSWORD = "pa$$word-9d1e"


def copy_project():
    shutil.rmtree(COPY, ignore_errors=True)
    COPY.mkdir(parents=True)

    def skip(folder, names):
        top = folder == str(buildtree.SOURCE_DIR)
        return [n for n in names if n == "__pycache__" or (top and n in {".git", "build", "dist"})]
    shutil.copytree(buildtree.SOURCE_DIR, PROJECT, ignore=skip)


def make(*args, **settings):
    """Runs make in the copy; settings go into the environment (a value of None removes it)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOWNLOAD_HOST", "ICON", "BUILD_DIR", "MAKEFLAGS", "MAKELEVEL", "MFLAGS")
           and not k.startswith(("SIGN_", "ALLOW_"))}
    env.update({k: v for k, v in settings.items() if v is not None})
    result = subprocess.run(["make", "--no-print-directory", "-C", str(PROJECT), *args], env=env,
                            capture_output=True, text=True, check=False)
    result.output = result.stdout + result.stderr
    return result


def summary(result, key):
    found = re.search(rf"^{key}:\s+(.*)$", result.stdout, re.M)
    return found.group(1) if found else None


class CleanAndBuildFolders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        copy_project()

    def ours(self, folder):
        """A build folder as the front door leaves it, with something in it."""
        folder.mkdir(parents=True, exist_ok=True)
        (folder / ".expired-notice-build").touch()
        (folder / "i686").mkdir(exist_ok=True)
        (PROJECT / "dist").mkdir(exist_ok=True)
        (PROJECT / "dist" / "SHA256SUMS").touch()

    def test_clean_removes_exactly_the_build_folder_and_dist(self):
        odd = COPY / "odd {dir} [with] @ + ~,"
        cases = [
            # (BUILD_DIR as given, the folder it names, neighbours that must survive)
            ("my build", PROJECT / "my build", [PROJECT / "my" / "important.txt", PROJECT / "build" / "keep"]),
            (str(odd), odd, [COPY / "odd" / "keep", COPY / "odd {dir}" / "keep"]),
        ]
        for given, folder, neighbours in cases:
            with self.subTest(given):
                for path in neighbours:
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text("keep")
                self.ours(folder)
                result = make("clean", BUILD_DIR=given)
                self.assertEqual(result.returncode, 0, result.output)
                self.assertFalse(folder.exists())
                self.assertFalse((PROJECT / "dist").exists())
                for path in neighbours:
                    self.assertEqual(path.read_text(), "keep", f"{path} was touched")

    def test_folders_that_are_not_build_folders_are_refused(self):
        home = COPY / "home"
        mine = COPY / "mine"
        for folder in (home, mine):
            folder.mkdir(exist_ok=True)
            (folder / "mine.txt").write_text("keep")
        plain_file = COPY / "a-file"
        plain_file.write_text("keep")
        (PROJECT / "out-keep").mkdir(exist_ok=True)
        (PROJECT / "out-keep" / "keep").write_text("keep")
        cases = [
            ("", "is empty"),
            (".", "is the project folder or contains it"),
            ("..", "is the project folder or contains it"),
            ("/", "is the project folder or contains it"),
            (str(home), "is your home folder or contains it"),
            (str(mine), "exists, is not empty and is not a build folder of this project"),
            ("app", "exists, is not empty and is not a build folder of this project"),
            (str(plain_file), "exists and is not a folder"),
            ("one\nline break", "contains a line break"),
            ("out*", "with the character '*', which the build tools cannot carry"),
            (str(COPY / "it's"), "with the character '\''"),
            (str(COPY / "b\u00fccher"), "with a character that is not plain ASCII"),
        ]
        for target in ("clean", "program"):
            for given, reason in cases:
                with self.subTest(target=target, build_dir=given):
                    result = make(target, BUILD_DIR=given, HOME=str(home))
                    self.assertEqual(result.returncode, 2, result.output)
                    self.assertIn(f"BUILD_DIR '{given}' ", result.output)
                    self.assertIn(reason, result.output)
                    self.assertIn("nothing was done", result.output)
                    self.assertEqual((mine / "mine.txt").read_text(), "keep")
                    self.assertEqual((home / "mine.txt").read_text(), "keep")
                    self.assertEqual(plain_file.read_text(), "keep")
                    self.assertEqual((PROJECT / "out-keep" / "keep").read_text(), "keep")
                    self.assertTrue((PROJECT / "app" / "main.cpp").is_file())

    def test_an_absolute_build_folder_with_odd_characters_works_for_the_tests_too(self):
        folder = COPY / "abs dir {with} [odd] @ + ~,"
        result = make("buildtests", BUILD_DIR=str(folder))
        self.assertEqual(result.returncode, 0, result.output)
        check = subprocess.run(["ctest", "--test-dir", str(folder / "tests"), "-R", "artifact.program32",
                                "--output-on-failure"], capture_output=True, text=True, check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("100% tests passed, 0 tests failed out of 1", check.stdout)


class Settings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        copy_project()
        cls.icons = COPY / "icons"
        cls.icons.mkdir()

    def icon_at(self, name):
        path = self.icons / name
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(OWN_ICON, path)
        return path

    def test_settings_stick_to_their_build_folder_until_given_again(self):
        build = "build-sticky"
        program = PROJECT / build / "i686" / "app" / "expired_notice.exe"
        icon = self.icon_at("mine.ico")

        first = make("program", BUILD_DIR=build, DOWNLOAD_HOST="downloads.example.org")
        self.assertEqual(first.returncode, 0, first.output)
        self.assertEqual(summary(first, "Host"), "downloads.example.org")

        again = make("program", BUILD_DIR=build)
        self.assertEqual(summary(again, "Host"), "downloads.example.org")
        self.assertNotRegex(again.output, "CMake Warning|Manually-specified", "a rebuild with nothing to say warned")
        built = program.read_bytes()

        refused = make("program", BUILD_DIR=build, DOWNLOAD_HOST="bad host")
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("DOWNLOAD_HOST 'bad host' is not a DNS host name", refused.output)
        self.assertEqual(program.read_bytes(), built, "a refused host changed the program")
        after = make("program", BUILD_DIR=build)
        self.assertEqual(after.returncode, 0, after.output)
        self.assertEqual(summary(after, "Host"), "downloads.example.org")

        with_icon = make("program", BUILD_DIR=build, ICON=str(icon))
        self.assertEqual(summary(with_icon, "Icon"), str(icon))
        self.assertEqual(summary(make("program", BUILD_DIR=build), "Icon"), str(icon))
        self.assertIn("project's own", summary(make("program", BUILD_DIR=build, ICON=""), "Icon"))

        released = make("dist", BUILD_DIR=build)
        self.assertEqual(released.returncode, 0, released.output)
        self.assertIn("Host:    downloads.example.org", released.stdout)
        shipped = (PROJECT / "dist" / "expired_notice.exe").read_bytes()
        self.assertIn(b"http://downloads.example.org/download?internal_zolt\0", shipped)

        placeholder = make("dist", BUILD_DIR="build-placeholder")
        self.assertNotEqual(placeholder.returncode, 0)
        self.assertIn("DOWNLOAD_HOST=downloads.your-site.example make dist", placeholder.output)
        self.assertIn("ALLOW_EXAMPLE_HOST=yes make dist", placeholder.output)
        self.assertEqual((PROJECT / "dist" / "expired_notice.exe").read_bytes(), shipped)

    def test_a_value_is_used_exactly_as_given_or_refused(self):
        not_found = self.icon_at("x-NOTFOUND")
        listy = self.icon_at('a;b "c" $d.ico')
        cases = [
            # (setting, value, None if it must be used, else what the refusal says)
            ("DOWNLOAD_HOST", "a.com ", "DOWNLOAD_HOST 'a.com ' is not a DNS host name"),
            ("DOWNLOAD_HOST", "a.com\t", "contains the byte 0x09"),
            ("DOWNLOAD_HOST", "a.com\r", "contains the byte 0x0d"),
            ("DOWNLOAD_HOST", " a.com", "contains the character ' '"),
            ("ICON", str(not_found), None),
            ("ICON", str(self.icons / "gone-NOTFOUND"), "there is no such file"),
            ("ICON", str(listy), None),
            ("ICON", str(self.icons), "it is a folder, not a file"),
        ]
        for setting, value, refusal in cases:
            with self.subTest(setting=setting, value=value):
                result = make("program", BUILD_DIR="build-exact", **{setting: value})
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.output)
                    self.assertEqual(summary(result, "Icon"), value)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    # CMake wraps long messages: compare with white space folded.
                    self.assertIn(" ".join(refusal.split()), " ".join(result.output.split()))

    def test_make_refuses_what_its_command_line_would_mangle(self):
        cases = [
            (["DOWNLOAD_HOST=a$b.com"], "DOWNLOAD_HOST contains '$', which make would expand"),
            ([f"SIGN_CERT_PASSWORD={PASSWORD}", "SIGN_CERT=c.pfx"], "SIGN_CERT_PASSWORD must not be given on"),
        ]
        for args, message in cases:
            with self.subTest(args[0]):
                result = make("dist", *args, BUILD_DIR="build-mangled")
                self.assertEqual(result.returncode, 2, result.output)
                self.assertIn(message, result.output)
                self.assertNotIn("install-deps", result.output)
                self.assertNotIn(PASSWORD, result.output)
                self.assertFalse((PROJECT / "build-mangled").exists(), "make ran a step before refusing")


if __name__ == "__main__":
    unittest.main()
