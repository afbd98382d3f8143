"""The testbeds' image cache: it deletes only what the testbed tools made, is
never emptied under a run, never lies where someone else deletes folders
whole, stops everything a build started when the build is killed, finds a
half-made or damaged part before it is used and names it, and checks disk
space; a setting it cannot use is refused in one line. The image here is made
by a stand-in for mmdebstrap (a tiny file system in seconds), so that these
tests need neither the real image nor its minutes of building."""
import ast
import fcntl
import grp
import os
import pathlib
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from harness import PROJECT_DIR, side_by_side
from harness.processes import naming, signal_those
from harness.testbeds import cache, image, manifest, stand_in_mmdebstrap

WAIT = 60

SLEEPER = "import sys, time; print('held', flush=True); time.sleep(600)"
# A layer made, checked and held by a process of its own, on an image's file
# system from the stand-in (the key is its first argument; with a second one,
# the process keeps it until it is stopped).
LAYER = """
import sys, time
from harness import progress
from harness.testbeds import image
image.ROOTFS_SPACE = 1

def make(folder):
    (folder / "a").write_text("alpha")
    (folder / "sub").mkdir()
    (folder / "sub" / "b").write_text("bravo-bravo")
    (folder / "link").symlink_to("a")
    print("made", flush=True)

try:
    cache = image.Image()
    cache.ensure_rootfs(progress.Clock("test"))
    image.Layer(cache, "vm", sys.argv[1]).ensure(progress.Clock("test"), make, 1)
except image.ImageError as error:
    sys.exit(str(error))
print("ready", flush=True)
if len(sys.argv) > 2:
    time.sleep(600)
"""


# The VM layer made on an image's file system from the stand-in, its first
# boot left out: the kernel and initrd copied out of the file system, and the
# VM's disk made from it.
VM_LAYER = """
import sys
from harness import progress
from harness.testbeds import image, vm_layer
image.ROOTFS_SPACE = vm_layer.LAYER_SPACE = vm_layer.BOOT_SPACE = 1
vm_layer.DISK_SIZE = "16M"
try:
    made = image.Image()
    vm_layer.ensure_layer(made, progress.Clock("test"), lambda folder: "wine-8.0 (no first boot)")
except image.ImageError as error:
    sys.exit(str(error))
print(vm_layer.layer(made).folder)
"""
# The ids that a throwaway user's subordinate range takes.
RANGE = 65536


def tool_code(*args, space=image.ROOTFS_SPACE, tool="testbed"):
    """Python code that runs the testbed tool (or tools.`tool`) with the file system's free-space need set to `space`."""
    return (f"import sys; from harness.testbeds import image; image.ROOTFS_SPACE = {space}; "
            f"from tools import {tool}; sys.argv = [{tool!r}, *{list(args)!r}]; {tool}.main()")


def stop_naming(folder):
    """Kills the processes whose command line names the test's own folder, and says which there were."""
    found = naming(folder)
    signal_those(found, lambda: set(naming(folder)), signal.SIGKILL)
    return found


def until(condition, what, limit=WAIT):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {limit} s")
        time.sleep(0.1)


def held(path):
    """Whether another process holds a lock on `path` (False if there is no such file)."""
    try:
        descriptor = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)


def rewrite_keeping_times(path, text):
    """Writes the file anew and sets its times back, as a copy with its times kept would."""
    before = os.stat(path)
    path.write_text(text)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def tree(folder):
    """Every path under the folder, with the size of each file."""
    return sorted((str(p.relative_to(folder)), p.stat().st_size if p.is_file() else None)
                  for p in pathlib.Path(folder).rglob("*"))


class Case(unittest.TestCase):
    # The command prefix that runs a command as the user of the test's image (none: this process's user).
    wrap = ()

    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-cache-test-"))
        # As a home made by useradd -m: other users, the image's owner among them without root, may pass.
        os.chmod(self.tmp, 0o755)
        self.cache = self.tmp / "cache"
        self.env = {**os.environ, "PYTHONPATH": str(PROJECT_DIR), cache.SETTING: str(self.cache),
                    **stand_in_mmdebstrap.place(self.tmp)}
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
            for stream in (child.stdout, child.stderr):
                if stream:
                    stream.close()
        left = stop_naming(self.tmp)
        self.remove(self.cache)
        subprocess.run(["chmod", "-R", "u+w", str(self.tmp)], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)
        self.assertEqual(left, [], "processes of the test were left running")

    def run_python(self, code, *args, wrap=(), timeout=300, **env):
        return subprocess.run([*wrap, sys.executable, "-c", code, *args], cwd=PROJECT_DIR, text=True,
                              capture_output=True, env={**self.env, **env}, timeout=timeout, check=False)

    def start_python(self, code, *args, **env):
        """A process of the test that runs `code`, its output in a file (read with .said())."""
        log = self.tmp / f"output-{len(self.children)}.txt"
        with open(log, "w") as output:
            child = subprocess.Popen([sys.executable, "-c", code, *args], cwd=PROJECT_DIR, text=True,
                                     stdout=output, stderr=subprocess.STDOUT, env={**self.env, **env})
        child.said = log.read_text
        self.children.append(child)
        return child

    def as_owner(self, command):
        """Runs the command as the image's owner, through mmdebstrap's helper (the stand-in)."""
        return subprocess.run([*self.wrap, "mmdebstrap", "--unshare-helper", *command], capture_output=True,
                              text=True, env=self.env, timeout=WAIT, check=False)

    def remove(self, folder):
        """Deletes a folder of the cache: without root, what the image's owner made only it may remove."""
        self.as_owner(["rm", "-rf", "--one-file-system", "--", str(folder)])
        shutil.rmtree(folder, ignore_errors=True)

    def tool(self, *args, wrap=(), tool="testbed", **env):
        return self.run_python(tool_code(*args, tool=tool), wrap=wrap, **env)

    def assert_refused(self, result, message):
        """Failed, saying so in one line that holds `message`, without a traceback."""
        self.assertNotEqual(result.returncode, 0, result.stdout)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(message, lines[0])

    def made_image(self):
        """A cache with a (stand-in) image's file system in it; returns the image's folder."""
        result = self.run_python(tool_code("image", space=1))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return pathlib.Path(result.stdout.splitlines()[-1])


def subordinate_start(name, uid):
    """The first id of the user's subordinate range in /etc/subuid."""
    for line in pathlib.Path("/etc/subuid").read_text().split():
        owner, start, _ = line.split(":")
        if owner in (name, str(uid)):
            return int(start)
    return None


def ordinary_user(folder):
    """(a command prefix that runs a command as an ordinary user with a
    subordinate ID range, its environment entries, its range's first id), or
    why there is none here: the user this runs as, if it is not root; as
    root, a throwaway user in a mount namespace whose /etc/passwd, group,
    subuid and subgid have it too (nothing of this machine's is changed).
    `folder` (the test's own) becomes the user's."""
    if os.geteuid() != 0:
        wrap, name, uid = [], pwd.getpwuid(os.getuid()).pw_name, os.getuid()
        start = subordinate_start(name, uid)
    else:
        taken = {entry.pw_uid for entry in pwd.getpwall()} | {entry.gr_gid for entry in grp.getgrall()}
        uid = next(number for number in range(61000, 65000) if number not in taken)
        name = f"expired-test-{uid}"
        ends = [100000]
        etc = folder / "etc"
        etc.mkdir()
        for file in ("passwd", "group", "subuid", "subgid"):
            try:
                text = pathlib.Path("/etc", file).read_text()
            except OSError as error:
                return [], {}, None, f"/etc/{file} cannot be read ({error.strerror})"
            if file.startswith("sub"):
                ranges = [line.split(":") for line in text.split() if line.count(":") == 2]
                ends += [int(start) + int(count) for _, start, count in ranges]
            (etc / file).write_text(text + ("\n" if text and not text.endswith("\n") else ""))
        start = max(ends)
        for file, line in (("passwd", f"{name}:x:{uid}:{uid}::{folder}:/bin/sh"), ("group", f"{name}:x:{uid}:"),
                           ("subuid", f"{name}:{start}:{RANGE}"), ("subgid", f"{name}:{start}:{RANGE}")):
            with open(etc / file, "a") as stream:
                stream.write(line + "\n")
        wrap = ["unshare", "--mount", "sh", "-c",
                'etc=$0 uid=$1; shift; for file in passwd group subuid subgid; do '
                'mount --bind "$etc/$file" "/etc/$file" || exit; done; '
                'exec setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"', str(etc), str(uid)]
        os.chown(folder, uid, uid)
    problem = "it has no range in /etc/subuid" if start is None else stand_in_mmdebstrap.unshare_problem(wrap)
    if not problem and subprocess.run([*wrap, sys.executable, "-c", "import harness.testbeds.image"], cwd=PROJECT_DIR,
                                      env={**os.environ, "PYTHONPATH": str(PROJECT_DIR)}, capture_output=True,
                                      timeout=WAIT, check=False).returncode:
        problem = f"the project folder {PROJECT_DIR} cannot be read by another user"
    return wrap, {"USER": name, "LOGNAME": name, "HOME": str(folder)}, start, problem


class Settings(Case):
    """A cache setting that cannot be used: refused in one line by every command, with nothing touched."""

    def test_a_refused_cache_is_named_in_one_line_and_nothing_is_touched(self):
        (self.tmp / "file").write_text("a file")
        (self.tmp / "loop").symlink_to(self.tmp / "loop")
        (self.tmp / "built" / "deep").mkdir(parents=True)
        (self.tmp / "built" / ".expired-notice-build").touch()
        (self.tmp / "home").mkdir()
        (self.tmp / "theirs").mkdir()
        (self.tmp / "theirs" / "image-cat.jpg").write_text("a cat")
        (self.tmp / "theirs" / "building-plans.txt").write_text("plans")
        locked = self.tmp / "locked" / "cache"
        (locked / "image-0123456789abcdef").mkdir(parents=True)
        (locked / cache.MARKER).touch()
        locked.chmod(0o555)
        (self.tmp / "read-only").mkdir()
        as_other_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        # A cache made earlier, on a file system that is now read-only.
        read_only = ["unshare", "--mount", "--map-root-user", "sh", "-c",
                     'mount -t tmpfs none "$0" && mkdir -p "$0/cache/image-0123456789abcdef" && '
                     ': > "$0/cache/.expired-notice-cache" && mount -o remount,ro "$0" && exec "$@"',
                     str(self.tmp / "read-only")]
        cases = [
            # (TESTBED_CACHE, how the tool runs, what the line says)
            (self.tmp / "file", (), "is a file, not a folder"),
            (self.tmp / "file" / "cache", (), "cannot be reached (Not a directory)"),
            (self.tmp / "loop" / "cache", (), "cannot be reached (Too many levels of symbolic links)"),
            ("dist/testbed", (), "is inside make dist's dist/ or .dist-staging"),
            (".dist-staging/testbed", (), "is inside make dist's dist/ or .dist-staging"),
            (self.tmp / "built" / "deep" / "cache", (), f"is inside the build folder {self.tmp / 'built'}"),
            (".", (), "is the project folder or contains it"),
            ("/", (), "is the project folder or contains it"),
            (self.tmp, (), "is your home folder or contains it"),
            # No setting, and a home folder that does not exist (HOME below): its default place is not made.
            ("", (), f"is in the home folder {self.tmp / 'no-home'}, which does not exist"),
            (self.tmp / "theirs", (), "was not made by the testbed tools (it has no .expired-notice-cache) "
                                      "and holds 'building-plans.txt' and 1 more"),
            (locked, as_other_user, "is not writable by this user"),
            (self.tmp / "read-only" / "cache", read_only, "is on a read-only file system"),
            # apt, which the image's build runs, takes neither in a path.
            (self.tmp / "new\nline" / "cache", (), "holds a line break, which apt cannot take in a path"),
            (self.tmp / 'say "cheese"' / "cache", (), "holds a double quote (\"), which apt cannot take in a path"),
        ]
        work = pathlib.Path(tempfile.mkdtemp(prefix="expired-cache-work-"))
        self.addCleanup(shutil.rmtree, work, True)
        for folder in (PROJECT_DIR / top / below for top in ("dist", ".dist-staging") for below in ("", "testbed")):
            if not folder.exists():  # what a fault would make there goes with the test
                self.addCleanup(shutil.rmtree, folder, True)
        before = tree(self.tmp)
        commands = [("testbed", ["image"]), ("testbed", ["clean"]), ("settings", ["test32"]),
                    ("testbed", ["select", "--work-dir", str(work)]), ("testbed", ["use", "true"])]
        for setting, wrap, message in cases:
            if wrap is read_only and subprocess.run([*read_only, "true"], capture_output=True).returncode:
                continue  # this user cannot make a mount namespace of its own here
            # A setting's commands side by side (each is a Python start), then the tree checked.
            results = side_by_side.run_each(
                lambda each: self.tool(*each[1], wrap=wrap, tool=each[0], TESTBED_CACHE=str(setting),
                                       HOME=str(self.tmp / ("home" if setting else "no-home")), XDG_CACHE_HOME=""),
                commands, len(commands))
            for (_, command), result in zip(commands, results):
                with self.subTest(setting=str(setting), command=command[0]):
                    self.assert_refused(result, message)
            with self.subTest(setting=str(setting)):
                self.assertEqual(tree(self.tmp), before)


class Cleaning(Case):
    def fill(self, entries, marked):
        self.cache.mkdir()
        if marked:
            (self.cache / cache.MARKER).write_text("")
        for name in entries:
            path = self.cache / name
            if name.endswith("/"):
                (path / "rootfs" / "etc").mkdir(parents=True)
                (path / "rootfs" / "etc" / "hostname").write_text("testbed")
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(name)

    def test_clean_removes_only_what_the_tools_made(self):
        mine = "image-0123456789abcdef/"
        # Testbeds that failed runs kept (keep.py), each with its record, and what a user put beside them.
        kept = [f"kept/20261216-201500-program-{testbed}/{name}" for testbed in ("emulated", "container")
                for name in (cache.KEPT_RECORD, "state/root.qcow2")]
        theirs = ["kept/notes.txt", "kept/theirs/photo.jpg", "kept/theirs/state/kept.json"]
        cases = [
            # (entries, whether the folder is marked, what is left of it (None: the folder is gone), what is said)
            ([mine, ".lock", ".in-use.lock"], True, None, "removed"),
            ([mine, ".lock", "notes.txt", "image-cat.jpg", "image-0123/"], True,
             ["image-0123", "image-0123/rootfs", "image-0123/rootfs/etc", "image-0123/rootfs/etc/hostname",
              "image-cat.jpg", "notes.txt"], "kept"),
            # A cache that an earlier version made, without the mark: only its own entries in it.
            ([mine, ".lock"], False, None, "removed"),
            ([mine, *kept], True, None, "removed"),
            ([mine, *kept, *theirs], True,
             ["kept", "kept/notes.txt", "kept/theirs", "kept/theirs/photo.jpg", "kept/theirs/state",
              "kept/theirs/state/kept.json"], "it also holds what the testbed tools did not make "
                                              "(kept/notes.txt, kept/theirs)"),
            ([], False, [], "nothing to remove"),
        ]
        for entries, marked, left, said in cases:
            with self.subTest(entries=entries, marked=marked):
                self.fill(entries, marked)
                result = self.tool("clean")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(said, result.stdout)
                if left is None:
                    self.assertFalse(self.cache.exists())
                else:
                    self.assertEqual([path for path, _ in tree(self.cache)], left)
                shutil.rmtree(self.cache, ignore_errors=True)
        self.assertIn("nothing to remove", self.tool("clean").stdout)

    def test_clean_refuses_at_once_while_the_image_is_in_use(self):
        cases = [
            # (what uses the cache, the process started, the lock it holds, what the refusal says)
            ("a run", ["-c", tool_code("use", sys.executable, "-c", SLEEPER, str(self.tmp))],
             cache.USE_LOCK, "in use by a run"),
            ("what a run started, after the run's own process ended",
             ["-c", tool_code("use", "sh", "-c", f"{shlex.quote(sys.executable)} -c {shlex.quote(SLEEPER)} "
                                                 f"{shlex.quote(str(self.tmp))} &")],
             cache.USE_LOCK, "in use by a run"),
            ("a process that uses the image",
             ["-c", f"import pathlib; from harness import progress; from harness.testbeds import cache; "
                    f"cache.use(pathlib.Path({str(self.cache)!r}), progress.Clock('test')); exec({SLEEPER!r})"],
             cache.USE_LOCK, "in use by a run"),
            ("a build of an earlier version, which takes the build lock only",
             ["-c", f"import os; os.execvp('flock', ['flock', {str(self.cache / cache.BUILD_LOCK)!r}, "
                    f"'python3', '-c', {SLEEPER!r}, {str(self.tmp)!r}])"],
             cache.BUILD_LOCK, "in use by an image build"),
        ]
        for name, code, lock, message in cases:
            with self.subTest(name):
                self.fill(["image-0123456789abcdef/"], True)
                user = subprocess.Popen([sys.executable, *code, str(self.tmp)], cwd=PROJECT_DIR, env=self.env,
                                        stdout=subprocess.DEVNULL)
                self.children.append(user)
                try:
                    until(lambda: held(self.cache / lock), "the lock is held")
                    started = time.monotonic()
                    result = self.tool("clean")
                    self.assertLess(time.monotonic() - started, 20, "it should refuse at once")
                    self.assert_refused(result, message)
                    self.assertTrue((self.cache / "image-0123456789abcdef" / "rootfs").is_dir())
                finally:
                    self.assertNotEqual(stop_naming(self.tmp), [])
                until(lambda: not held(self.cache / lock), "the lock is let go")
                result = self.tool("clean")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertFalse(self.cache.exists())

    def test_a_lock_whose_file_is_replaced_as_it_is_taken_is_taken_on_the_new_file(self):
        """testbed-clean may delete the lock file between another process's
        open and its flock: that process must lock the file there now."""
        path = self.tmp / "use.lock"
        path.touch()
        flock = fcntl.flock

        def replaced_first(descriptor, operation):
            if not replaced_first.done:
                replaced_first.done = True
                path.unlink()
                path.touch()
            return flock(descriptor, operation)
        replaced_first.done = False
        with mock.patch.object(fcntl, "flock", replaced_first):
            descriptor = cache.lock(path)
        try:
            self.assertTrue(replaced_first.done)
            self.assertTrue(os.path.samestat(os.fstat(descriptor), os.stat(path)))
            self.assertTrue(held(path))
        finally:
            os.close(descriptor)

    def test_a_run_that_waits_for_clean_then_uses_the_cache_made_again(self):
        """While testbed-clean empties the cache, a run waits; then it makes the
        folder again and holds the new lock file, not the one that was deleted."""
        self.fill([], True)
        emptying = subprocess.Popen(["flock", "--exclusive", "--no-fork", str(self.cache / cache.USE_LOCK),
                                     sys.executable, "-c", SLEEPER], stdout=subprocess.DEVNULL)
        self.children.append(emptying)
        until(lambda: held(self.cache / cache.USE_LOCK), "the stand-in for testbed-clean holds the lock")
        user = self.start_python(tool_code("use", sys.executable, "-c", SLEEPER, str(self.tmp)))
        until(lambda: "make testbed-clean is emptying" in user.said(), "the run says that it waits")
        shutil.rmtree(self.cache)
        emptying.kill()
        emptying.wait()
        until(lambda: "held" in user.said(), "the run goes on")
        self.assertTrue((self.cache / cache.MARKER).is_file())
        self.assertTrue(held(self.cache / cache.USE_LOCK), "the run must hold the lock file that is there now")


class ImageParts(Case):
    def layer_folder(self, key):
        [folder] = self.cache.glob(f"image-*/vm-{key}")
        return folder

    def test_a_check_hashes_again_only_what_changed_since_the_last_one(self):
        folder = self.tmp / "part"
        folder.mkdir()
        for name in "abc":
            (folder / name).write_text(name * 10)
        marks = self.tmp / "manifest", self.tmp / "stamp"

        def later():
            """Waits until the file system's clock is past every ctime so far."""
            last = max(path.stat().st_ctime_ns for path in folder.iterdir())
            probe = self.tmp / "probe"
            until(lambda: probe.write_text("") == 0 and probe.stat().st_ctime_ns > last, "the clock moves on")

        later()
        manifest.seal(folder, *marks)
        with mock.patch.object(manifest, "digest", wraps=manifest.digest) as digest:
            cases = [
                # (what is done to the files, what the check says, the files hashed again)
                (lambda: None, "", []),
                (lambda: (folder / "b").write_text("b" * 10), "", [folder / "b"]),
                (lambda: None, "", []),
                (lambda: os.utime(folder / "c", ns=(0, 0)), "", [folder / "c"]),
                (lambda: rewrite_keeping_times(folder / "a", "A" * 10), f"{folder / 'a'} has changed since it was made",
                 [folder / "a"]),
            ]
            for change, said, hashed in cases:
                with self.subTest(said=said, hashed=hashed):
                    digest.reset_mock()
                    change()
                    later()
                    problem = manifest.check(folder, *marks)
                    self.assertIn(said, problem)
                    self.assertEqual(bool(said), bool(problem), problem)
                    self.assertEqual([call.args[0] for call in digest.call_args_list], hashed)

    def test_the_marks_in_a_part_and_other_checks_stamps_are_not_its_entries(self):
        """A layer keeps its marks inside it, and runs side by side check it at
        once, each with a stamp of its own there until its check ends."""
        folder = self.tmp / "part"
        folder.mkdir()
        (folder / "a").write_text("alpha")
        manifest.seal(folder, folder / "manifest", folder / "verified", ["complete"])
        cases = [
            # (a name put at the top of the part, what the check says)
            ("complete", ""),
            (".verified-123456", ""),
            ("verified-123456", f"{folder / 'verified-123456'} should not be there"),
            (".manifest-123456", f"{folder / '.manifest-123456'} should not be there"),
        ]
        for name, said in cases:
            with self.subTest(name):
                (folder / name).write_text("")
                problem = manifest.check(folder, folder / "manifest", folder / "verified")
                self.assertIn(said, problem)
                self.assertEqual(bool(said), bool(problem), problem)
                (folder / name).unlink()

    def test_a_damaged_or_half_made_layer_is_found_before_use(self):
        def damage_file(path, text):
            return lambda folder: (folder / path).write_text(text)
        cases = [
            # (what happens to the layer after it was made, whether the next run may use it,
            #  what that run says)
            ("nothing", lambda folder: None, True, "ready"),
            ("a file cut short", damage_file("sub/b", "bra"), False, "sub/b has 3 bytes, not the 11 it was made with"),
            ("a file deleted", lambda folder: (folder / "a").unlink(), False, "/a is missing"),
            ("other bytes of the same size, with the old time stamp",
             lambda folder: rewrite_keeping_times(folder / "a", "ALPHA"), False, "/a has changed since it was made"),
            ("a link that points elsewhere", lambda folder: (folder / "link").unlink() or
             (folder / "link").symlink_to("sub/b"), False, "/link no longer points to a"),
            ("its manifest deleted", lambda folder: (folder / "manifest").unlink(), False, "has no manifest"),
            # Half made: made again, not crashed on.
            ("its completion mark deleted", lambda folder: (folder / "complete").unlink(), True, "made"),
        ]
        for number, (name, damage, usable, said) in enumerate(cases):
            with self.subTest(name):
                key = f"k{number}"
                made = self.run_python(LAYER, key)
                self.assertEqual([line for line in made.stdout.splitlines() if line in ("made", "ready")],
                                 ["made", "ready"], made.stdout + made.stderr)
                damage(self.layer_folder(key))
                result = self.run_python(LAYER, key)
                if usable:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(said, result.stdout.splitlines())
                else:
                    self.assert_refused(result, f"the testbed image is damaged: {self.layer_folder(key)}")
                    self.assertIn(said, result.stderr)
                    self.assertIn("Run `make testbed-clean`", result.stderr)

    def test_each_part_records_its_size_and_how_long_it_took_to_make(self):
        """What make test's last lines say of the image: read back after a damage-free use, too."""
        made = self.run_python(LAYER, "k")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(self.run_python(LAYER, "k").returncode, 0)
        figures = self.run_python("from harness.testbeds import image; print(image.Image().figures())")
        parts = ast.literal_eval(figures.stdout)  # a list of (name, bytes, seconds), as printed
        self.assertEqual([name for name, _, _ in parts], ["rootfs", "vm"], figures.stderr)
        for name, size, seconds in parts:
            self.assertGreater(size, 0, name)
            self.assertGreaterEqual(seconds, 0, name)

    @unittest.skipUnless(os.geteuid() == 0, "damages the image's file system in place, which without root only its "
                                           "owner may (WithoutRoot damages it so)")
    def test_a_damaged_or_half_made_file_system_is_found_before_use(self):
        def relinked(path, target):
            path.unlink()
            path.symlink_to(target)
        cases = [
            # (what happens to the image's file system after it was made, whether the next build
            #  may use it, what it says: ". Run" is the advice that follows the one problem named)
            ("a file cut short", lambda rootfs: (rootfs / "boot" / "vmlinuz-6.1").write_text("k"), False,
             "/rootfs/boot/vmlinuz-6.1 has 1 bytes, not the 7 it was made with"),
            ("a mode changed", lambda rootfs: (rootfs / "usr/lib/wine/wine").chmod(0), False,
             "/rootfs/usr/lib/wine/wine has mode 0000, not the 0755 it was made with. Run"),
            ("an owner changed", lambda rootfs: os.chown(rootfs / "boot/vmlinuz-6.1", 1234, -1), False,
             "/rootfs/boot/vmlinuz-6.1 is owned by 1234:0, not the 0:0 it was made with. Run"),
            ("a new file", lambda rootfs: (rootfs / "etc/ld.so.preload").write_text("/tmp/hook.so\n"), False,
             "/rootfs/etc/ld.so.preload should not be there (its manifest does not list it). Run"),
            ("a new folder, with a file in it",
             lambda rootfs: (rootfs / "etc/cron.d").mkdir() or (rootfs / "etc/cron.d/job").write_text(""), False,
             "/rootfs/etc/cron.d should not be there (its manifest does not list it). Run"),
            ("an empty folder removed", lambda rootfs: (rootfs / "var/lib/expired-testbed").rmdir(), False,
             "/rootfs/var/lib/expired-testbed is missing. Run"),
            ("a link retargeted", lambda rootfs: relinked(rootfs / "boot/vmlinuz", "/tmp/other"), False,
             "/rootfs/boot/vmlinuz no longer points to vmlinuz-6.1. Run"),
            ("other bytes of the same size, with the old time stamp",
             lambda rootfs: rewrite_keeping_times(rootfs / "boot/vmlinuz-6.1", "KERNEL\n"), False,
             "/rootfs/boot/vmlinuz-6.1 has changed since it was made (its SHA-256 differs). Run"),
            ("a file deleted", lambda rootfs: (rootfs / "var/lib/dpkg/status").unlink(), False,
             "/rootfs/var/lib/dpkg/status is missing. Run"),
            ("its completion mark deleted, a file of it left behind",
             lambda rootfs: (rootfs.parent / "rootfs.complete").unlink() or (rootfs / "left").write_text(""),
             True, "rootfs: its build did not finish"),
        ]
        for name, damage, usable, said in cases:
            with self.subTest(name):
                folder = self.made_image()
                damage(folder / "rootfs")
                result = self.run_python(tool_code("image", space=1))
                if usable:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(said, result.stdout)
                    self.assertFalse((folder / "rootfs" / "left").exists())
                    self.assertTrue((folder / "rootfs.complete").is_file())
                else:
                    self.assert_refused(result, f"the testbed image is damaged: {folder}")
                    self.assertIn(said, result.stderr)
                shutil.rmtree(self.cache)

    def test_a_layer_of_an_older_key_is_kept_while_a_run_uses_it(self):
        holder = self.start_python(LAYER, "old", "hold")
        until(lambda: "ready" in holder.said(), "the older layer is made and held")
        newer = self.run_python(LAYER, "new")
        self.assertEqual(newer.returncode, 0, newer.stderr)
        self.assertIn(f"kept {self.layer_folder('old')}", newer.stdout)
        self.assertTrue((self.layer_folder("old") / "a").is_file())
        holder.kill()
        holder.wait()
        newest = self.run_python(LAYER, "newest")
        self.assertEqual(newest.returncode, 0, newest.stderr)
        self.assertEqual([path.name for path in self.cache.glob("image-*/vm-*")], ["vm-newest"])

    def test_an_image_of_an_older_recipe_is_kept_while_a_run_uses_it(self):
        older = self.cache / "image-0000000000000000"
        (older / "rootfs").mkdir(parents=True)
        holder = self.start_python(f"import pathlib; from harness.testbeds import cache; "
                                   f"cache.lock(pathlib.Path({str(older)!r})); exec({SLEEPER!r})", str(self.tmp))
        until(lambda: "held" in holder.said(), "the older image is held")
        current = self.made_image()
        self.assertTrue((older / "rootfs").is_dir())
        holder.kill()
        holder.wait()
        self.remove(current)
        self.made_image()
        self.assertFalse(older.exists())


class WithoutRoot(Case):
    """An ordinary user's image: the build in unshare mode (the stand-in does
    as mmdebstrap does without root), the file system's files owned by the
    user's subordinate range, and what must see them as root's run as that
    range's root (mmdebstrap --unshare-helper), who may read the image but not
    write in the user's cache: a failed build removed, the image made,
    checked, used for the VM layer, found damaged and removed."""

    def setUp(self):
        super().setUp()
        self.wrap, user, self.owner, problem = ordinary_user(self.tmp)
        if problem:
            super().tearDown()
            self.skipTest(f"needs an ordinary user with a subordinate ID range and user namespaces: {problem}")
        self.env.update(user)

    def as_user(self, code, **env):
        return self.run_python(code, wrap=self.wrap, **env)

    def test_an_ordinary_user_makes_checks_uses_and_removes_the_image(self):
        closed = self.tmp / "closed"
        closed.mkdir(mode=0o700)
        os.chown(closed, self.tmp.stat().st_uid, self.tmp.stat().st_gid)
        refused = self.as_user(tool_code("image", space=1), TESTBED_CACHE=str(closed / "cache"))
        self.assert_refused(refused, f"cannot reach {closed / 'cache'}: {closed} does not let other users in")

        failed = self.as_user(tool_code("image", space=1), STAND_IN_THEN="exit 3")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("installing Debian failed (exit code 3)", failed.stderr)
        self.assertEqual(list(self.cache.glob("image-*/*")), [], "what the failed build made")

        made = self.as_user(tool_code("image", space=1))
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assertIn("unshare mode", made.stdout)
        folder = pathlib.Path(made.stdout.splitlines()[-1])
        kernel = folder / "rootfs" / "boot" / "vmlinuz-6.1"
        self.assertEqual((kernel.stat().st_uid, kernel.stat().st_gid), (self.owner, self.owner))
        again = self.as_user(tool_code("image", space=1))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("installing Debian", again.stdout)

        layer = self.as_user(VM_LAYER)
        self.assertEqual(layer.returncode, 0, layer.stdout + layer.stderr)
        layer_folder = pathlib.Path(layer.stdout.splitlines()[-1])
        self.assertEqual((layer_folder / "vmlinuz").read_text(), "kernel\n")
        self.assertEqual((layer_folder / "initrd.img").read_text(), "initrd\n")
        on_disk = subprocess.run(["debugfs", "-R", "stat /boot/vmlinuz-6.1", str(layer_folder / "root.img")],
                                 capture_output=True, text=True, timeout=WAIT, check=False)
        self.assertRegex(on_disk.stdout, r"User:\s+0\s+Group:\s+0\s", "the disk's files are root's, as in the image")

        planted = self.as_owner(["sh", "-c", 'echo /tmp/hook.so > "$0/etc/ld.so.preload"', str(folder / "rootfs")])
        self.assertEqual(planted.returncode, 0, planted.stderr)
        damaged = self.as_user(tool_code("image", space=1))
        self.assert_refused(damaged, f"the testbed image is damaged: {folder}/rootfs/etc/ld.so.preload should not "
                                     "be there")

        cleaned = self.as_user(tool_code("clean"))
        self.assertEqual(cleaned.returncode, 0, cleaned.stderr)
        self.assertFalse(self.cache.exists())


class Builds(Case):
    @unittest.skipUnless(os.geteuid() == 0, "without root, mmdebstrap's processes run in namespaces of their own, "
                                           "which a build killed outright leaves to finish their step (under make, "
                                           "the guard stops them: tests/build/test_guard.py)")
    def test_a_killed_build_stops_everything_it_started(self):
        builder = self.start_python(tool_code("image", space=1),
                                    STAND_IN_THEN="sleeper & setsid sh -c 'sleeper' & echo started; sleeper")
        until(lambda: len(naming(self.tmp)) >= 4, "the stand-in and its sleepers run")
        builder.send_signal(signal.SIGKILL)
        builder.wait()
        until(lambda: naming(self.tmp) == [], "every process of the killed build has ended", limit=10)

    def test_a_second_build_waits_until_every_process_of_a_killed_one_has_ended(self):
        """What a build starts holds the build lock until it ends, even when it
        outlives the build (here: a process that left its session and its parent)."""
        first = self.start_python(
            "import os, sys, time; from harness import progress; from harness.testbeds import cache, image\n"
            "first = image.Image()\n"
            "with cache.building(first.root, progress.Clock('first')):\n"
            "    (first.folder / 'building-rootfs-1').mkdir(parents=True)\n"
            f"    cache.run(['sh', '-c', 'setsid {shlex.quote(sys.executable)} -c \"import time; "
            f"time.sleep(600)\" {self.tmp} &'])\n"
            "    print('started', flush=True); time.sleep(600)\n")
        until(lambda: "started" in first.said(), "the first build runs")
        first.send_signal(signal.SIGKILL)
        first.wait()
        second = self.start_python(tool_code("image", space=1))
        until(lambda: "another build of the image is running" in second.said(), "the second build waits")
        time.sleep(3)
        self.assertEqual(second.poll(), None, second.said())
        [unfinished] = self.cache.glob("image-*/building-rootfs-1")
        self.assertEqual(len(stop_naming(self.tmp)), 1, "the orphan of the first build")
        self.assertEqual(second.wait(timeout=WAIT), 0, second.said())
        self.assertIn(f"removing {unfinished}: its build did not finish", second.said())
        self.assertFalse(unfinished.exists())

    def in_small_disk(self, megabytes):
        """How to run the tool with the cache on a file system of its own of this size."""
        disk = self.tmp / "disk"
        disk.mkdir(exist_ok=True)
        wrap = ["unshare", "--mount", "--map-root-user", "sh", "-c",
                f'mount -t tmpfs -o size={megabytes}m none "$0" && exec "$@"', str(disk)]
        if subprocess.run([*wrap, "true"], capture_output=True).returncode:
            self.skipTest("this user cannot make a mount namespace of its own here")
        return wrap, disk / "cache"

    def test_a_build_checks_disk_space_first_and_stops_when_the_disk_fills_up(self):
        cases = [
            # (the disk's size in MB, the free space the build asks for, what the stand-in does, what is said)
            (50, image.ROOTFS_SPACE, "", "needs about 2.0 GB of free space, and the disk of"),
            (100, 1, 'head -c 60000000 /dev/zero > "$target/big"; sleeper', "is full"),
        ]
        for megabytes, space, then, said in cases:
            with self.subTest(said):
                wrap, cache = self.in_small_disk(megabytes)
                started = time.monotonic()
                result = self.run_python(tool_code("image", space=space), wrap=wrap, timeout=120, STAND_IN_THEN=then,
                                         TESTBED_CACHE=str(cache))
                self.assertLess(time.monotonic() - started, 60)
                self.assert_refused(result, said)
                self.assertEqual(naming(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
