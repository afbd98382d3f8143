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
forced testbed that fails it stops at once, naming the testbed and why (make
checks that before anything is built: check()). The choice is written to the
work folder for the runs that follow, each of which checks again, and holds,
the parts of the image that it uses (image.py).
"""
import dataclasses
import json
import os
import pathlib
import subprocess

from .. import limits, progress, summary_files
from . import container, emulated, image as image_module, job, keep, kvm

# The order of preference, fastest first: a new testbed is one file and its place here.
ORDER = [container.TESTBED, kvm.TESTBED, emulated.TESTBED]
BY_NAME = {testbed.name: testbed for testbed in ORDER}
SETTING = "TESTBED"

# What select() may take: the file system, the slowest testbed's preparation, and the rest.
SET_UP_LIMIT = limits.set_up(max(t.prepare_limit.seconds for t in ORDER if t.prepare_limit))


class NoTestbed(Exception):
    pass


@dataclasses.dataclass
class Chosen:
    """The testbed a run uses, what the choice recorded (its name, its Wine,
    what was passed over), the image, and the state a kept run left (or None)."""
    testbed: object
    record: dict
    image: object
    state: pathlib.Path = None


def setting():
    value = os.environ.get(SETTING, "") or "auto"
    if value != "auto" and value not in BY_NAME:
        raise NoTestbed(f"{SETTING}='{value}' is not a testbed; use one of auto, {', '.join(BY_NAME)}")
    return value


def unusable(name, problem):
    return NoTestbed(f"{name} cannot be used on this machine: {problem}")


def check():
    """TESTBED, checked before anything is built, with the quick check of a
    testbed asked for by name (tools/settings.py)."""
    wanted = setting()
    if wanted != "auto":
        problem = answered(lambda testbed: testbed.quick_problem(), BY_NAME[wanted])
        if problem:
            raise unusable(wanted, problem)


def answered(check, testbed):
    """What check(testbed) says; a command of it that did not answer in time is its problem."""
    try:
        return check(testbed)
    except subprocess.TimeoutExpired as error:
        command = error.cmd if isinstance(error.cmd, str) else " ".join(map(str, error.cmd))
        return f"{command} did not answer within {error.timeout:g} s"


def choose(wanted, candidates, quick, prove):
    """The testbed to use and one line for each that was passed over.

    wanted: 'auto' or a testbed's name; candidates: testbeds in order of
    preference; quick(t) and prove(t): '' when t can be used, else why not. The
    proofs (which may need the image) run only after every quick check."""
    pool = candidates if wanted == "auto" else [t for t in candidates if t.name == wanted]
    skipped = []
    passed_quick = []
    for testbed in pool:
        problem = answered(quick, testbed)
        if problem:
            skipped.append(f"{testbed.name}: {problem}")
        else:
            passed_quick.append(testbed)
    if wanted != "auto" and skipped:
        raise unusable(wanted, skipped[0].split(': ', 1)[1])
    for testbed in passed_quick:
        problem = answered(prove, testbed)
        if not problem:
            return testbed, skipped
        skipped.append(f"{testbed.name}: {problem}")
        if wanted != "auto":
            raise unusable(wanted, problem)
    raise NoTestbed("no testbed can run the 32-bit program here:\n" + "\n".join(f"  {line}" for line in skipped))


def select(work_dir, clock):
    """Chooses the testbed, makes the image layers it needs, and records the choice in
    work_dir; returns it, prepared, as a Chosen."""
    wanted = setting()
    image = image_module.Image()
    work_dir = pathlib.Path(work_dir)
    work_dir.mkdir(parents=True, exist_ok=True)

    chosen, skipped = choose(wanted, ORDER, lambda testbed: testbed.quick_problem(),
                             lambda testbed: testbed.prove(image, clock, work_dir / "proof"))
    why = f" ({'; '.join(line.splitlines()[0] for line in skipped)})" if skipped else ""
    clock.log(f"testbed: {chosen.name}{' as asked' if wanted != 'auto' else ''}{why}")
    chosen.prepare(image, clock, work_dir)
    record = {"testbed": chosen.name, "wine": chosen.wine_version(image), "skipped": skipped}
    summary_files.choice(work_dir).write_text(json.dumps(record, indent=1) + "\n")
    return Chosen(chosen, record, image)


def recorded(work_dir, clock=None):
    """The testbed chosen for this run (select() wrote it), with the image it
    uses: the parts of it that the testbed needs are checked and held for as
    long as this process runs (and made again if they are gone)."""
    try:
        record = json.loads(summary_files.choice(work_dir).read_text())
    except (OSError, ValueError):
        raise job.TestbedError(f"no testbed has been chosen in {work_dir}; its set-up step did not run") from None
    return prepared(BY_NAME[record["testbed"]], record, work_dir, clock)


def kept(folder, work_dir, clock=None):
    """The testbed that a failed run kept in `folder` (TESTBED_KEEP), with its state."""
    record = keep.read(folder, BY_NAME)
    testbed = BY_NAME[record["testbed"]]
    chosen = prepared(testbed, {"testbed": testbed.name, "skipped": []}, work_dir, clock)
    chosen.record["wine"] = testbed.wine_version(chosen.image)
    chosen.state = pathlib.Path(folder) / keep.STATE
    return chosen


def prepared(testbed, record, work_dir, clock=None):
    try:
        image = image_module.Image()
        testbed.prepare(image, clock or progress.Clock("testbed"), pathlib.Path(work_dir))
    except image_module.ImageError as error:
        raise job.TestbedError(str(error)) from None
    return Chosen(testbed, record, image)
