"""The VM testbeds work in folders of any name (a build folder or cache with a
comma or a space, say): QEMU, which splits its options at commas, is handed
only plain names; debugfs, which splits its commands at spaces, is handed no
path of ours in them; and a job's out/ folder that cannot be read back from
its disk fails the run, saying why. A stand-in for QEMU plays the VM: it
notes its command line and writes what the guest would to its serial ports,
so no VM boots here."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from harness import progress
from harness.testbeds import emulated, job, kvm, qemu as qemu_module, vm_layer

# A folder name with what QEMU and debugfs read as separators.
ODD = "b,c sp"


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-vm-paths-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.odd = self.tmp / ODD
        self.odd.mkdir()
        self.clock = progress.Clock("vm-paths-test", log=lambda line: None)


class Qemu(Case):
    def setUp(self):
        super().setUp()
        self.args = self.tmp / "qemu-args"
        qemu = self.tmp / "qemu"
        # The guest's lines on each serial port: the kernel reaching its init on
        # the console, the job's start and end on the job's port.
        qemu.write_text(f"""#!/bin/sh
printf '%s\\n' "$@" > '{self.args}'
for arg; do
    case $arg in
        file,id=console,path=*) echo '{kvm.REACHED_INIT}' > "${{arg#*,path=}}" ;;
        file,id=job,path=*) printf '%s\\n' '{vm_layer.UP_LINE}1 s' '{vm_layer.STATUS}{vm_layer.EXIT}0' > "${{arg#*,path=}}" ;;
    esac
done
""")
        qemu.chmod(0o755)
        patch = mock.patch.object(qemu_module, "QEMU", str(qemu))
        patch.start()
        self.addCleanup(patch.stop)
        self.layer = self.odd / "layer"
        self.layer.mkdir()
        for name in ("vmlinuz", "initrd.img", "root.img"):
            (self.layer / name).write_bytes(b"\0" * 4096)

    def job_dir(self, out=True):
        folder = self.odd / "job"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        (folder / job.SCRIPT).write_text("true\n")
        if out:
            (folder / job.OUT).mkdir()
            (folder / job.OUT / "notice.png").write_text("the job's picture")
        return folder

    def run_job(self, job_dir, **options):
        return emulated.TESTBED.run_disk(self.layer, job_dir, self.odd / "work", self.clock, writable=False,
                                         limit=300, **options)

    def assertPlainNames(self):
        """No argument of QEMU's names the odd folder: every file reached it by a plain name."""
        args = self.args.read_text().splitlines()
        self.assertEqual([arg for arg in args if ODD in arg], [], args)

    def test_qemu_is_handed_plain_names_and_the_jobs_out_folder_comes_back(self):
        extra = self.odd / "extra.img"
        extra.write_bytes(b"\0" * 4096)
        cases = [
            # (the run, its options)
            ("a run", {}),
            ("a run that keeps its state, with a disk for a nested testbed",
             {"state": self.odd / "state", "disks": [extra]}),
        ]
        for name, options in cases:
            with self.subTest(name):
                run = self.run_job(self.job_dir(), **options)
                self.assertPlainNames()
                self.assertEqual(run.exit_code, 0)
                self.assertEqual(sorted(path.name for path in run.out.iterdir()), ["notice.png"])
                self.assertEqual((run.out / "notice.png").read_text(), "the job's picture")

    def test_the_kvm_proof_hands_qemu_plain_names(self):
        with mock.patch.object(vm_layer, "kernel", return_value=(self.layer / "vmlinuz", self.layer / "initrd.img")):
            self.assertEqual(kvm.TESTBED.prove(mock.Mock(), self.clock, self.odd / "proof"), "")
        self.assertPlainNames()

    def test_a_read_back_that_fails_says_why_in_one_line(self):
        with self.assertRaises(job.TestbedError) as failure:
            self.run_job(self.job_dir(out=False))
        said = str(failure.exception)
        self.assertIn(f"stage read-back: could not read the job's {job.OUT}/ back from", said)
        self.assertIn("File not found", said)
        self.assertEqual(len(said.splitlines()), 1, said)


class ReadBack(Case):
    def test_a_read_back_by_a_process_of_its_own(self):
        """Without root, debugfs cannot give the files it copies their owner (the
        guest's root), and says so for each: that is no failure. A disk that fills
        up as it copies is, though out/ is there."""
        picture = b"x" * 10**6
        (self.odd / "job" / job.OUT).mkdir(parents=True)
        (self.odd / "job" / job.OUT / "notice.png").write_bytes(picture)
        disk = self.odd / "job.img"
        made = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-d", str(self.odd / "job"), str(disk), "8M"],
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.tmp.chmod(0o755)
        code = ("import pathlib, sys; from harness.testbeds import job, qemu\n"
                "try:\n    qemu.read_back(*map(pathlib.Path, sys.argv[1:]))\n"
                "except job.TestbedError as error:\n    sys.exit(str(error))")
        cases = [
            # (how the read-back runs, what it says, if it fails)
            ("as a user other than the owner of the job's files",
             ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], None),
            ("onto a full disk", ["unshare", "--mount", "--map-root-user", "sh", "-c",
                                  'mount -t tmpfs -o size=64k none "$0" && exec "$@"'], "No space left on device"),
        ]
        for number, (name, wrap, says) in enumerate(cases):
            with self.subTest(name):
                if wrap[0] == "setpriv" and os.geteuid() != 0:
                    self.skipTest("needs root, to make a disk whose files are another user's")
                if wrap[0] == "unshare" and subprocess.run([*wrap[:3], "true"], capture_output=True).returncode:
                    self.skipTest("this user cannot make a mount namespace of its own here")
                work = self.odd / f"work-{number}"
                work.mkdir()
                os.chown(work, 65534, 65534)
                if wrap[0] == "unshare":
                    wrap = [*wrap, str(work)]
                read = subprocess.run([*wrap, sys.executable, "-c", code, str(disk), str(work)],
                                      capture_output=True, text=True, timeout=60, check=False)
                if says is None:
                    self.assertEqual(read.returncode, 0, read.stderr)
                    self.assertEqual((work / job.OUT / "notice.png").read_bytes(), picture)
                else:
                    self.assertNotEqual(read.returncode, 0)
                    self.assertEqual(len(read.stderr.splitlines()), 1, read.stderr)
                    self.assertIn("stage read-back: could not read the job's out/ back from", read.stderr)
                    self.assertEqual(read.stderr.count(says), 1, read.stderr)


class FirstProcess(Case):
    def test_the_vms_first_process_goes_on_a_disk_in_any_folder(self):
        root = self.odd / "root"
        (root / "usr/local/sbin").mkdir(parents=True)
        disk = self.odd / "root.img"
        made = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-d", str(root), str(disk), "8M"],
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(made.returncode, 0, made.stderr)
        vm_layer.install_init(disk, self.odd / "init")
        written = subprocess.run(["debugfs", "-R", f"cat {vm_layer.INIT}", str(disk)], capture_output=True, text=True,
                                 timeout=60, check=False)
        self.assertEqual(written.stdout, vm_layer.guest_init())


if __name__ == "__main__":
    unittest.main()
