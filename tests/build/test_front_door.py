"""The front door (the Makefile over scripts/) driven as users drive it, in a
copy of the project: odd build folders, settings that stick to their build
folder, settings that are used exactly as given or refused, an icon whose
content is what counts, one writer at a time per build folder, and a make
clean that removes exactly the build folder and dist/."""
import fcntl
import os
import queue
import shutil
import subprocess
import threading
import unittest

import buildtree
from harness import front_door, side_by_side
from test_app_icon import icon, image, rt_icon_images

COPY = buildtree.SCRATCH_DIR / "front-door"
PROJECT = COPY / "project"
# The longest case's own copy of the project: see setUpModule.
TESTS_COPY = buildtree.SCRATCH_DIR / "front-door-tests"
ODD_BUILD_DIR = TESTS_COPY / "abs dir {with} [odd] @ + ~,"
OWN_ICON = buildtree.SOURCE_DIR / "resources" / "expired.ico"
PASSWORD = "pa$$word-9d1e"
summary = front_door.summary


def copy_project():
    front_door.copy_project(COPY)


def make(*args, **settings):
    """Runs make in the copy; settings go into the environment (a value of None removes it)."""
    return front_door.make(PROJECT, *args, **settings)


def setUpModule():
    # The longest case, a whole make buildtests in a build folder of odd characters, starts
    # now in a copy of the project of its own and goes on beside the other tests; its test
    # (TestsInAnOddFolder) checks it.
    global tests_build
    tests_build = front_door.Beside(front_door.copy_project(TESTS_COPY), "buildtests", BUILD_DIR=str(ODD_BUILD_DIR))


def tearDownModule():
    tests_build.stop()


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
        (PROJECT / ".dist-staging" / "work").mkdir(parents=True, exist_ok=True)

    def test_clean_removes_exactly_the_build_folder_and_dist(self):
        odd = COPY / "odd {dir} [with] @ + ~,"
        cases = [
            # (BUILD_DIR as given, the folder it names, neighbours that must survive)
            ("my build", PROJECT / "my build", [PROJECT / "my" / "important.txt", PROJECT / "build" / "keep",
                                                PROJECT / ".dist-staging-notes.txt",
                                                PROJECT / ".dist-staging.bak" / "keep"]),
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
                self.assertFalse((PROJECT / ".dist-staging").exists())
                for path in neighbours:
                    self.assertEqual(path.read_text(), "keep", f"{path} was touched")

    def test_clean_refuses_a_dist_that_is_not_a_folder(self):
        theirs = COPY / "theirs"
        theirs.mkdir(exist_ok=True)
        (theirs / "keep").write_text("keep")
        dist = PROJECT / "dist"
        cases = [
            # (what dist is, how it is made)
            ("a file", lambda: dist.write_text("notes")),
            ("a link to a folder", lambda: dist.symlink_to(theirs)),
        ]
        for kind, place in cases:
            with self.subTest(kind):
                folder = PROJECT / "build-kept"
                self.ours(folder)
                shutil.rmtree(dist)
                place()
                try:
                    result = make("clean", BUILD_DIR=str(folder))
                    self.assertEqual(result.returncode, 2, result.output)
                    self.assertIn(f"make clean: {dist} is a file or a link, not make dist's release folder",
                                  result.output)
                    self.assertTrue((folder / ".expired-notice-build").exists(), "make clean went on")
                    self.assertEqual(os.readlink(dist) if dist.is_symlink() else dist.read_text(),
                                     str(theirs) if kind != "a file" else "notes")
                    self.assertEqual((theirs / "keep").read_text(), "keep")
                finally:
                    dist.unlink(missing_ok=True)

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
        loop = COPY / "loop"
        if not loop.is_symlink():
            loop.symlink_to(COPY / "loop-too")
            (COPY / "loop-too").symlink_to(loop)
        deep = "/".join(["d" * 200] * 6)
        shutil.rmtree(PROJECT / "dist", ignore_errors=True)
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
            ("dist", "is make dist's release folder dist/, inside it or beside it"),
            ("dist/sub", "is make dist's release folder dist/, inside it or beside it"),
            (".dist-staging", "is make dist's release folder dist/, inside it or beside it"),
            (str(loop), "cannot be reached: Too many levels of symbolic links"),
            (str(loop / "sub"), "cannot be reached: Too many levels of symbolic links"),
            (str(plain_file / "sub"), "cannot be reached: Not a directory"),
            (deep, f"leads to a path of {len(str(PROJECT)) + 1 + len(deep)} characters; the build needs one of at "
                   "most 1024"),
        ]
        runs = [(target, given, reason) for target in ("clean", "program") for given, reason in cases]
        results = side_by_side.run_each(lambda run: make(run[0], BUILD_DIR=run[1], HOME=str(home)), runs)
        # Each case checks what is left once they all have run.
        for (target, given, reason), result in zip(runs, results):
            with self.subTest(target=target, build_dir=given):
                self.assertEqual(result.returncode, 2, result.output)
                self.assertIn(f"BUILD_DIR '{given}' ", result.output)
                self.assertIn(reason, result.output)
                self.assertIn("nothing was done", result.output)
                self.assertEqual((mine / "mine.txt").read_text(), "keep")
                self.assertEqual((home / "mine.txt").read_text(), "keep")
                self.assertEqual(plain_file.read_text(), "keep")
                self.assertEqual((PROJECT / "out-keep" / "keep").read_text(), "keep")
                self.assertTrue((PROJECT / "app" / "main.cpp").is_file())
                self.assertFalse((PROJECT / "dist").exists() or (PROJECT / ("d" * 200)).exists())

    @unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0, "needs root, to mount a folder")
    def test_clean_says_what_it_cannot_remove(self):
        folder = PROJECT / "build-mounted"
        # A throwaway file system on the build folder, in a mount namespace of its own: nothing outlives the test.
        script = ('mount -t tmpfs expired-test "$BUILD_DIR" && touch "$BUILD_DIR/.expired-notice-build" '
                  '"$BUILD_DIR/.hidden" && mkdir "$BUILD_DIR/i686" && mount -o "remount,$1" "$BUILD_DIR" && '
                  '{ make --no-print-directory -C "$2" clean; echo "status $?"; ls -A "$BUILD_DIR"; }')
        cases = [
            # (mount option, make clean's status, what it says, what is left in the folder)
            ("rw", 0, f"Emptied {folder} (a mount point, which cannot be removed)", ""),
            ("ro", 2, f"make clean: cannot write to {folder}: Read-only file system",
             ".expired-notice-build\n.hidden\ni686\n"),
        ]
        for option, status, says, left in cases:
            with self.subTest(option):
                folder.mkdir(exist_ok=True)
                result = subprocess.run(["unshare", "--mount", "sh", "-c", script, "sh", option, str(PROJECT)],
                                        env=front_door.environment(BUILD_DIR=str(folder)), capture_output=True,
                                        text=True, check=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                output = result.stdout + result.stderr
                self.assertIn(says, output)
                self.assertNotIn("rm: ", output)
                self.assertIn(f"status {status}\n{left}", result.stdout)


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

        released = make("dist", BUILD_DIR=build, ALLOW_EXAMPLE_HOST="yes")
        self.assertEqual(released.returncode, 0, released.output)
        self.assertIn("Host:    downloads.example.org", released.stdout)
        shipped = (PROJECT / "dist" / "expired_notice.exe").read_bytes()
        self.assertIn(b"http://downloads.example.org/download?internal_zolt\0", shipped)

        placeholder = make("dist", BUILD_DIR="build-placeholder")
        self.assertNotEqual(placeholder.returncode, 0)
        self.assertIn(f"{buildtree.PLACEHOLDER_HOST} is a reserved name", placeholder.output)
        self.assertIn("ALLOW_EXAMPLE_HOST=yes make dist", placeholder.output)
        self.assertEqual((PROJECT / "dist" / "expired_notice.exe").read_bytes(), shipped)

    def test_dist_name_sticks_to_its_build_folder_until_given_again(self):
        build = "build-dist-name"
        dist = PROJECT / "dist"
        cases = [
            # (target, DIST_NAME given, the file make dist releases, or None and what the refusal says)
            ("dist", "Editor.exe", "Editor.exe", None),
            ("dist", None, "Editor.exe", None),
            ("program", "CON.exe", None, "CON is a device's name on Windows"),
            ("dist", "", None, "it is empty"),
            ("dist", "Editor", None, "it does not end in .exe"),
            ("dist", None, "Editor.exe", None),
            ("dist", "expired_notice.exe", "expired_notice.exe", None),
        ]
        for target, given, released, refusal in cases:
            with self.subTest(target=target, given=given):
                before = sorted(path.name for path in dist.iterdir()) if dist.exists() else None
                result = make(target, BUILD_DIR=build, DIST_NAME=given, ALLOW_EXAMPLE_HOST="yes")
                if released:
                    self.assertEqual(result.returncode, 0, result.output)
                    self.assertEqual(sorted(path.name for path in dist.iterdir()), sorted(["SHA256SUMS", "BUILDINFO", released]))
                    self.assertEqual(summary(result, "Program"), f"{dist / released} (unsigned; set SIGN_CERT to sign)")
                else:
                    self.assertEqual(result.returncode, 2, result.output)
                    self.assertIn(f"DIST_NAME '{given}' cannot be the released file's name: {refusal}", result.output)
                    self.assertIn("nothing was done", result.output)
                    self.assertNotIn("Built target", result.output)
                    self.assertEqual(sorted(path.name for path in dist.iterdir()) if dist.exists() else None, before)

    def test_make_says_when_make_dist_would_refuse_the_host(self):
        cases = [
            # (DOWNLOAD_HOST given, the host built, whether make says that make dist refuses it)
            (None, "example.com", True),
            ("downloads.EXAMPLE.org", "downloads.EXAMPLE.org", True),
            ("shop.test", "shop.test", True),
            ("example.com.au", "example.com.au", False),
            ("downloads.maker-site.com", "downloads.maker-site.com", False),
        ]
        results = side_by_side.run_each(
            lambda case: make("program", BUILD_DIR=f"build-note-{case[1]}", DOWNLOAD_HOST=case[0]), cases)
        for (given, host, refused), result in zip(cases, results):
            with self.subTest(given):
                self.assertEqual(result.returncode, 0, result.output)
                self.assertEqual(summary(result, "Host"), host)
                note = summary(result, "Note")
                if refused:
                    self.assertIsNotNone(note, result.output)
                    self.assertIn(f"{host} is a reserved name", note)
                    self.assertIn("make dist will refuse to release this program", note)
                else:
                    self.assertIsNone(note, result.output)

    def test_a_value_is_used_exactly_as_given_or_refused(self):
        not_found = self.icon_at("x-NOTFOUND")
        listy = self.icon_at('a;b "c" $d.ico')
        backslash = self.icon_at("back\\slash.ico")
        fifo = self.icons / "fifo.ico"
        if not fifo.exists():
            os.mkfifo(fifo)
        cases = [
            # (setting, value, None if it must be used, else what the refusal says)
            ("DOWNLOAD_HOST", "a.com ", "DOWNLOAD_HOST 'a.com ' is not a DNS host name"),
            ("DOWNLOAD_HOST", "a.com\t", "contains the byte 0x09"),
            ("DOWNLOAD_HOST", "a.com\r", "contains the byte 0x0d"),
            ("DOWNLOAD_HOST", "a.com\n", "contains the byte 0x0a"),
            ("DOWNLOAD_HOST", " a.com", "contains the character ' '"),
            ("ICON", str(not_found), None),
            ("ICON", str(self.icons / "gone-NOTFOUND"), "there is no such file"),
            ("ICON", str(listy), None),
            ("ICON", str(backslash), None),
            ("ICON", str(self.icons / "gone\\slash.ico"), "there is no such file"),
            ("ICON", str(self.icons), "it is a folder, not a file"),
            ("ICON", str(fifo), "it is a fifo, not a regular file"),
            ("ICON", "/dev/zero", "it is a character special file, not a regular file"),
            ("ICON", "/dev/stdin", "it is a character special file, not a regular file"),
        ]
        for setting, value, refusal in cases:
            with self.subTest(setting=setting, value=value):
                result = make("program", BUILD_DIR="build-exact", **{setting: value})
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.output)
                    self.assertEqual(summary(result, "Icon"), value)
                    again = make("program", BUILD_DIR="build-exact")
                    self.assertNotIn("Configuring", again.output, "an unchanged setting configured the build again")
                else:
                    self.assertNotEqual(result.returncode, 0)
                    named = f"APP_ICON '{value}' cannot be the program's icon: " if setting == "ICON" else ""
                    # CMake wraps long messages: compare with white space folded.
                    self.assertIn(" ".join((named + refusal).split()), " ".join(result.output.split()))

    def test_the_icon_is_its_content_at_build_time(self):
        old, new = (icon([(32, image(32, fill=fill)), (16, image(16, fill=fill))]) for fill in (0x3C, 0x5A))
        old_time = (1_000_000_000, 1_000_000_000)  # older than the build: as cp -p, unzip and rsync leave it
        folder = COPY / "content"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        (folder / "old.ico").write_bytes(old)
        (folder / "new.ico").write_bytes(new)
        os.utime(folder / "new.ico", old_time)

        def overwrite(path):
            shutil.copyfile(folder / "new.ico", path)
            os.utime(path, old_time)

        def repoint(path):
            path.unlink()
            path.symlink_to(folder / "new.ico")

        cases = [
            # (the path given as ICON, what it holds first, how it changes to hold the new icon)
            ("mine.ico", lambda path: shutil.copyfile(folder / "old.ico", path), overwrite),
            ("link.ico", lambda path: path.symlink_to(folder / "old.ico"), repoint),
        ]
        def build(case):
            """The make with the icon and the make after its change, each with the icon images it built."""
            name, first, change = case
            path = folder / name
            first(path)
            build = f"build-content-{name}"
            program = PROJECT / build / "i686" / "app" / "expired_notice.exe"
            before = make("program", BUILD_DIR=build, ICON=str(path))
            before.images = rt_icon_images(program) if before.returncode == 0 else None
            change(path)
            after = make("program", BUILD_DIR=build)
            after.images = rt_icon_images(program) if after.returncode == 0 else None
            return path, before, after
        for (name, *_), (path, before, after) in zip(cases, side_by_side.run_each(build, cases)):
            with self.subTest(name):
                self.assertEqual(before.returncode, 0, before.output)
                self.assertEqual(summary(before, "Icon"), str(path))
                self.assertEqual(before.images, sorted([image(32, fill=0x3C), image(16, fill=0x3C)]))
                self.assertEqual(after.returncode, 0, after.output)
                self.assertEqual(summary(after, "Icon"), str(path))
                self.assertEqual(after.images, sorted([image(32, fill=0x5A), image(16, fill=0x5A)]),
                                 "the program kept the icon's old content")

    def test_make_refuses_what_its_command_line_would_mangle(self):
        cases = [
            (["DOWNLOAD_HOST=a$b.com"], "DOWNLOAD_HOST contains '$', which make would expand"),
            (["DIST_NAME=a$b.exe"], "DIST_NAME contains '$', which make would expand"),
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


class BuildFolderOfAnotherProject(unittest.TestCase):
    """A build folder belongs to the project folder that made it: a copy of the project that
    took its build folder along (cp -a), or a BUILD_DIR of another checkout, is refused, since
    its build would take the other folder's sources."""

    @classmethod
    def setUpClass(cls):
        copy_project()
        built = make("program")
        assert built.returncode == 0, built.output
        cls.copy = COPY / "copy"
        shutil.copytree(PROJECT, cls.copy, symlinks=True)
        texts = cls.copy / "app" / "notice_texts.h"
        texts.write_text(texts.read_text().replace('NoticeCaption[] = "Expired"', 'NoticeCaption[] = "Lapsed"'))
        cls.program = cls.copy / "build" / "i686" / "app" / "expired_notice.exe"

    def test_a_build_folder_of_another_project_folder_is_refused(self):
        marker = self.copy / "build" / ".expired-notice-build"
        marked = marker.read_bytes()
        cases = [
            # (target, BUILD_DIR, the build folder's marker: as the build wrote it, or empty as
            # folders made before markers named their project were)
            ("program", None, marked),
            ("dist", None, marked),
            ("dist", str(PROJECT / "build"), marked),
            ("program", None, b""),
        ]
        before = self.program.read_bytes()
        for target, build_dir, marker_bytes in cases:
            with self.subTest(target=target, build_dir=build_dir, marker=marker_bytes):
                marker.write_bytes(marker_bytes)
                result = front_door.make(self.copy, target, BUILD_DIR=build_dir, ALLOW_EXAMPLE_HOST="yes")
                self.assertEqual(result.returncode, 2, result.output)
                self.assertIn(f"BUILD_DIR '{build_dir or 'build'}' belongs to the project folder {PROJECT}, not to "
                              f"this one ({self.copy})", result.output)
                self.assertIn("nothing was done", result.output)
                self.assertEqual(self.program.read_bytes(), before)
                self.assertFalse((self.copy / "dist").exists() or (PROJECT / "dist").exists())
        marker.write_bytes(marked)

    def test_make_clean_deletes_it_and_the_next_build_is_of_this_copy(self):
        cleaned = front_door.make(self.copy, "clean")
        self.assertEqual(cleaned.returncode, 0, cleaned.output)
        self.assertFalse((self.copy / "build").exists())
        built = front_door.make(self.copy, "program")
        self.assertEqual(built.returncode, 0, built.output)
        self.assertIn(b"Lapsed\0", self.program.read_bytes())
        self.assertIn(b"Expired\0", (PROJECT / "build" / "i686" / "app" / "expired_notice.exe").read_bytes())


class MakefileFromAnotherFolder(unittest.TestCase):
    """make -f path/to/Makefile from any folder works as make in the project folder does, in a
    project folder whose path has a space."""

    def test_make_f_from_another_folder(self):
        cases = [
            # (the folder make runs in, None for the one that holds the project; the Makefile as given to
            # make -f, None for its absolute path)
            (None, "project/Makefile"),
            ("/", None),
        ]

        def run(case):
            """The case in a copy of its own: returns where make ran, the Makefile as given, each step with
            its result and whether the program was there after it, and what the copy's folder holds."""
            number, (cwd, makefile) = case
            folder = buildtree.SCRATCH_DIR / f"front door elsewhere {number}"
            project = front_door.copy_project(folder)
            cwd, makefile = cwd or folder, makefile or str(project / "Makefile")
            program = project / "build-f" / "i686" / "app" / "expired_notice.exe"
            steps = []
            for target in ("program", "clean"):
                result = subprocess.run(["make", "-f", makefile, target, "BUILD_DIR=build-f"], cwd=cwd,
                                        env=front_door.environment(), stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=front_door.HANG, check=False)
                steps.append((target, result, program.exists()))
            return cwd, makefile, steps, sorted(path.name for path in folder.iterdir())
        for cwd, makefile, steps, entries in side_by_side.run_each(run, enumerate(cases)):
            with self.subTest(cwd=cwd, makefile=makefile):
                for target, result, built in steps:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertEqual(built, target == "program")
                self.assertEqual(entries, ["project"])


class OneWriterAtATime(unittest.TestCase):
    """A make that finds another one writing to its build folder, or to dist/, says so and waits
    for it to finish, then does its work."""

    @classmethod
    def setUpClass(cls):
        copy_project()

    def test_a_taken_lock_is_waited_for(self):
        build = PROJECT / "build-locked"
        program = build / "i686" / "app" / "expired_notice.exe"
        dist = PROJECT / "dist"

        def host(name):
            return lambda: f"http://{name}/download".encode() in program.read_bytes()
        cases = [
            # (target, settings, the lock that is taken, true while make waits, true once it is done)
            ("program", {"DOWNLOAD_HOST": "waited.example.org"}, "build folder",
             host("first.example.org"), host("waited.example.org")),
            ("clean", {}, "build folder", build.exists, lambda: not build.exists()),
            ("dist", {"ALLOW_EXAMPLE_HOST": "yes"}, "build folder", lambda: not dist.exists(), dist.exists),
            ("dist", {"ALLOW_EXAMPLE_HOST": "yes"}, "release", lambda: not dist.exists(), dist.exists),
            ("clean", {}, "release", dist.exists, lambda: not dist.exists()),
        ]
        for target, settings, lock, waiting, done in cases:
            with self.subTest(target=target, lock=lock):
                if not program.exists():
                    first = make("program", BUILD_DIR=str(build), DOWNLOAD_HOST="first.example.org")
                    self.assertEqual(first.returncode, 0, first.output)
                if target == "clean" and lock == "release":
                    released = make("dist", BUILD_DIR=str(build), ALLOW_EXAMPLE_HOST="yes")
                    self.assertEqual(released.returncode, 0, released.output)
                elif target == "dist":
                    shutil.rmtree(dist, ignore_errors=True)
                holder = os.open(build / ".writer.lock" if lock == "build folder" else PROJECT,
                                 os.O_RDONLY | os.O_CREAT if lock == "build folder" else os.O_RDONLY)
                run = None
                try:
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    run = front_door.start(PROJECT, target, BUILD_DIR=str(build), **settings)
                    lines = queue.Queue()
                    threading.Thread(target=self.read_lines, args=(run.stderr, lines), daemon=True).start()
                    self.wait_for_line(lines, "another make is writing to")
                    self.assertTrue(waiting(), "make did its work while the lock was taken")
                    self.assertIsNone(run.poll(), "make did not wait for the lock")
                finally:
                    os.close(holder)
                    if run:
                        run.wait(timeout=front_door.HANG)
                output = run.stdout.read() + "".join(iter(lines.get, None))
                self.assertEqual(run.returncode, 0, output)
                self.assertTrue(done(), "make did not do its work once the lock was free")

    @staticmethod
    def read_lines(stream, lines):
        for line in stream:
            lines.put(line)
        lines.put(None)

    def wait_for_line(self, lines, text):
        """Waits for a line of make's error output that holds `text`."""
        while True:
            try:
                line = lines.get(timeout=front_door.HANG)
            except queue.Empty:
                self.fail(f"make said nothing for {front_door.HANG} s")
            if line is None:
                self.fail(f"make ended without saying '{text}'")
            if text in line:
                return


class TestsInAnOddFolder(unittest.TestCase):
    """make buildtests, the longest case here, started by setUpModule. unittest runs the classes
    in the order of their names, so this one comes last and the build goes on beside all the others."""

    def test_an_absolute_build_folder_with_odd_characters_works_for_the_tests_too(self):
        result = tests_build.result.result()
        self.assertEqual(result.returncode, 0, result.output)
        check = subprocess.run(["ctest", "--test-dir", str(ODD_BUILD_DIR / "tests"), "-R", "artifact.program32",
                                "--output-on-failure"], capture_output=True, text=True, check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("100% tests passed, 0 tests failed out of 1", check.stdout)


if __name__ == "__main__":
    unittest.main()
