"""Which testbed runs the shipped 32-bit program: the fastest one that this
machine proves it can use.

TESTBED (from the environment) is one of:
  auto       the first of ORDER whose proof passes (the default)
  container  the image's file system on this machine's kernel: proven by
             running the image's own 32-bit Wine loader in it
  kvm        the image in a VM with KVM: proven by a short boot of the
             image's kernel under KVM that reaches its init
  emulated   the image in a VM under software emulation: works everywhere

A testbed's quick check (what can be seen without the image) comes first; a
forced testbed that fails it stops at once, naming the testbed and why. The
choice is written to the work folder for the runs that follow.
"""
import json
import os
import pathlib

from .. import summary_files
from . import container, emulated, image as image_module, job, kvm

# The order of preference, fastest first: a new testbed is one file and its place here.
ORDER = [container.TESTBED, kvm.TESTBED, emulated.TESTBED]
BY_NAME = {testbed.name: testbed for testbed in ORDER}
SETTING = "TESTBED"

# What select() may take, beyond making the file system and the slowest
# testbed's preparation: the quick checks, the proofs, the kernel's copy.
SET_UP_SPARE = 600
SET_UP_LIMIT = image_module.MMDEBSTRAP_TIMEOUT + max(t.prepare_limit for t in ORDER) + SET_UP_SPARE


class NoTestbed(Exception):
    pass


def setting():
    value = os.environ.get(SETTING, "") or "auto"
    if value != "auto" and value not in BY_NAME:
        raise NoTestbed(f"{SETTING}='{value}' is not a testbed; use one of auto, {', '.join(BY_NAME)}")
    return value


def choose(wanted, candidates, quick, prove):
    """The testbed to use and one line for each that was passed over.

    wanted: 'auto' or a testbed's name; candidates: testbeds in order of
    preference; quick(t) and prove(t): '' when t can be used, else why not. The
    proofs (which may need the image) run only after every quick check."""
    pool = candidates if wanted == "auto" else [t for t in candidates if t.name == wanted]
    skipped = []
    passed_quick = []
    for testbed in pool:
        problem = quick(testbed)
        if problem:
            skipped.append(f"{testbed.name}: {problem}")
        else:
            passed_quick.append(testbed)
    if wanted != "auto" and skipped:
        raise NoTestbed(f"{wanted} cannot be used on this machine: {skipped[0].split(': ', 1)[1]}")
    for testbed in passed_quick:
        problem = prove(testbed)
        if not problem:
            return testbed, skipped
        skipped.append(f"{testbed.name}: {problem}")
        if wanted != "auto":
            raise NoTestbed(f"{wanted} cannot be used on this machine: {problem}")
    raise NoTestbed("no testbed can run the 32-bit program here:\n" + "\n".join(f"  {line}" for line in skipped))


def select(work_dir, clock):
    """Chooses the testbed, makes the image layers it needs, and records the choice in work_dir."""
    wanted = setting()
    work_dir = pathlib.Path(work_dir)
    work_dir.mkdir(parents=True, exist_ok=True)
    image = image_module.Image()

    def prove(testbed):
        image.ensure_rootfs(clock)
        return testbed.prove(image, clock, work_dir / "proof")

    chosen, skipped = choose(wanted, ORDER, lambda testbed: testbed.quick_problem(), prove)
    why = f" ({'; '.join(line.splitlines()[0] for line in skipped)})" if skipped else ""
    clock.log(f"testbed: {chosen.name}{' as asked' if wanted != 'auto' else ''}{why}")
    image.ensure_rootfs(clock)
    chosen.prepare(image, clock, work_dir)
    record = {"testbed": chosen.name, "wine": chosen.wine_version(image), "skipped": skipped}
    summary_files.choice(work_dir).write_text(json.dumps(record, indent=1) + "\n")
    return record


def recorded(work_dir):
    """The testbed chosen for this run (select() wrote it), with the image it uses."""
    try:
        record = json.loads(summary_files.choice(work_dir).read_text())
    except (OSError, ValueError):
        raise job.TestbedError(f"no testbed has been chosen in {work_dir}; its set-up step did not run") from None
    return BY_NAME[record["testbed"]], record, image_module.Image()
