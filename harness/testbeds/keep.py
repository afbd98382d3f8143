"""A failed run's testbed, kept to look at (TESTBED_KEEP=yes): the run's work
folder (its job folder, its logs) with the testbed's state (a VM's root disk
overlay, a container's /tmp), moved into the image's cache under kept/, where
make testbed-shell opens a shell on it (TESTBED_KEPT) and make testbed-clean
deletes it."""
import json
import os
import pathlib
import shlex
import shutil
import tempfile
import time

from .. import setting_files
from . import cache, job

SETTING = "TESTBED_KEEP"
# The setting that names a kept folder, for make testbed-shell.
KEPT_SETTING = "TESTBED_KEPT"
STATE = "state"
RECORD = cache.KEPT_RECORD


def wanted():
    """Whether TESTBED_KEEP asks for failed runs' testbeds to be kept; a value it cannot be is refused."""
    value = os.environ.get(SETTING, "") or "no"
    if value not in ("yes", "no"):
        raise job.TestbedError(f"{SETTING}='{value}' is neither yes nor no")
    return value == "yes"


def state_folder(work_dir):
    """Where a run keeps its testbed's state, if it is to be kept (None if not):
    emptied first, since every run starts from a clean testbed and keeps only its own."""
    if not wanted():
        return None
    state = pathlib.Path(work_dir) / STATE
    shutil.rmtree(state, ignore_errors=True)
    return state


def keep(work_dir, testbed, variant, leave=()):
    """Moves what the failed run's work folder holds, but the names in `leave`,
    into a new folder of its own in the cache, named after the moment, the run
    and the testbed; returns that folder."""
    kept = cache.cache_root() / cache.KEPT
    kept.mkdir(parents=True, exist_ok=True)
    folder = pathlib.Path(tempfile.mkdtemp(prefix=f"{time.strftime('%Y%m%d-%H%M%S')}-{variant}-{testbed}-",
                                           dir=kept))
    folder.chmod(0o755)
    for entry in pathlib.Path(work_dir).iterdir():
        if entry.name not in leave:
            shutil.move(str(entry), str(folder / entry.name))
    (folder / RECORD).write_text(json.dumps({"testbed": testbed, "variant": variant}) + "\n")
    return folder


def how_to_open(folder):
    return f"{KEPT_SETTING}={shlex.quote(str(folder))} make testbed-shell"


def read(folder, known):
    """What a kept folder records: which testbed (one of `known`, by name), which run."""
    try:
        text = setting_files.read_text(pathlib.Path(folder) / RECORD)
    except ValueError as why:
        raise job.TestbedError(f"{KEPT_SETTING} names {folder}, whose {RECORD} {why}") from None
    if text is None:
        raise job.TestbedError(f"{folder} is not a testbed that a failed run kept (it has no {RECORD})")
    try:
        record = json.loads(text)
    except ValueError:
        record = None
    if not isinstance(record, dict) or not isinstance(record.get("testbed"), str):
        raise job.TestbedError(f"{folder}/{RECORD} is damaged: it does not name the testbed that was kept")
    if record["testbed"] not in known:
        raise job.TestbedError(f"{folder} keeps a testbed named {record['testbed']!r}, which this checkout does not "
                               f"have (it has {', '.join(known)})")
    return record
