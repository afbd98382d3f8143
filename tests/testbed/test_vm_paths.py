"""The VM testbeds work in folders of any name (a build folder or cache with a
comma, say): QEMU, which splits its options at commas, is handed only plain
names. A stand-in for QEMU plays the VM: it notes its command line and writes
what the guest would to its serial ports, so no VM boots here."""
import pathlib
import shutil
import tempfile
import unittest
from unittest import mock

from harness import progress
from harness.testbeds import emulated, job, kvm, vm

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
        file,id=job,path=*) printf '%s\\n' '{vm.UP_LINE}1 s' '{vm.STATUS}{vm.EXIT}0' > "${{arg#*,path=}}" ;;
    esac
done
""")
        qemu.chmod(0o755)
        patch = mock.patch.object(vm, "QEMU", str(qemu))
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
        return folder

    def run_job(self, job_dir, **options):
        return emulated.TESTBED.run_disk(self.layer, job_dir, self.odd / "work", self.clock, writable=False,
                                         limit=300, **options)

    def assertPlainNames(self):
        """No argument of QEMU's names the odd folder: every file reached it by a plain name."""
        args = self.args.read_text().splitlines()
        self.assertEqual([arg for arg in args if ODD in arg], [], args)

    def test_qemu_is_handed_plain_names(self):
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

    def test_the_kvm_proof_hands_qemu_plain_names(self):
        with mock.patch.object(vm, "kernel", return_value=(self.layer / "vmlinuz", self.layer / "initrd.img")):
            self.assertEqual(kvm.TESTBED.prove(mock.Mock(), self.clock, self.odd / "proof"), "")
        self.assertPlainNames()


if __name__ == "__main__":
    unittest.main()
