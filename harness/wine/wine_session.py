"""A Wine session: the program run under Wine and answered from outside, for
as long as a `with` lasts.

A session has a Wine prefix (wine_prefix.py) and, unless it is given a
display, a virtual X display of its own, on which every window mapped while
the program runs is seen (virtual_display.py). Each start runs the program
with `wine PROGRAM`, one copy per answer, while the box driver
(harness/win32/box_driver.exe, under the same Wine) finds each box, reads it back
and answers it (driver_protocol.py). The addresses that the program has Wine's
shell open go to the address recorder (address_recorder.py), the only browser
that Wine's launcher then knows, which writes them down, unless the session is
told to leave Wine's own browser in place.

The same harness runs the x86_64 twin under this machine's 64-bit Wine and
the shipped 32-bit program under 32-bit Wine on a testbed; the environment
says which Wine (wine_prefix.WineSetup). Each step's time limit lies inside
the session's budget (limits.py); every process a session starts carries
its run's token, and a session signals only its own (run_ownership.py)."""
import contextlib
import os
import pathlib
import select
import shutil
import subprocess
import time

from ..processes import ancestors, dies_with_parent
from .. import PROJECT_DIR, limits
from ..lines import Lines, read_available
from ..testbeds import recipe
from . import address_recorder, driver_protocol, wine_prefix
from .reporting import HarnessError, log, require_built
from .run_ownership import RUN_TOKEN, kill_those_of, new_token, processes_with_token
from .virtual_display import VirtualDisplay, WindowWatcher

# The folders of ready prefixes (ready_prefix()) start with this.
READY = "ready-prefix-"
HTTP_HANDLER_KEY = "HKCR\\http\\shell"
HTTP_HANDLER_HIVE_KEY = "HKEY_CLASSES_ROOT\\http\\shell"  # the same key, as a registry file names it
WARM_UP = ["cmd", "/c", "exit"]
# What the driver's desktop check says when windows cannot be made yet, and
# when they can (box_driver.cpp); ready, it holds the desktop until its input ends.
DESKTOP_NOT_UP = "error desktop:"
DESKTOP_READY = "desktop ready"
DESKTOP_HOLDER = "--desktop"
WINE_START_FAILURE = "ShellExecuteEx failed: Internal error"
# Wine's own failure to lay out a new process's memory, before anything in the
# process runs; seen now and then when the driver starts on a busy machine.
PROCESS_START_FAILURE = "failed to map the shared user data"
# Wine's error channel alone: silent on a good start, and the first thing to
# read when a start goes wrong.
WINE_ERRORS_ONLY = "-all,err+all"


class DriverDidNotStart(HarnessError):
    """Wine could not start the driver's process: nothing of the start has run yet."""


class WineSession:
    """A Wine prefix, a display and an address recorder, for as long as the `with` lasts.

    program, driver: the program to start and the box driver (None for
    sessions that start nothing, or answer nothing). display: an X display
    to use, or None for a virtual one of the session's own. shared: the
    display, with Wine's server, services and desktop on it, belongs to a
    session that stands for a whole run of the end-to-end stage (stage.py):
    this one neither starts nor ends them, watches that display, and closes by
    ending what its own starts left running; holder: the PID of that
    session's desktop's holder, which is none of this one's starts. record_addresses:
    whether the address recorder takes what the program has Wine's shell open
    (False leaves the machine's browser in place). token: the test
    run's token (RunClaim); None for a session that is a run of its own (make
    run, soak, bench). budget: a limits.Budget, shared by sessions that
    must end within one test; None for no overall limit beyond each step's
    own. prefix: the prefix folder, if not work_dir/prefix. starts: False for a
    session that only makes its prefix and reads Wine's version: it starts no
    Wine server and services of its own, which would only be ended again."""

    def __init__(self, work_dir, program, driver, display=None, record_addresses=True, token=None,
                 budget=None, setup=None, prefix=None, shared=False, holder=None, starts=True):
        self.setup = setup or wine_prefix.WineSetup.from_environment()
        self.budget = budget or limits.Budget()
        self.work_dir = pathlib.Path(work_dir).resolve()
        self.prefix = pathlib.Path(prefix).resolve() if prefix else self.work_dir / "prefix"
        self.program = pathlib.Path(program).resolve() if program else None
        self.driver = pathlib.Path(driver).resolve() if driver else None
        self.record_addresses = record_addresses
        self.own_display = display is None
        self.shared = shared
        self.starts = starts
        self.display_name = display
        self.display = None
        self.display_pid = None
        self.desktop_holder = None
        self.shared_holder = holder
        self.token = token or new_token()
        self.browser_dir = self.work_dir / "browser"
        self.record = self.browser_dir / "opened.txt"

    # Set-up and tear-down.

    def __enter__(self):
        try:
            require_built(*(path for path in (self.program, self.driver) if path is not None))
            self.work_dir.mkdir(parents=True, exist_ok=True)
            if self.own_display:
                self.display = VirtualDisplay(self.env(), self.budget, self.work_dir / "xvfb.log")
                self.display_name = self.display.name
                self.display_pid = self.display.process.pid
                log(f"virtual display {self.display_name}")
            elif self.shared:
                self.display_pid = self._shared_display()
            if self.record_addresses:
                self._place_address_recorder()
            if not wine_prefix.is_made(self.prefix):
                shutil.rmtree(self.prefix, ignore_errors=True)
                wine_prefix.make_prefix(self.setup, self.prefix, self.env(), self.budget,
                                        self.own_display or self.shared, self.record_addresses,
                                        self.work_dir / "settings.reg")
            if self.starts and not self.shared:
                # One server for the whole session, so each start does not pay for a
                # new one; it ends by itself 30 seconds after its last client if the
                # session is ever killed before it can stop it.
                subprocess.run([self.setup.wineserver, "-p30"], env=self.env(), check=True,
                               timeout=self.budget.limit(limits.SERVER))
                self._start_services()
        except BaseException:
            with contextlib.suppress(HarnessError):
                self.close()
            raise
        return self

    def __exit__(self, exc_type, *exc):
        try:
            self.close()
        except HarnessError as error:
            if exc_type is None:
                raise
            log(str(error))  # the error already on its way says more
        return False

    def close(self):
        """Ends Wine's server and the display (a shared session, only what its
        starts left running); raises if anything of this session had to be
        killed, since a clean run leaves nothing behind."""
        if self.shared:
            strays = self.kill_leftovers()
            if strays:
                raise HarnessError(f"processes still running after the session closed (now killed): {strays}")
            return
        self._release_desktop()
        with contextlib.suppress(Exception):
            subprocess.run([self.setup.wineserver, "-k"], env=self.env(), timeout=self.budget.seconds(limits.SERVER),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with contextlib.suppress(Exception):
            wine_prefix.wait_for_server(self.setup, self.env(), self.budget, cut=False)
        if self.display is not None:
            self.display.stop()
        strays = self.kill_all()
        if strays:
            raise HarnessError(f"processes still running after the session closed (now killed): {strays}")

    def env(self, recorder_on_path=True, recorder_fails=False):
        """The environment of everything the session runs: Wine's settings, the
        run's token, and the address recorder (on PATH unless told otherwise)."""
        env = dict(os.environ)
        env.update(wine_prefix.wine_env(self.setup, self.prefix, self.display_name))
        env[RUN_TOKEN] = self.token
        path = env.get("PATH", "/usr/bin:/bin")
        if self.record_addresses:
            env[address_recorder.RECORD_VARIABLE] = str(self.record)
            env.pop(address_recorder.FAIL_VARIABLE, None)
            if recorder_fails:
                env[address_recorder.FAIL_VARIABLE] = "yes"
            if recorder_on_path:
                path = f"{self.browser_dir}:{path}"
        env["PATH"] = path
        return env

    def wine_version(self):
        return wine_prefix.version(self.setup, self.env(), self.budget)

    def _place_address_recorder(self):
        """A copy of the address recorder, under the name Wine's launcher looks for."""
        self.browser_dir.mkdir(parents=True, exist_ok=True)
        browser = self.browser_dir / wine_prefix.BROWSER_NAME
        shutil.copyfile(address_recorder.__file__, browser)
        browser.chmod(0o755)

    def _start_services(self):
        """Starts Wine's background services now, detached from any pipe of ours,
        with the session's first command: for a session that shows windows, the
        driver's check that Wine's desktop is up (_desktop_ready), else an empty
        command. Wine's first command of a new server has been seen to fail
        while starting its child, about once in 350 sessions; then it is run
        once more."""
        if self.driver is not None:
            self._desktop_ready()
        else:
            wine_prefix.run_once_more_on(WINE_START_FAILURE, self.setup, WARM_UP, self.env(), self.budget,
                                         limits.WINE_COMMAND)

    def _desktop_ready(self):
        """Has Wine start its desktop (explorer.exe), with its display driver,
        before anything of ours shows a window, and keeps it up until the
        session closes. Wine waits only a short while for the desktop of the
        process that first needs it, and on a busy machine a window then fails
        for want of a display driver; it also closes the desktop a few seconds
        after the last process that uses it has ended, and its server soon
        after. So the driver's check (box_driver --desktop) runs until windows
        can be made, within the session's own limit for it, and the one that
        succeeds stays as the desktop's holder. Wine's start failure is run
        once more, as for any first command; any other failure stops the session."""
        limit = self.budget.limit(limits.DESKTOP)
        deadline = time.monotonic() + limit
        start_failures = 0
        while True:
            self.desktop_holder, checked = self._hold_desktop(deadline, limit)
            if self.desktop_holder is not None:
                return
            said = (checked.stdout.strip().splitlines() or ["nothing"])[-1]
            if WINE_START_FAILURE in checked.stdout and not start_failures:
                start_failures += 1
                log(f"{said}; running it once more")
            elif not said.startswith(DESKTOP_NOT_UP):
                raise HarnessError(f"wine {self.driver.name} --desktop failed ({checked.returncode}): "
                                   f"{checked.stdout.strip()}")
            elif time.monotonic() >= deadline:
                raise HarnessError(f"{self.budget.overrun(limits.DESKTOP, limit)}: windows still cannot be shown; "
                                   f"the last check said: {said}")
            else:
                log(f"Wine's desktop is not up yet ({said}); checking again")

    def _hold_desktop(self, deadline, limit):
        """Starts the driver's desktop check; returns it, still running, once it
        says the desktop is ready, else None and how it ended (its exit code and output)."""
        holder = subprocess.Popen([self.setup.wine, str(self.driver), DESKTOP_HOLDER], env=self.env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  preexec_fn=dies_with_parent())
        out = holder.stdout.fileno()
        ended = os.pidfd_open(holder.pid)
        said = []
        lines = Lines()
        try:
            while DESKTOP_READY not in said:
                ready, _, _ = select.select([out, ended], [], [], max(0, deadline - time.monotonic()))
                if not ready:
                    raise HarnessError(f"wine {self.driver.name} {DESKTOP_HOLDER}: "
                                       f"{self.budget.overrun(limits.DESKTOP, limit)}; it had said: {said}")
                chunk = os.read(out, 65536) if out in ready else b""
                said += lines.feed(chunk)
                if chunk:
                    continue
                # It has ended, or its output has. What it wrote is in the pipe by now, but the
                # Wine services that started with it may hold the pipe open long after.
                while chunk := read_available(out, 0):
                    said += lines.feed(chunk)
                said += lines.rest()
                holder.wait(timeout=max(0, deadline - time.monotonic()))
                return None, subprocess.CompletedProcess(holder.args, holder.returncode, "\n".join(said))
            return holder, None
        except subprocess.TimeoutExpired as error:
            raise HarnessError(f"wine {self.driver.name} {DESKTOP_HOLDER}: its output ended, but it did not "
                               f"({self.budget.overrun(limits.DESKTOP, limit)}); it had said: {said}") from error
        finally:
            os.close(ended)
            if DESKTOP_READY not in said:
                self._end(holder)

    def _release_desktop(self):
        """Lets the desktop's holder end (its input ends), within the limit of a process's end."""
        if self.desktop_holder is not None:
            self._end(self.desktop_holder, self.budget.seconds(limits.PROCESS_END))
            self.desktop_holder = None

    @staticmethod
    def _end(process, grace=0):
        with contextlib.suppress(OSError):
            process.stdin.close()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()

    def _shared_display(self):
        """The PID of the shared session's display server, found among the run's processes by its display."""
        for pid, cmd in self.our_processes().items():
            words = cmd.split()
            if words[:1] and words[0].endswith("/Xvfb") and self.display_name in words[1:2]:
                return pid
        raise HarnessError(f"the virtual display {self.display_name} of this run is not running")

    def _wine(self, args, timeout=limits.WINE_COMMAND, check=True):
        return wine_prefix.run(self.setup, args, self.env(), self.budget, timeout, check)

    def _spawn(self, args, env, name, stdout=subprocess.DEVNULL):
        """Starts a Wine process whose errors (and those of whatever it starts,
        Wine's desktop among them when it is the first to need it) are kept in
        the session's NAME-stderr.log, for a failed start to show."""
        with open(self._errors_file(name), "wb") as errors:
            return subprocess.Popen(args, env={**env, "WINEDEBUG": WINE_ERRORS_ONLY}, stdout=stdout, stderr=errors,
                                    preexec_fn=dies_with_parent())

    def _errors_file(self, name):
        return self.work_dir / f"{name}-stderr.log"

    def _wine_said(self, name):
        said = self._errors_file(name).read_text(errors="replace").strip()[-2000:]
        return f"; Wine said: {said}" if said else "; Wine said nothing"

    def _copies_state(self, programs):
        """How each copy of the program stands, and what Wine said for it."""
        states = []
        for number, program in enumerate(programs, 1):
            code = program.poll()
            state = "still running" if code is None else f"ended with code {code}"
            states.append(f"copy {number} (pid {program.pid}) {state}{self._wine_said(f'program-{number}')}")
        return "; ".join(states)

    # Starting the program.

    def start(self, actions, args=(), describe=False, shot=None, recorder_on_path=True, recorder_fails=False,
              wait_for_browser=True, program=None):
        """Starts one copy of the program (or `program`) per action, answers each
        box with its action through the driver, and waits for every copy to
        end and then, unless told otherwise, for the browser hand-off to finish.
        A driver that Wine could not start is started once more."""
        program = pathlib.Path(program or self.program)
        require_built(program)
        self.record.unlink(missing_ok=True)
        env = self.env(recorder_on_path, recorder_fails)
        limit, stage = self.budget.start_limits(len(actions))
        # The display watcher and the driver start first, so they are already
        # watching when the program starts; the driver holds the boxes until the
        # watcher has seen them.
        watcher = self._watch_display()
        go_file = self.work_dir / "go"
        go_file.unlink(missing_ok=True)
        command = driver_protocol.command(self.setup.wine, self.driver, program.name, actions, stage, describe,
                                          wine_prefix.windows_path(shot) if shot else None,
                                          wine_prefix.windows_path(go_file) if watcher else None)
        def drive():
            return self._drive(command, [self.setup.wine, str(program), *args], len(actions), env, limit,
                               watcher, go_file, stage)
        try:
            try:
                lines, pids, launched_at, exit_codes = drive()
            except DriverDidNotStart as error:
                log(f"{error}; running it once more")
                lines, pids, launched_at, exit_codes = drive()
        finally:
            mapped = watcher.stop() if watcher else []
        if wait_for_browser:
            self.wait_for_browser_hand_off()
        result = driver_protocol.StartResult(exit_codes, lines, launched_at, self.recorded_addresses(), pids, mapped)
        log(f"{program.name}{' with arguments' if args else ''}, answered {','.join(actions)}: exit codes "
            f"{exit_codes} {time.monotonic() - launched_at:.1f} s after the start; "
            f"{len(result.addresses)} address(es) handed to the browser")
        if watcher:
            self._require_every_box_seen(pids, mapped)
        return result

    def _watch_display(self):
        """A watcher of the session's own display (or the shared one), or None
        when the session shows the program on a display it was given."""
        if not (self.own_display or self.shared):
            return None
        if self.display is not None:
            self.display.check_alive()
        return WindowWatcher(self.display_name)

    def _drive(self, driver_command, program_command, copies, env, limit, watcher, go_file, stage):
        """Runs the driver and, once it is watching, `copies` copies of the
        program; once the driver holds their boxes, lets it answer them as soon
        as the watcher has seen them (or `stage` seconds have passed: a box it
        never saw fails the start afterwards); waits for all of them to end
        within `limit` seconds, and kills whichever has not. Returns the
        driver's lines with the moments they came, the programs' PIDs, the
        moment they started and their exit codes."""
        deadline = time.monotonic() + limit
        driver = self._spawn(driver_command, env, "driver", stdout=subprocess.PIPE)
        programs = []
        lines = []
        launched_at = None
        try:
            for line, seen_at in driver_protocol.read_lines(driver, deadline):
                lines.append((line, seen_at))
                if line == driver_protocol.WAITING and not programs:
                    launched_at = time.monotonic()
                    programs = [self._spawn(program_command, env, f"program-{number}")
                                for number in range(1, copies + 1)]
                elif line == driver_protocol.HOLDING:
                    watcher.wait_for([(program.pid, driver_protocol.NOTICE_CAPTION) for program in programs],
                                     min(stage, max(0, deadline - time.monotonic())))
                    go_file.write_text("go\n")
            driver.wait(timeout=max(0, deadline - time.monotonic()))
            failure = driver_protocol.failure(driver.returncode, [line for line, _ in lines])
            if failure:
                said = self._wine_said('driver')
                if not lines and PROCESS_START_FAILURE in said:
                    raise DriverDidNotStart(f"{failure}{said}")
                raise HarnessError(f"{failure}{said}; {self._copies_state(programs)}")
            exit_codes = [program.wait(timeout=max(0, deadline - time.monotonic())) for program in programs]
        except subprocess.TimeoutExpired as error:
            said = [line for line, _ in lines]
            raise HarnessError(f"{self.budget.overrun(limits.start(copies), limit)}; the driver had said: "
                               f"{said}") from error
        finally:
            for process in [driver, *programs]:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            driver.stdout.close()
        return lines, [program.pid for program in programs], launched_at, exit_codes

    @staticmethod
    def _require_every_box_seen(pids, mapped):
        unseen = [pid for pid in pids if (pid, driver_protocol.NOTICE_CAPTION) not in mapped]
        if unseen:
            raise HarnessError(f"the display never showed the box of process {unseen}, so it cannot vouch "
                               f"that no other window was shown; it saw {mapped}")

    # What the program left behind: the shell's hand-off and our browser.

    def our_processes(self, *name_parts):
        """{pid: command line} of this session's live processes whose command line has any of name_parts."""
        return {pid: cmd for pid, cmd in processes_with_token(self.token).items()
                if not name_parts or any(part in cmd.lower() for part in name_parts)}

    def recorded_addresses(self):
        return self.record.read_text().splitlines() if self.record.exists() else []

    def browser_processes(self):
        return self.our_processes(wine_prefix.BROWSER_NAME, "slow_browser")

    def busy_processes(self):
        """{pid: command line} of this session's processes other than Wine's own
        services, the desktop's holder, the virtual display and its helpers (its keymap compiler)."""
        holder = self.desktop_holder.pid if self.desktop_holder else self.shared_holder
        return {pid: cmd for pid, cmd in self.our_processes().items()
                if not wine_prefix.is_wine_service(cmd) and pid != holder
                and self.display_pid not in [pid, *ancestors(pid)]}

    def wait_for_browser_hand_off(self):
        """Waits until everything the start set going has ended (Wine's browser
        launcher and our browsers above all), so that every address the program
        asked for has been written down. A process that hands off to another
        starts it before it ends itself (the program forks the launcher while
        its ShellExecuteA runs, the launcher starts the browser), so the chain
        is never empty until it has ended: it has, once a few reads in a row
        find nothing of it running."""
        limit = self.budget.limit(limits.HAND_OFF)
        deadline = time.monotonic() + limit
        quiet_reads = 0
        while quiet_reads < limits.HAND_OFF_QUIET_READS:
            busy = self.busy_processes()
            quiet_reads = 0 if busy else quiet_reads + 1
            if busy and time.monotonic() > deadline:
                raise HarnessError(f"{self.budget.overrun(limits.HAND_OFF, limit)}: {list(busy.values())}")
            time.sleep(0.02)

    def end_browsers(self):
        self._kill(self.browser_processes())

    def kill_leftovers(self):
        """Kills this session's processes that are not Wine's own services or the
        display's, and says which they were: after a start, nothing of it may still run."""
        return self._kill(self.busy_processes())

    def kill_all(self):
        """Kills every process of this session, and says which they were."""
        return self._kill(self.our_processes())

    def _kill(self, processes):
        return kill_those_of(processes, self.token, self.budget.seconds(limits.PROCESS_END))

    # The handler for web addresses, for starts that must not reach Wine's own.

    @contextlib.contextmanager
    def http_handler(self, command=None):
        """Replaces the shell's handler for http addresses with `command` (a
        Windows command line with "%1" for the address), or removes it if None.
        Each change is one import of a registry file that first deletes the key
        ([-KEY]) and then writes what it is to hold: the new handler, and at the
        end what an export of the key held before."""
        saved = self.work_dir / "http-handler.reg"
        change = self.work_dir / "http-handler-change.reg"
        self._wine(["reg", "export", HTTP_HANDLER_KEY, wine_prefix.windows_path(saved), "/y"])
        header, _, before = saved.read_bytes().decode("utf-16").partition("\r\n")
        handler = "" if command is None else (f"[{HTTP_HANDLER_HIVE_KEY}\\open\\command]\r\n"
                                              f"@={registry_string(command)}\r\n")
        self._import(change, f"{header}\r\n\r\n[-{HTTP_HANDLER_HIVE_KEY}]\r\n\r\n{handler}")
        try:
            yield
        finally:
            self._import(change, f"{header}\r\n\r\n[-{HTTP_HANDLER_HIVE_KEY}]\r\n{before}")

    def _import(self, path, text):
        """Imports a registry file with `text`, written as reg writes its own (UTF-16, with its mark)."""
        path.write_bytes(text.encode("utf-16"))
        self._wine(["reg", "import", wine_prefix.windows_path(path)])


def ready_prefix(setup, folder, budget, makers=("harness.wine.wine_session",)):
    """A ready prefix for the setup's Wine, kept in `folder` for sessions to copy: made if
    missing, in a folder of its own that is renamed into place only once it is whole; those
    of another Wine, or of older code, are removed. Its name holds a hash of the Wine and of
    `makers`, the modules whose code decides what goes into it (and what they import)."""
    version = wine_prefix.version(setup, wine_prefix.wine_env(setup, folder / "version-prefix"), budget)
    folder = pathlib.Path(folder)
    ready = folder / f"{READY}{recipe.key(PROJECT_DIR, list(makers), [setup.wine, setup.arch, version])}"
    for old in folder.glob(f"{READY}*"):
        if old != ready:
            shutil.rmtree(old, ignore_errors=True)  # of another Wine or code, or left half-made
    if wine_prefix.is_made(ready):
        return ready
    making = ready.with_name(f"{ready.name}.making")
    try:
        with WineSession(making.with_name(f"{making.name}-work"), None, None, setup=setup, prefix=making,
                         budget=budget, starts=False):
            pass
        os.rename(making, ready)
    finally:
        for scratch in (making, making.with_name(f"{making.name}-work")):
            shutil.rmtree(scratch, ignore_errors=True)
    return ready


def registry_string(text):
    """`text` as a string value of a registry file: quoted, its backslashes and quotes escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
