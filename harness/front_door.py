"""The front door (make over scripts/) run as users run it, in a throwaway
copy of the project, so that its build folders and dist/ are the copy's."""
import concurrent.futures
import contextlib
import os
import pathlib
import re
import shutil
import signal
import subprocess

from . import PROJECT_DIR, limits, processes

# Far longer than any make here takes; only a hang reaches it.
HANG = limits.MAKE_IN_TEST.seconds


def copy_project(folder):
    """A fresh copy of the project's sources in folder/project; returns its path."""
    folder = pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)

    def skip(parent, names):
        top = parent == str(PROJECT_DIR)
        return [n for n in names if n == "__pycache__" or (top and n in {".git", "build", "dist"})]
    shutil.copytree(PROJECT_DIR, folder / "project", ignore=skip)
    return folder / "project"


def environment(**settings):
    """This process's environment without any front-door setting, then `settings` (None removes one)."""
    dropped = ("DOWNLOAD_HOST", "ICON", "DIST_NAME", "BUILD_DIR", "RELEASE", "MAKEFLAGS", "MAKELEVEL", "MFLAGS")
    env = {k: v for k, v in os.environ.items() if k not in dropped and not k.startswith(("SIGN_", "ALLOW_"))}
    env.update({k: v for k, v in settings.items() if v is not None})
    return env


def start(project, *args, **settings):
    """Starts make in `project`, in a session of its own (so that it can be signalled as a terminal would)."""
    return subprocess.Popen(["make", "--no-print-directory", "-C", str(project), *args], env=environment(**settings),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def make(project, *args, **settings):
    """Runs make in `project` to its end; the result has .output, stdout and stderr together."""
    return finish(start(project, *args, **settings))


def finish(run):
    """Waits for a make that start() started to end; the result has .output, stdout and stderr together."""
    try:
        stdout, stderr = run.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        stop(run)
        stdout, stderr = run.communicate()
        stderr += f"\n(make {' '.join(run.args[4:])} hung: stopped after {HANG} s)"
    result = subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)
    result.output = stdout + stderr
    return result


def stop(run):
    """Kills a make that start() started and has not been waited for, and every process under it
    (build.sh runs its steps in process groups of their own)."""
    for pid in [*processes.descendants(run.pid), run.pid]:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


class Beside:
    """A make started now, that goes on beside the tests that come before the one that checks it."""

    def __init__(self, project, *args, **settings):
        self.run = start(project, *args, **settings)
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.result = self.pool.submit(finish, self.run)

    def stop(self):
        """Ends it, if it has not ended: when no test checked it."""
        if not self.result.done():  # make not yet waited for, so its PID is still its own
            stop(self.run)
        self.pool.shutdown()


def summary(result, key):
    """The value of a summary line (Program:, Host:, Icon: ...) that make printed, or None."""
    found = re.search(rf"^{key}:\s+(.*)$", result.stdout, re.M)
    return found.group(1) if found else None
