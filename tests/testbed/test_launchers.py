"""The testbeds fail clearly and leave nothing running: proofs that fail on a
KVM that boots nothing, a QEMU that dies or a machine without user
namespaces; a VM that cannot start, boots too slowly or hangs in its job; a
container whose job hangs; a runner stopped while its testbed runs. Each
error names its stage. The real runs use the image that the set-up step made
(the VM's layer only where a VM testbed was taken)."""
import os
import pathlib
import pty
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from harness import PROJECT_DIR, environment, limits, progress
from harness.processes import naming
from harness.testbeds import (choice, container, emulated, image as image_module, job, keep, kvm, on_testbed, qemu,
                              vm, vm_layer)
from harness.wine import wine_prefix

CHOSEN = choice.recorded(environment.TESTBED_WORK.required()).testbed
# The limit of the runs below: a net against a hang, not the time they take (a
# VM's boot gets a quarter of it, and takes long on a busy machine that emulates).
RUN_LIMIT = limits.LAUNCHERS_RUN.seconds


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-testbed-test-"))
        self.clock = progress.Clock("testbed-test")
        self.image = image_module.Image()

    def tearDown(self):
        self.assertEqual(naming(self.tmp), [], "a process of the test was left running")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stand_in(self, name, script):
        """A stand-in for a tool: a shell script in the test's folder."""
        path = self.tmp / name
        path.write_text(f"#!/bin/sh\n{script}\n")
        path.chmod(0o755)
        return str(path)

    def job_dir(self, script):
        folder = self.tmp / "job"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        (folder / "out").mkdir()
        (folder / "job.sh").write_text(script)
        return folder

    def stop_runner_midway(self, code):
        """Starts a runner (Python code, which stops on signals as the testbeds'
        tools do) whose job prints 'started' and then sleeps; sends it SIGTERM
        once the job has started; the runner must end by that signal and take
        everything it started with it, its temporary folders included."""
        runner_tmp = self.tmp / "runner-tmp"
        runner_tmp.mkdir()
        runner = subprocess.Popen([sys.executable, "-c",
                                   "import sys\nfrom harness import progress\nprogress.stop_on_signals()\n"
                                   f"try:\n    {code}\nexcept progress.Interrupted as stop:\n"
                                   "    sys.exit(128 + stop.signum)\n"],
                                  stdout=subprocess.PIPE, text=True, env={**os.environ, "TMPDIR": str(runner_tmp)})
        try:
            for line in runner.stdout:
                if "| started" in line:
                    break
            self.assertNotEqual(naming(self.tmp), [], "the testbed should be running now")
            runner.send_signal(signal.SIGTERM)
            self.assertEqual(runner.wait(timeout=60), 128 + signal.SIGTERM, "the runner did not end by the signal")
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()
            runner.stdout.close()
        deadline = time.monotonic() + 10
        while naming(self.tmp) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(sorted(path.name for path in runner_tmp.iterdir()), [],
                         "the stopped runner left its temporary files behind")


class Proofs(Case):
    """Proofs and quick checks that fail, shown with stand-ins for QEMU and bubblewrap."""

    def test_a_kvm_that_boots_nothing_or_a_qemu_that_dies_fails_the_proof(self):
        kernel = self.tmp / "vmlinuz"
        kernel.write_bytes(b"kernel")
        cases = [
            # (what the stand-in QEMU does, what the proof says)
            ("sleep 600", "did not reach the kernel's init within 3 s (its limit"),
            ("echo 'Could not access KVM kernel module' >&2; exit 1",
             "QEMU with KVM stopped at once (exit code 1); it said: Could not access KVM kernel module"),
        ]
        for behaviour, message in cases:
            with self.subTest(behaviour), mock.patch.object(qemu, "QEMU", self.stand_in("qemu", behaviour)), \
                    mock.patch.object(vm_layer, "kernel", return_value=(kernel, kernel)), \
                    mock.patch.object(limits, "KVM_PROOF", limits.Limit("a proof boot", 3, 1)):
                started = time.monotonic()
                problem = kvm.TESTBED.prove(mock.Mock(), self.clock, self.tmp / "proof")
                self.assertIn(message, problem)
                self.assertLess(time.monotonic() - started, 30)
                self.assertEqual(naming(self.tmp), [])

    def test_quick_checks_name_what_is_missing(self):
        device = self.tmp / "kvm"
        cases = [
            # (testbed, module, attribute, stand-in, what the check says)
            (container.TESTBED, container, "BWRAP",
             self.stand_in("bwrap", "echo 'bwrap: No permissions to creating new namespace' >&2; exit 1"),
             "bubblewrap cannot make a container here: bwrap: No permissions to creating new namespace"),
            (container.TESTBED, container, "BWRAP", str(self.tmp / "no-bwrap"), "bubblewrap is not installed"),
            (kvm.TESTBED, kvm, "KVM_DEVICE", str(device), f"this machine has no {device}"),
            (emulated.TESTBED, qemu, "QEMU", str(self.tmp / "no-qemu"), "is not installed"),
        ]
        for testbed, module, attribute, value, message in cases:
            with self.subTest(message), mock.patch.object(module, attribute, value):
                self.assertIn(message, testbed.quick_problem())

    def test_the_i386_check_agrees_with_a_32_bit_program_that_talks(self):
        """The check passes exactly where another 32-bit program, which writes
        'ok' and ends with exit code 42, does both; elsewhere it says why."""
        message = b"ok\n"
        at = container.I386_BASE + container.I386_HEADERS + 34
        code = (bytes([0xB8, 4, 0, 0, 0, 0xBB, 1, 0, 0, 0, 0xB9]) + at.to_bytes(4, "little")  # write(1, at, 3)
                + bytes([0xBA, 3, 0, 0, 0, 0xCD, 0x80])
                + bytes([0xB8, 1, 0, 0, 0, 0xBB, 42, 0, 0, 0, 0xCD, 0x80])  # exit(42)
                + message)
        program = self.tmp / "talks"
        program.write_bytes(container.i386_program(code))
        program.chmod(0o755)
        try:
            said = subprocess.run([str(program)], capture_output=True, timeout=30, check=False)
            native = (said.returncode, said.stdout) == (42, message)
        except OSError:
            native = False
        problem = container.runs_i386()
        self.assertEqual(problem == "", native, problem)
        if not native:
            self.assertIn("32-bit", problem)

    def test_the_i386_check_runs_its_probe_where_programs_may_run(self):
        """A noexec temporary folder: the probe runs from the image's cache instead;
        both noexec: the check says so, rather than that 32-bit code cannot run."""
        if subprocess.run(["unshare", "--mount", "--map-root-user", "true"], capture_output=True).returncode:
            self.skipTest("this user cannot make a mount namespace of its own here")
        native = container.runs_i386()
        check = "from harness.testbeds import container; print(repr(container.runs_i386()))"
        cases = [
            # (mount options for TMPDIR, for TESTBED_CACHE, what the check says)
            ("noexec", "exec", repr(native)),
            ("noexec", "noexec", "are on noexec mounts"),
        ]
        for tmp_options, cache_options, expected in cases:
            with self.subTest(tmp=tmp_options, cache=cache_options):
                tmp, cache = self.tmp / "tmp", self.tmp / "cache"
                for folder in (tmp, cache):
                    folder.mkdir(exist_ok=True)
                script = (f"mount -t tmpfs -o {tmp_options} none {shlex.quote(str(tmp))} && "
                          f"mount -t tmpfs -o {cache_options} none {shlex.quote(str(cache))} && "
                          f"exec {shlex.quote(sys.executable)} -c {shlex.quote(check)}")
                said = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c", script],
                                      capture_output=True, text=True, timeout=60, check=False,
                                      env={**os.environ, "TMPDIR": str(tmp), "TESTBED_CACHE": str(cache)})
                self.assertEqual(said.returncode, 0, said.stderr)
                self.assertIn(expected, said.stdout)


class FirstProcess(Case):
    def test_the_vms_first_process_is_read_back_from_its_disk(self):
        """debugfs's exit code does not say whether its commands worked: a disk
        without the first process's folder is refused, one with it passes."""
        for name, folders, refused in (("has the folder", ["usr/local/sbin"], False), ("lacks it", ["usr"], True)):
            with self.subTest(name):
                root = self.tmp / name
                for folder in folders:
                    (root / folder).mkdir(parents=True)
                disk = self.tmp / f"{name}.img"
                made = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-d", str(root), str(disk), "8M"],
                                      capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual(made.returncode, 0, made.stderr)
                if refused:
                    with self.assertRaises(image_module.ImageError) as failure:
                        vm_layer.install_init(disk, self.tmp / "init")
                    self.assertIn("could not put the VM's first process on its disk", str(failure.exception))
                else:
                    vm_layer.install_init(disk, self.tmp / "init")


class ImageContent(Case):
    def test_the_image_keeps_each_kernel_module_a_nested_testbed_loads(self):
        """dpkg leaves out every module the recipe does not name; without this
        check, only make test-routes would find one that a nested testbed needs
        missing. modules.dep (made in the image by depmod) lines read
        "kernel/path/name.ko: the modules it needs"."""
        [modules] = list((self.image.rootfs / "lib/modules").iterdir())
        needs = {}
        for line in (modules / "modules.dep").read_text().splitlines():
            path, _, needed = line.partition(":")
            needs[pathlib.Path(path).name.removesuffix(".ko").replace("-", "_")] = [path, *needed.split()]
        for testbed in choice.ORDER:
            for module in testbed.nesting.modules if testbed.nesting else ():
                with self.subTest(testbed=testbed.name, module=module):
                    self.assertIn(module, needs, f"{module} is not in {modules / 'modules.dep'}")
                    for path in needs[module]:
                        self.assertTrue((modules / path).is_file(), f"{module} needs {path}")


class Selection(Case):
    def test_a_new_work_folder_gets_the_testbed_recorded(self):
        """make run32 and make bench choose into a folder that a fresh build does not have yet."""
        work_dir = self.tmp / "new" / "run32"
        with mock.patch.dict(os.environ, {"TESTBED": CHOSEN.name}):
            record = choice.select(work_dir, self.clock).record
        self.assertEqual(record["testbed"], CHOSEN.name)
        self.assertEqual(choice.recorded(work_dir).record, record)


@unittest.skipUnless(isinstance(CHOSEN, vm.Vm), f"the VM layer is made only for a VM testbed ({CHOSEN.name} taken)")
class VmRuns(Case):
    def run_job(self, script, layer=None, limit=300, boot_limit=120):
        return CHOSEN.run_disk(layer or vm_layer.layer(self.image).folder, self.job_dir(script), self.tmp / "work", self.clock,
                               writable=False, limit=limit, boot_limit=boot_limit)

    def test_failures_name_their_stage(self):
        broken = self.tmp / "broken"
        broken.mkdir()
        (broken / "vmlinuz").write_bytes(b"not a kernel at all" * 100)
        for name in ("initrd.img", "root.img"):
            (broken / name).symlink_to(vm_layer.layer(self.image).folder / name)
        dies = self.stand_in("qemu-dies", "echo 'qemu: cannot set up guest memory' >&2; exit 1")
        # A first process that never reports: the boot overruns its limit on any accelerator.
        silent = "/usr/bin/sleep -- 600"
        cases = [
            # (what goes wrong, QEMU, its first process, layer, job, limit, boot limit, what the error says)
            ("QEMU dies", dies, vm_layer.INIT, None, "true", 300, 120,
             "stage boot: the VM stopped (QEMU exit code 1) before its job ended. QEMU said: qemu: cannot set up"),
            ("not a kernel", qemu.QEMU, vm_layer.INIT, broken, "true", 300, 120, "stage boot: the VM stopped"),
            ("boot never ends", qemu.QEMU, silent, None, "true", 300, 10, "stage boot: no end within 10 s"),
            ("job hangs", qemu.QEMU, vm_layer.INIT, None, "sleep 600", 165, 120, "stage job: no end within 15 s"),
        ]
        for name, qemu_program, init, layer, script, limit, boot_limit, message in cases:
            with self.subTest(name), mock.patch.object(qemu, "QEMU", qemu_program), mock.patch.object(vm_layer, "INIT", init):
                with self.assertRaises(job.TestbedError) as failure:
                    self.run_job(script, layer, limit, boot_limit)
                self.assertIn(message, str(failure.exception))
                self.assertEqual(naming(self.tmp), [])

    def test_a_stopped_runner_stops_its_vm(self):
        folder = self.job_dir("echo started\nsleep 600\n")
        self.stop_runner_midway(
            f"from harness.testbeds import choice, image, vm_layer; choice.BY_NAME[{CHOSEN.name!r}].run_disk("
            f"vm_layer.layer(image.Image()).folder, {str(folder)!r}, {str(self.tmp / 'work')!r}, "
            "progress.Clock('stopped'), writable=False, limit=900)")


class Shells(Case):
    """A shell on the testbed taken, and a failed run's testbed kept and opened
    with a shell, which finds what that run left; a run without the kept state
    starts clean. Each run is a boot of a VM testbed, so each does all it can."""

    def shell(self, stdin, env=None, **options):
        helpers = pathlib.Path(environment.HELPERS32.required())
        return subprocess.Popen(
            [sys.executable, "-m", "tools.testbed_shell", "--program", environment.PROGRAM32.required(),
             "--driver", str(helpers / "box_driver.exe"), "--slow-browser", str(helpers / "slow_browser.exe"),
             "--work-dir", str(self.tmp / "shell")], cwd=PROJECT_DIR, stdin=stdin,
            env={**os.environ, "TESTBED": CHOSEN.name, **(env or {})}, **options)

    # What the shells are given: the Wine they run and its prefix, for assertRanTheTestbedsWine.
    WINE_COMMANDS = 'echo "version $(wine --version)"; echo "prefix $WINEARCH $WINEPREFIX"'

    def assertRanTheTestbedsWine(self, lines, prefix):
        """What WINE_COMMANDS said, in the lines of the shell's output: the testbed's own Wine, and `prefix`."""
        self.assertIn(f"version {CHOSEN.wine_version(self.image)}", lines, "\n".join(lines))
        self.assertIn(f"prefix win32 {prefix}", lines, "\n".join(lines))

    def test_an_interactive_shell_has_the_terminal(self):
        leader, follower = pty.openpty()
        shell = self.shell(follower, stdout=follower, stderr=follower)
        os.close(follower)
        said = b""
        try:
            deadline = time.monotonic() + 900
            typed = False
            while time.monotonic() < deadline:
                ready, _, _ = select.select([leader], [], [], 1)
                if ready:
                    try:
                        chunk = os.read(leader, 4096)
                    except OSError:  # the terminal's other side has closed: the shell has ended
                        break
                    if not chunk:
                        break
                    said += chunk
                if not typed and b"a shell with" in said:
                    os.write(leader, f"{self.WINE_COMMANDS}; echo from-the-shell-$((6*7)); exit 4\n".encode())
                    typed = True
            shell.wait(timeout=120)
        finally:
            if shell.poll() is None:
                shell.kill()
                shell.wait()
            os.close(leader)
        text = said.decode(errors="replace")
        self.assertIn("from-the-shell-42", text)
        self.assertEqual(shell.returncode, 4, text[-2000:])
        self.assertIn(f"the shell on the {CHOSEN.name} testbed ended with exit code 4", text)
        # Its output follows the shell's prompt where the shell shows one.
        self.assertRanTheTestbedsWine([line.removeprefix("# ") for line in text.replace("\r", "").splitlines()],
                                      "/tmp/shell/prefix")

    def test_a_failed_run_kept_opens_with_a_shell_on_what_it_left(self):
        """A run that keeps its state and fails, with a Wine prefix where the
        end-to-end stage keeps its own; kept as a failed 32-bit run is; then a
        shell from a pipe on the kept testbed, which finds the run's file and
        prefix and has room to work; then a run without that state."""
        work = self.tmp / "run" / "program"
        prefix = "/tmp/e2e/prefix"
        take = "mv" if CHOSEN.own_copy else "cp -a"
        first = CHOSEN.run(self.image, self.job_dir(f"mkdir -p /tmp/e2e && {take} {job.READY_PREFIX} {prefix} && "
                                                    "echo left-here > /tmp/mark\nexit 1\n"),
                           work, self.clock, RUN_LIMIT, state=work / keep.STATE)
        self.assertEqual(first.exit_code, 1, first.lines)
        kept = keep.keep(work, CHOSEN.name, "program")
        self.addCleanup(shutil.rmtree, kept, True)
        shell = self.shell(subprocess.PIPE, env={"TESTBED_KEPT": str(kept)}, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        said, _ = shell.communicate(f'cat /tmp/mark\n{self.WINE_COMMANDS}\n'
                                    'echo "free $(df -k --output=avail /tmp | tail -n 1)"\nexit 3\n', timeout=900)
        lines = said.splitlines()
        self.assertEqual(shell.returncode, 3, said)
        self.assertEqual(lines[-1], f"testbed-shell: the shell on the {CHOSEN.name} testbed ended with exit code 3")
        shown = [line.split("| ", 1)[1] for line in lines if "| " in line]  # the job's output, as the testbed shows it
        self.assertIn("left-here", shown, said)
        self.assertRanTheTestbedsWine(shown, prefix)
        free = int(next(line for line in shown if line.startswith("free ")).split()[1])
        self.assertGreater(free, 100 * 1024, "the kept testbed has no room left for a shell's work")

        third = CHOSEN.run(self.image, self.job_dir("echo hello from the testbed\nuname -m\necho kept > out/note.txt\n"
                                                    "cat /tmp/mark || echo nothing-left\nexit 3\n"),
                           self.tmp / "work", self.clock, RUN_LIMIT)
        self.assertEqual(third.exit_code, 3)
        self.assertEqual(third.lines[:2], ["hello from the testbed", "x86_64"])
        self.assertIn("nothing-left", third.lines)
        self.assertEqual((third.out / "note.txt").read_text(), "kept\n")


@unittest.skipIf(container.TESTBED.quick_problem().startswith("bubblewrap"),
                 "bubblewrap cannot make containers on this machine")
class ContainerRuns(Case):
    """The container's launcher, which needs no 32-bit code of its own: its
    jobs here run the image's shell and tools."""

    def run_job(self, script, limit=120):
        return container.TESTBED.run(self.image, self.job_dir(script), self.tmp / "work", self.clock, limit)

    def test_a_job_runs_alone_and_hands_back_its_files(self):
        marker = pathlib.Path("/tmp") / f"expired-host-only-{os.getpid()}"
        marker.write_text("host")
        try:
            run = self.run_job(
                "echo hello from the container\n"
                "echo kept > out/note.txt\n"
                f"test -e {marker} && echo sees-host-tmp\n"
                "touch /usr/changed 2>/dev/null && echo image-writable\n"
                "echo processes $(ls -d /proc/[0-9]* | wc -l)\n"
                "echo interfaces $(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sort | tr '\\n' ' ')\n"
                "echo user $(id -u)\n"
                "exit 3\n")
        finally:
            marker.unlink()
        self.assertEqual(run.exit_code, 3)
        self.assertEqual(run.lines[0], "hello from the container")
        self.assertEqual((run.out / "note.txt").read_text(), "kept\n")
        self.assertNotIn("sees-host-tmp", run.lines)
        self.assertNotIn("image-writable", run.lines)
        # Its own PID namespace (bubblewrap's first process, the shell, ls) and no network but loopback.
        processes = int(next(line for line in run.lines if line.startswith("processes ")).split()[1])
        self.assertLess(processes, 6, run.lines)
        self.assertIn("interfaces lo", run.lines)
        self.assertIn("user 0", run.lines)

    def test_the_harness_runs_in_it(self):
        """The end-to-end stage on the x86_64 twin under 64-bit Wine: its own
        display, Wine, the driver and the browser hand-off all work in the
        container, whether or not this machine runs 32-bit code. The image has
        32-bit Wine only, so here the container's root is this machine's own
        file system, with the 64-bit Wine, Xvfb and python3-xlib that the tests
        here use (the image's own, with 32-bit Wine, are what the 32-bit stage
        runs); the launcher is the same."""
        helpers = pathlib.Path(environment.HELPERS64.required())
        job_dir = self.tmp / "twin"
        job.prepare(job_dir, {on_testbed.PROGRAMS: [environment.PROGRAM64.required()],
                              on_testbed.HELPERS: [helpers / "box_driver.exe", helpers / "slow_browser.exe"]},
                    on_testbed.stage_commands(["Answers", "TwoCopies"]),
                    {**on_testbed.settings(container.TESTBED, environment.PROGRAM64.required()),
                     **wine_prefix.WINE64.variables(), environment.DOWNLOAD_HOST.name: environment.DOWNLOAD_HOST.required(),
                     # The system's Python, which has python3-xlib, as make runs it (/usr/bin/python3).
                     "PATH": "/usr/bin:/bin"})
        run = container.TESTBED.run(self.this_machine_as_image(), job_dir, self.tmp / "work", self.clock, 600)
        self.assertEqual(run.exit_code, 0, "\n".join(run.lines[-30:]))
        self.assertIn("e2e: no process of this run is left running", run.lines)

    def this_machine_as_image(self):
        """An image, without layers, whose file system is this machine's own (as nested.py's is the VM's)."""
        image = image_module.Image(self.tmp / "this-machine")
        image.folder.mkdir(parents=True)
        image.rootfs.symlink_to("/")
        return image

    def test_a_hanging_job_is_stopped_and_named(self):
        sleeper = f"python3 -c \"import time; time.sleep(600)\" {self.tmp}"
        # A container that ends its output and goes on: its bubblewrap closes every pipe of ours and sleeps.
        goes_on = self.stand_in("bwrap", 'while [ $# -gt 0 ]; do [ "$1" = --info-fd ] && info=$2; shift; done\n'
                                         'eval "exec $info>&-"\necho started\nexec >/dev/null 2>&1\n'
                                         f"exec {sleeper}")
        cases = [
            # (what hangs, bubblewrap, the job, what the failure says)
            ("the job", container.BWRAP, f"echo started\n{sleeper} &\nsleep 600\n", "stage job: no end within 15 s"),
            ("the container, once its output has ended", goes_on, "true\n",
             f"stage stop: the container did not end within {limits.CONTAINER_STOP.seconds} s (its limit"),
        ]
        for name, bwrap, script, said in cases:
            with self.subTest(name), mock.patch.object(container, "BWRAP", bwrap):
                with self.assertRaises(job.TestbedError) as failure:
                    self.run_job(script, limit=25)
                self.assertIn(said, str(failure.exception))
                self.assertIn("started", str(failure.exception))
                self.assertEqual(naming(self.tmp), [])

    def test_a_stopped_runner_stops_its_container(self):
        folder = self.job_dir(f"echo started\npython3 -c 'import time; time.sleep(600)' {self.tmp}\n")
        self.stop_runner_midway(
            f"from harness.testbeds import container, image; container.TESTBED.run(image.Image(), {str(folder)!r}, "
            f"{str(self.tmp / 'work')!r}, progress.Clock('stopped'), 900)")


if __name__ == "__main__":
    unittest.main()
