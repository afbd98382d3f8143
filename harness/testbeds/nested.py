"""Inside the VM of a testbed that hosts others (the emulated one): runs jobs on
another testbed there, as a machine that can take that testbed runs them
itself. make test-routes reaches the testbeds that this machine cannot take
this way (tools/routes.py prepares the jobs).

    python3 -m harness.testbeds.nested TESTBED LIMIT JOB_DIR...

The VM's own file system is the image's, so the testbed's layer is made from
what the VM already has (its adopt_guest_layer()), in a cache in /tmp. The
testbed's kernel modules are loaded, its quick check and proof run with its
nested time scale, then each job runs in turn, within LIMIT seconds each; a
line RESULT_LINE, the job's folder name and its exit code follows each. The
exit code is 0 if every job passed, 1 if one failed, and UNUSABLE (with the
reason) if the testbed cannot be used here.
"""
import pathlib
import subprocess
import sys

from .. import limits, progress
from . import choice, image as image_module, job, vm_layer

RESULT_LINE = "nested: job "
UNUSABLE = 3
CACHE = pathlib.Path("/tmp/nested-cache")


class GuestImage(image_module.Image):
    """The image inside the VM: its file system is the VM's own, already there."""

    def ensure_rootfs(self, clock):
        pass


def guest_image(testbed):
    """An image in a cache of the VM whose file system is the VM's own, with the testbed's layer."""
    image = GuestImage(CACHE)
    image.folder.mkdir(parents=True, exist_ok=True)
    image.rootfs.symlink_to("/")
    disks = [vm_layer.guest_disk(number) for number in range(len(testbed.nested_disks(image)))]
    testbed.adopt_guest_layer(image, disks)
    return image


def main():
    name, limit, *jobs = sys.argv[1:]
    progress.stop_on_signals()
    clock = progress.Clock(f"nested {name}")
    testbed = choice.BY_NAME[name]
    for module in testbed.nesting.modules:
        loaded = subprocess.run(["modprobe", module], capture_output=True, text=True, timeout=limits.TOOL.seconds,
                                check=False)
        if loaded.returncode != 0:
            clock.log(f"{name} cannot be used in this VM: modprobe {module} failed: {loaded.stderr.strip()}")
            sys.exit(UNUSABLE)
    image = guest_image(testbed)
    problem = (choice.answered(lambda t: t.quick_problem(), testbed)
               or choice.answered(lambda t: t.prove(image, clock, pathlib.Path("/tmp/nested/proof"),
                                                    testbed.nesting.time_scale), testbed))
    if problem:
        clock.log(f"{name} cannot be used in this VM: {problem}")
        sys.exit(UNUSABLE)
    failed = False
    for folder in map(pathlib.Path, jobs):
        try:
            run = testbed.run(image, folder, pathlib.Path("/tmp/nested") / folder.name, clock, float(limit))
            exit_code = run.exit_code
        except job.TestbedError as error:
            clock.log(f"{name}: {error}")
            exit_code = 125
        print(f"{RESULT_LINE}{folder.name} exit {exit_code}", flush=True)
        failed = failed or exit_code != 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
