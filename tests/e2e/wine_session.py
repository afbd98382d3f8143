"""The one place that sets up Wine for running the expiry notice for real.

A WineSession is a virtual X display (Xvfb), a Wine prefix of our own, and a
stand-in web browser that writes down every address it is handed. Inside it
the real program is started as a person would start it, and the box driver
(tests/e2e/driver/box_driver.exe, also run under Wine) finds the notice on the
screen, reads it back and answers it.

The same harness runs the x86_64 twin under this machine's 64-bit Wine and the
shipped 32-bit program under 32-bit Wine inside the test VM; the environment
says which Wine to use (see Setup).

Every process the harness starts carries a token of its test run in its
environment, and only processes proven to carry it are ever signalled. Every
wait has a limit, and the limits nest: a driver stage is shorter than a start,
a start shorter than what is left of the test's own budget, which ends before
CTest's limit for the test.
"""
import collections
import contextlib
import ctypes
import dataclasses
import fcntl
import os
import pathlib
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid

BROWSER_NAME = "expired-e2e-browser"
RUN_TOKEN = "EXPIRED_E2E_RUN"
SCREEN = (2560, 1440)  # wide enough for the box of the longest host the build accepts
FIRST_DISPLAY = 90  # well away from :0 and the other numbers that desktops use

# Limits in seconds on this machine; Setup.scale stretches them where Wine is slower.
DRIVER_STAGE = 20  # the driver: finding the boxes, each box going away, the exit
WINE_COMMAND = 60  # one wine command of the set-up (reg, cmd)
PREFIX_CREATION = 180
SERVER_STOP = 30
CLEANUP_RESERVE = 90  # kept back from a test's budget for closing the session
HAND_OFF_QUIET = 0.5  # nothing running for this long ends a browser hand-off

# Wine's own processes that live as long as its server does.
SESSION_SERVICES = {"wineserver", "wineserver64", "wineserver32", "services.exe", "winedevice.exe",
                    "plugplay.exe", "explorer.exe", "svchost.exe", "rpcss.exe", "xvfb"}

# Mono and Gecko install prompts off, desktop menu entries off, debug output off.
WINE_QUIET = {
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
}

# Settings for a prefix on the virtual display, which has no window manager:
# Wine manages and decorates its windows itself (otherwise it waits two seconds
# for a window manager whenever a window closes).
VIRTUAL_DISPLAY_SETTINGS = """
[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Decorated"="N"
"Managed"="N"
"""

# Settings for a prefix whose shell must hand web addresses to the stand-in
# browser only, never to a real browser that the machine might have.
STAND_IN_BROWSER_SETTINGS = f"""
[HKEY_CURRENT_USER\\Software\\Wine\\WineBrowser]
"Browsers"="{BROWSER_NAME}"
"""

HTTP_HANDLER_KEY = "HKCR\\http\\shell"


class HarnessError(Exception):
    """The harness itself could not do its job: a missing tool, a hang, a stray."""


def log(message):
    print(f"e2e: {message}", flush=True)


@dataclasses.dataclass
class Setup:
    """Which Wine runs the programs, and how much slower than here it is."""
    wine: str = "/usr/lib/wine/wine64"
    wineserver: str = "/usr/lib/wine/wineserver64"
    arch: str = "win64"
    scale: float = 1.0
    prefix_template: str = ""

    @classmethod
    def from_environment(cls):
        setup = cls()
        setup.wine = os.environ.get("EXPIRED_WINE", setup.wine)
        setup.wineserver = os.environ.get("EXPIRED_WINESERVER", setup.wineserver)
        setup.arch = os.environ.get("EXPIRED_WINEARCH", setup.arch)
        setup.scale = float(os.environ.get("EXPIRED_TIME_SCALE", setup.scale))
        setup.prefix_template = os.environ.get("EXPIRED_PREFIX_TEMPLATE", "")
        for tool in (setup.wine, setup.wineserver):
            if not os.access(tool, os.X_OK):
                raise HarnessError(f"{tool} not found; run scripts/install-deps.sh test")
        return setup

    def seconds(self, limit):
        return limit * self.scale


def windows_path(path):
    """The path as Windows programs under Wine see it: drive Z: is the Unix root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def _die_with_parent():
    """Runs in a child before exec: if the harness dies, the child is told to stop."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


# Which processes are ours.

def _process_info(pid):
    """(command line, environment entries) of a live process, or None."""
    try:
        cmdline = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        environ = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return None
    return cmdline.strip(), environ


def processes_with_token(token):
    """{pid: command line} of the live processes that carry the run's token."""
    marker = f"{RUN_TOKEN}={token}".encode()
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            info = _process_info(entry.name)
            if info and marker in info[1]:
                found[int(entry.name)] = info[0]
    return found


def kill_if_ours(pid, token):
    """Kills the process only if it still carries the token: the check is made
    on a pidfd, which cannot come to name another process if the PID is reused."""
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        info = _process_info(pid)
        if not info or f"{RUN_TOKEN}={token}".encode() not in info[1]:
            return False
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        return True
    except OSError:
        return False
    finally:
        os.close(pidfd)


def _stat_field(pid, index):
    """Field `index` of /proc/PID/stat, counted from the state after the command
    name (0: state, 1: parent PID, 19: start time), or None if there is none."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[index]
    except (OSError, IndexError):
        return None


def start_time(pid):
    """When the process started, in clock ticks since boot: with the PID, it
    names one process for good, even after the PID has been reused."""
    return _stat_field(pid, 19)


def _ancestors(pid):
    """The PIDs of the process's parent, its parent's parent, and so on."""
    found = []
    while pid > 1:
        parent = _stat_field(pid, 1)
        if parent is None:
            break
        pid = int(parent)
        found.append(pid)
    return found


def is_session_service(cmdline):
    program = cmdline.split(" ", 1)[0].replace("\\", "/").rsplit("/", 1)[-1].lower()
    return program in SESSION_SERVICES


class RunClaim:
    """One test run's hold on a work folder: a token that marks its processes,
    written down by the run's first step for the later ones. A run started while
    another one holds the folder stops at once and says so.

    The claim names the run's process (CTest) by PID and start time, so it
    lapses by itself when that process ends and is never given back: a step
    that CTest repeats (--repeat) still finds it, and the next run takes over."""

    def __init__(self, work_dir):
        self.work_dir = pathlib.Path(work_dir)
        self.file = self.work_dir / "run-owner"

    @staticmethod
    def _run_id():
        """The process that runs the whole test run: CTest, or whoever started us."""
        parent = os.getppid()
        return parent, start_time(parent) or "?"

    def _read(self):
        try:
            pid, started, token = self.file.read_text().split()
            return int(pid), started, token
        except (OSError, ValueError):
            return None

    def take(self):
        """Claims the folder for this run (the run's first step); returns the token."""
        self.work_dir.mkdir(parents=True, exist_ok=True)
        with self._locked():
            held = self._read()
            me = self._run_id()
            if held and (held[0], held[1]) != me and start_time(held[0]) == held[1]:
                raise HarnessError(f"another test run (process {held[0]}) is using {self.work_dir}; "
                                   "wait for it to finish, or use another build folder")
            token = uuid.uuid4().hex
            self.file.write_text(f"{me[0]} {me[1]} {token}\n")
            return token

    def token(self):
        """The token of the run this process belongs to."""
        held = self._read()
        if not held or (held[0], held[1]) != self._run_id():
            raise HarnessError(f"this test run has no claim on {self.work_dir}: its first step "
                               "(e2e.prepare_prefix) did not run, or another run took the folder")
        return held[2]

    @contextlib.contextmanager
    def _locked(self):
        with open(self.work_dir / "run-owner.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            yield


class VirtualDisplay:
    """An Xvfb server on the first free display number from FIRST_DISPLAY on."""

    def __init__(self, env, scale, log_file=os.devnull):
        xvfb = shutil.which("Xvfb")
        if xvfb is None:
            raise HarnessError("Xvfb not found (package xvfb); run scripts/install-deps.sh test")
        self.log_file = log_file
        self.scale = scale
        self.process = None
        for number in range(FIRST_DISPLAY, FIRST_DISPLAY + 100):
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            # The server writes its number to this pipe when it is ready, and
            # again whenever it starts over; the pipe stays open as long as the
            # server runs, since a write to a closed pipe would end the server.
            read_end, write_end = os.pipe()
            with open(log_file, "ab") as log:
                process = subprocess.Popen(
                    [xvfb, f":{number}", "-displayfd", str(write_end), "-screen", "0",
                     f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-nocursor"],
                    pass_fds=[write_end], env=env, stdout=subprocess.DEVNULL, stderr=log,
                    preexec_fn=_die_with_parent)
            os.close(write_end)
            ready, _, _ = select.select([read_end], [], [], 15 * scale)
            answer = os.read(read_end, 16) if ready else b""
            if answer.strip():
                self.process = process
                self.number_pipe = read_end
                self.name = f":{answer.decode().strip()}"
                return
            os.close(read_end)
            process.kill()
            process.wait()
        raise HarnessError(f"no virtual display could be started on :{FIRST_DISPLAY} to :{FIRST_DISPLAY + 99}")

    def check_alive(self):
        if self.process is None or self.process.poll() is not None:
            log = pathlib.Path(self.log_file).read_text(errors="replace")[-2000:] if self.log_file != os.devnull else ""
            raise HarnessError(f"the virtual display {self.name} has ended (exit code {self.process.returncode}); "
                               f"it said: {log.strip() or 'nothing'}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10 * self.scale)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            os.close(self.number_pipe)
            self.process = None


class WindowWatcher:
    """Sees every top-level window mapped on the virtual display, however
    briefly, from the X server's own events: Wine maps an X window for each
    window a program shows, and names the Unix process it belongs to."""

    def __init__(self, display_name):
        from Xlib import X, display, error  # python3-xlib
        self.X = X
        try:
            self.display = display.Display(display_name)
        except error.DisplayError as failure:
            raise HarnessError(f"cannot watch the display {display_name}: {failure}") from None
        self.display.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.pid_atom = self.display.intern_atom("_NET_WM_PID")
        self.display.sync()
        self.mapped = []  # (X window id, Unix pid or None, title)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            select.select([self.display.fileno()], [], [], 0.05)
            self._drain()

    def _drain(self):
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type != self.X.MapNotify or any(event.window.id == seen for seen, _, _ in self.mapped):
                continue
            try:
                pid = event.window.get_full_property(self.pid_atom, self.X.AnyPropertyType)
                title = event.window.get_wm_name()
            except Exception:  # the window is already gone again
                pid, title = None, None
            self.mapped.append((event.window.id, int(pid.value[0]) if pid else None,
                                title.decode(errors="replace") if isinstance(title, bytes) else title))

    def stop(self):
        """Stops watching and returns [(pid, title)] of every window mapped meanwhile."""
        self.stopping.set()
        self.thread.join()
        self.display.sync()
        self._drain()
        self.display.close()
        return [(pid, title) for _, pid, title in self.mapped]


class StartResult:
    """What one start of the program (or of several copies at once) did."""

    def __init__(self, exit_codes, timed_lines, launched_at, addresses, program_pids, mapped):
        self.exit_codes = exit_codes
        self.program_pids = program_pids
        # Windows the display showed that are not one of the boxes.
        self.mapped_others = [(pid, title) for pid, title in mapped
                              if not (pid in program_pids and title == "Expired")]
        self.driver_lines = [line for line, _ in timed_lines]
        self.addresses = addresses
        first = {}
        last = {}
        for line, seen_at in timed_lines:
            key = line.split(" ", 1)[0]
            first.setdefault(key, seen_at)
            last[key] = seen_at
        # From the program's start until the driver saw its box.
        self.seconds_to_box = first["box"] - launched_at if "box" in first else None
        # From the last answer until the last copy had ended.
        self.seconds_to_exit = last["exited"] - last["answered"] if "exited" in last and "answered" in last else None

    def boxes(self):
        """One description per box, in the order the driver listed them."""
        boxes = []
        for line in self.driver_lines:
            key, _, rest = line.partition(" ")
            if key == "caption":
                boxes.append({"caption": bytes.fromhex(rest), "controls": []})
            elif key == "default-button":
                boxes[-1]["default_button"] = int(rest)
            elif key == "control":
                fields = dict(field.split("=", 1) for field in rest.split(" "))
                fields["text"] = bytes.fromhex(fields["text"])
                boxes[-1]["controls"].append(fields)
        return boxes

    def other_windows(self):
        """Every window besides the boxes, as the driver or the display saw it."""
        return ([line for line in self.driver_lines if line.startswith("other-window ")]
                + [f"mapped pid={pid} title={title!r}" for pid, title in self.mapped_others])

    def driver_exit_codes(self):
        return [int(line.rsplit("=", 1)[1]) for line in self.driver_lines if line.startswith("exited ")]


class WineSession:
    """Xvfb, a Wine prefix and a stand-in browser, for as long as the `with` lasts.

    token: the test run's token (RunClaim); None for a session that is a run of
    its own (make run, soak, bench). budget: seconds this session may take in
    all; None for no overall limit beyond each step's own."""

    def __init__(self, work_dir, program, driver, display=None, stand_in_browser=True, token=None,
                 budget=None, setup=None):
        self.setup = setup or Setup.from_environment()
        self.work_dir = pathlib.Path(work_dir).resolve()
        self.stand_in_browser = stand_in_browser
        self.prefix = self.work_dir / "prefix"
        self.program = pathlib.Path(program).resolve() if program else None
        self.driver = pathlib.Path(driver).resolve() if driver else None
        self.own_display = display is None
        self.display_name = display
        self.display = None
        self.token = token or uuid.uuid4().hex
        self.deadline = time.monotonic() + budget - self.setup.seconds(CLEANUP_RESERVE) if budget else None
        self.browser_dir = self.work_dir / "browser"
        self.record = self.browser_dir / "opened.txt"
        self.fail_file = self.browser_dir / "fail"

    # Set-up and tear-down.

    def __enter__(self):
        try:
            for path in (self.program, self.driver):
                if path is not None and not path.is_file():
                    raise HarnessError(f"{path} does not exist; build it first (make test builds everything)")
            self.work_dir.mkdir(parents=True, exist_ok=True)
            if self.own_display:
                self.display = VirtualDisplay(self.env(), self.setup.scale, self.work_dir / "xvfb.log")
                self.display_name = self.display.name
                log(f"virtual display {self.display_name}")
            if self.stand_in_browser:
                self._write_browser()
            if not (self.prefix / "system.reg").exists():
                self.create_prefix()
            # One server for the whole session, so each start does not pay for a
            # new one; it ends by itself 30 seconds after its last client if the
            # session is ever killed before it can stop it.
            subprocess.run([self.setup.wineserver, "-p30"], env=self.env(), check=True,
                           timeout=self.setup.seconds(SERVER_STOP))
            # Start Wine's background services now, detached from any pipe of ours.
            self._wine(["cmd", "/c", "exit"])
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
        """Ends Wine's server and the display; raises if anything of this
        session had to be killed, since a clean run leaves nothing behind."""
        with contextlib.suppress(Exception):
            subprocess.run([self.setup.wineserver, "-k"], env=self.env(), timeout=self.setup.seconds(SERVER_STOP),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with contextlib.suppress(Exception):
            subprocess.run([self.setup.wineserver, "-w"], env=self.env(), timeout=self.setup.seconds(SERVER_STOP))
        if self.display is not None:
            self.display.stop()
        strays = self.kill_all()
        if strays:
            raise HarnessError(f"processes still running after the session closed (now killed): {strays}")

    def env(self, browser_present=True):
        env = dict(os.environ)
        env.update(WINE_QUIET)
        env["WINEPREFIX"] = str(self.prefix)
        env["WINEARCH"] = self.setup.arch
        env[RUN_TOKEN] = self.token
        env["LC_ALL"] = "C.UTF-8"
        if self.display_name:
            env["DISPLAY"] = self.display_name
        path = env.get("PATH", "/usr/bin:/bin")
        if self.stand_in_browser and browser_present:
            path = f"{self.browser_dir}:{path}"
        env["PATH"] = path
        return env

    def create_prefix(self):
        """A fresh prefix with the settings above; replaces any old one."""
        started = time.monotonic()
        shutil.rmtree(self.prefix, ignore_errors=True)
        self.prefix.parent.mkdir(parents=True, exist_ok=True)
        if self.setup.prefix_template:
            shutil.copytree(self.setup.prefix_template, self.prefix, symlinks=True)
            how = f"copied from {self.setup.prefix_template}"
        else:
            self._wine(["wineboot", "--init"], timeout=PREFIX_CREATION)
            how = "created"
        settings = ((VIRTUAL_DISPLAY_SETTINGS if self.own_display else "")
                    + (STAND_IN_BROWSER_SETTINGS if self.stand_in_browser else ""))
        if settings:
            settings_file = self.work_dir / "settings.reg"
            settings_file.write_text("REGEDIT4\n" + settings)
            self._wine(["reg", "import", windows_path(settings_file)])
        subprocess.run([self.setup.wineserver, "-w"], env=self.env(), timeout=self.setup.seconds(PREFIX_CREATION),
                       check=False)
        if not (self.prefix / "system.reg").exists():
            raise HarnessError(f"Wine did not create a prefix in {self.prefix}")
        log(f"Wine prefix {self.prefix} {how} in {time.monotonic() - started:.1f} s")

    def _limit(self, seconds):
        """A step's limit, cut to what is left of the session's budget."""
        limit = self.setup.seconds(seconds)
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise HarnessError("the test's time budget has run out")
            limit = min(limit, left)
        return limit

    def _wine(self, args, timeout=WINE_COMMAND, check=True):
        # Output goes to a file, not a pipe: Wine's background services, when a
        # command happens to start them, would hold a pipe open long after.
        limit = self._limit(timeout)
        with tempfile.TemporaryFile() as output:
            try:
                result = subprocess.run([self.setup.wine, *args], env=self.env(), timeout=limit,
                                        stdout=output, stderr=subprocess.STDOUT, check=False)
            except subprocess.TimeoutExpired as error:
                raise HarnessError(f"wine {' '.join(args)} did not finish within {limit:.0f} s") from error
            output.seek(0)
            result.stdout = output.read().decode(errors="replace")
        if check and result.returncode != 0:
            raise HarnessError(f"wine {' '.join(args)} failed ({result.returncode}): {result.stdout}")
        return result

    def _write_browser(self):
        """The stand-in browser that Wine's browser launcher finds on PATH. It
        writes down each address, then fails if told to."""
        self.browser_dir.mkdir(parents=True, exist_ok=True)
        script = self.browser_dir / BROWSER_NAME
        script.write_text(
            "#!/usr/bin/python3\n"
            "# Stand-in web browser: writes down each address it is asked to open.\n"
            "import os, sys\n"
            f"record, fail = {str(self.record)!r}, {str(self.fail_file)!r}\n"
            "with open(record, 'a') as out:\n"
            "    out.writelines(address + '\\n' for address in sys.argv[1:])\n"
            "sys.exit(1 if os.path.exists(fail) else 0)\n")
        script.chmod(0o755)

    # Starting the program.

    def start(self, actions, args=(), describe=False, shot=None, browser_present=True, browser_fails=False,
              wait_for_browser=True, program=None):
        """Starts one copy of the program per action, answers each box with its
        action through the driver, and waits for every copy to end, and then,
        unless told otherwise, for the browser hand-off to finish."""
        program = pathlib.Path(program or self.program)
        for path in (self.record, self.fail_file):
            path.unlink(missing_ok=True)
        if browser_fails:
            self.fail_file.write_text("yes")
        env = self.env(browser_present)
        stage = self.setup.seconds(DRIVER_STAGE)
        # The driver's stages (the boxes, each box going away, the exit) fit in
        # the start's limit, with room for Wine to start and end the driver.
        limit = self._limit(DRIVER_STAGE * (len(actions) + 2) + 15)
        driver_args = [self.setup.wine, str(self.driver), program.name, ",".join(actions),
                       "--timeout", str(int(stage * 1000))]
        if describe:
            driver_args.append("--describe")
        if shot:
            driver_args += ["--shot", windows_path(shot)]
        # The display watcher and the driver start first, so they are already
        # watching when the program starts.
        if self.display:
            self.display.check_alive()
        watcher = WindowWatcher(self.display_name) if self.own_display else None
        driver = subprocess.Popen(driver_args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  preexec_fn=_die_with_parent)
        programs = []
        lines = []
        launched_at = None
        deadline = time.monotonic() + limit
        try:
            for line, seen_at in self._driver_lines(driver, deadline):
                lines.append((line, seen_at))
                if line == "waiting" and not programs:
                    launched_at = time.monotonic()
                    programs = [subprocess.Popen([self.setup.wine, str(program), *args], env=env,
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                 preexec_fn=_die_with_parent)
                                for _ in actions]
            driver.wait(timeout=max(1, deadline - time.monotonic()))
            texts = [line for line, _ in lines]
            errors = [line for line in texts if line.startswith("error ")]
            if driver.returncode != 0 or errors or not programs:
                raise HarnessError(f"box driver failed ({driver.returncode}): {errors or texts}")
            exit_codes = [p.wait(timeout=max(1, deadline - time.monotonic())) for p in programs]
        except subprocess.TimeoutExpired as error:
            seen = [line for line, _ in lines]
            raise HarnessError(f"the start did not end within {limit:.0f} s; the driver had said: {seen}") from error
        finally:
            for process in [driver, *programs]:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            driver.stdout.close()
            mapped = watcher.stop() if watcher else []
        if wait_for_browser:
            self.wait_for_browser_hand_off()
        log(f"{program.name}{' with arguments' if args else ''}, answered {','.join(actions)}: exit codes "
            f"{exit_codes} {time.monotonic() - launched_at:.1f} s after the start; "
            f"{len(self.recorded_addresses())} address(es) handed to the browser")
        pids = [process.pid for process in programs]
        unseen = [pid for pid in pids if (pid, "Expired") not in mapped] if watcher else []
        if unseen:
            raise HarnessError(f"the display never showed the box of process {unseen}, so it cannot vouch "
                               f"that no other window was shown; it saw {mapped}")
        return StartResult(exit_codes, lines, launched_at, self.recorded_addresses(), pids, mapped)

    @staticmethod
    def _driver_lines(driver, deadline):
        """Yields each line of the driver's output with the moment it arrived,
        reading the pipe directly so that no line waits in a buffer."""
        pending = b""
        fd = driver.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise subprocess.TimeoutExpired(driver.args, 0)
            chunk = os.read(fd, 65536)
            if not chunk:
                if pending:
                    yield pending.decode(errors="replace").rstrip("\r"), time.monotonic()
                return
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                yield raw.decode(errors="replace").rstrip("\r"), time.monotonic()

    # What the program left behind: the shell's hand-off and our browser.

    def our_processes(self, *name_parts):
        """{pid: command line} of this session's live processes whose command line has any of name_parts."""
        return {pid: cmd for pid, cmd in processes_with_token(self.token).items()
                if not name_parts or any(part in cmd.lower() for part in name_parts)}

    def recorded_addresses(self):
        return self.record.read_text().splitlines() if self.record.exists() else []

    def browser_processes(self):
        return self.our_processes(BROWSER_NAME, "stand_in_browser")

    def busy_processes(self):
        """{pid: command line} of this session's processes that are neither Wine's
        own services nor the virtual display's helpers (its keymap compiler)."""
        display = self.display.process.pid if self.display and self.display.process else None
        return {pid: cmd for pid, cmd in self.our_processes().items()
                if not is_session_service(cmd) and display not in _ancestors(pid)}

    def wait_for_browser_hand_off(self, timeout=15):
        """Waits until everything the start set going has ended (Wine's browser
        launcher and our stand-in above all), so that every address the program
        asked for has been written down. The shell may start the launcher a
        moment after the program has ended, and the launcher the browser a moment
        after it has ended itself: only a spell with nothing running counts."""
        quiet = self.setup.seconds(HAND_OFF_QUIET)
        limit = self._limit(timeout)
        deadline = time.monotonic() + limit
        last_busy = time.monotonic()
        while True:
            busy = self.busy_processes()
            now = time.monotonic()
            if busy:
                last_busy = now
            elif now - last_busy >= quiet:
                return
            if now > deadline:
                raise HarnessError(f"the browser hand-off did not finish within {limit:.0f} s: {list(busy.values())}")
            time.sleep(0.05)

    def end_browsers(self):
        for pid in self.browser_processes():
            kill_if_ours(pid, self.token)

    def leftovers(self):
        """Kills this session's processes that are not Wine's own services, and
        says which they were: after a start, nothing of it may still run."""
        return [f"{pid} {cmd[:120]}" for pid, cmd in self.busy_processes().items() if kill_if_ours(pid, self.token)]

    def kill_all(self):
        return [f"{pid} {cmd[:120]}" for pid, cmd in self.our_processes().items() if kill_if_ours(pid, self.token)]

    # The handler for web addresses, for starts that must not reach Wine's own.

    @contextlib.contextmanager
    def http_handler(self, command=None):
        """Replaces the shell's handler for http addresses with `command` (a
        Windows command line with "%1" for the address), or removes it if None."""
        saved = self.work_dir / "http-handler.reg"
        self._wine(["reg", "export", HTTP_HANDLER_KEY, windows_path(saved), "/y"])
        self._wine(["reg", "delete", HTTP_HANDLER_KEY, "/f"])
        try:
            if command is not None:
                self._wine(["reg", "add", f"{HTTP_HANDLER_KEY}\\open\\command", "/ve", "/d", command, "/f"])
            yield
        finally:
            self._wine(["reg", "delete", HTTP_HANDLER_KEY, "/f"], check=False)
            self._wine(["reg", "import", windows_path(saved)])


def bmp_to_png(bmp_path, png_path):
    """Converts the driver's 24-bit BMP screenshot to PNG with the standard
    library; returns (width, height, rows of RGB bytes)."""
    import struct
    import zlib
    data = pathlib.Path(bmp_path).read_bytes()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height):
        start = offset + (height - 1 - y) * stride  # BMP rows run bottom-up
        row = bytearray(data[start:start + width * 3])
        row[0::3], row[2::3] = row[2::3], row[0::3]  # BGR to RGB
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\0" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    pathlib.Path(png_path).write_bytes(png)
    return width, height, rows


def picture_problem(width, height, rows):
    """Why a picture of the box cannot be one, or "" if it plausibly is: a
    message box is mostly its light face colour, with darker text on it."""
    if width < 100 or height < 50:
        return f"it is only {width}x{height} pixels"
    pixels = collections.Counter(row[i:i + 3] for row in rows for i in range(0, len(row), 3))
    commonest, count = pixels.most_common(1)[0]
    share = count / sum(pixels.values())
    if min(commonest) < 160:
        return f"its commonest colour is the dark {commonest.hex()} ({share:.0%} of it)"
    if share > 0.995:
        return f"it is all one colour ({commonest.hex()})"
    return ""
