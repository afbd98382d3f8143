"""The VM runner fails clearly and leaves nothing running: a VM that cannot
start, one that does not boot in time, a job that hangs, and a runner that is
stopped while its VM runs. Each error names the stage it happened in."""
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import vm_image
import vm_runner

HERE = pathlib.Path(__file__).resolve().parent


def vms_using(folder):
    """PIDs of QEMU processes whose command line names the folder."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            cmdline = (entry / "cmdline").read_bytes().decode(errors="replace")
        except OSError:
            continue
        if cmdline.startswith(vm_runner.QEMU) and str(folder) in cmdline:
            found.append(int(entry.name))
    return found


class RunnerFailures(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-vm-runner-"))
        self.image = vm_image.image_dir()
        self.job = self.tmp / "job"
        self.job.mkdir()
        self.clock = vm_runner.Clock("vm-runner-test")

    def tearDown(self):
        self.assertEqual(vms_using(self.tmp), [], "a VM was left running")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_job(self, job_text, image=None, boot=120, job=120):
        (self.job / "job.sh").write_text(job_text)
        return vm_runner.run_job(image or self.image, self.job, self.tmp / "work", clock=self.clock,
                                 boot_timeout=boot, job_timeout=job)

    def test_failures_name_their_stage(self):
        broken = self.tmp / "broken-image"
        broken.mkdir()
        (broken / "vmlinuz").write_bytes(b"not a kernel at all" * 100)
        for name in ("initrd.img", "root.img"):
            (broken / name).symlink_to(self.image / name)
        cases = [
            # (what goes wrong, image, job, boot limit, job limit, what the error says)
            ("not a kernel", broken, "true", 120, 120, "stage boot: the VM stopped"),
            ("boot too slow", None, "true", 2, 120, "stage boot: no end within 2 s"),
            ("job hangs", None, "sleep 600", 120, 5, "stage job: no end within 5 s"),
        ]
        for name, image, job, boot, job_limit, message in cases:
            with self.subTest(name):
                with self.assertRaises(vm_runner.VmError) as failure:
                    self.run_job(job, image=image, boot=boot, job=job_limit)
                self.assertIn(message, str(failure.exception))
                self.assertEqual(vms_using(self.tmp), [])

    def test_a_job_runs_and_reports(self):
        run = self.run_job("echo hello from the VM\nuname -m\nexit 3\n")
        self.assertEqual(run.exit_code, 3)
        self.assertEqual(run.lines, ["hello from the VM", "x86_64"])

    def test_a_stopped_runner_stops_its_vm(self):
        (self.job / "job.sh").write_text("echo started\nsleep 600\n")
        code = (f"import pathlib, vm_runner, vm_image; vm_runner.run_job(vm_image.image_dir(), "
                f"{str(self.job)!r}, {str(self.tmp / 'work')!r}, clock=vm_runner.Clock('stopped'), "
                "boot_timeout=120, job_timeout=600)")
        runner = subprocess.Popen([sys.executable, "-c", code], cwd=HERE, stdout=subprocess.PIPE, text=True)
        try:
            for line in runner.stdout:
                if "| started" in line:
                    break
            self.assertNotEqual(vms_using(self.tmp), [], "the VM should be running now")
            runner.send_signal(signal.SIGTERM)
            runner.wait(timeout=60)
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()
            runner.stdout.close()
        deadline = time.monotonic() + 10
        while vms_using(self.tmp) and time.monotonic() < deadline:
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
