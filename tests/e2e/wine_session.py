"""The one place that sets up Wine for running the expiry notice for real.

A WineSession is a virtual X display (Xvfb), a Wine prefix of our own under the
build tree, and a stand-in web browser that writes down every address it is
handed. Inside it the real program is started as a person would start it, and
tests/e2e/driver/box_driver.exe (also run under Wine) finds the notice on the
screen, reads it back and answers it.

Everything runs under hard time limits. When the session closes, Wine's server
and the display are ended and any process of ours that is still alive is named
and killed, so a run never leaves anything behind.
"""
import contextlib
import ctypes
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BROWSER_NAME = "expired-e2e-browser"
RUN_TIMEOUT = 40  # seconds for one start of the program, box to exit
PREFIX_TIMEOUT = 180  # seconds to create a Wine prefix

# Mono and Gecko install prompts off, desktop menu entries off, debug output off.
WINE_QUIET = {
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
}

# Settings for a fresh prefix on the virtual display, which has no window
# manager: Wine manages and decorates its windows itself (otherwise it waits two
# seconds for a window manager whenever a window closes).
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
SESSION_MARKER = "EXPIRED_E2E_PREFIX"


class HarnessError(Exception):
    """The harness itself could not do its job: a missing tool, a hang."""


def log(message):
    print(f"e2e: {message}", flush=True)


def find_tool(what, *candidates):
    for candidate in candidates:
        found = shutil.which(candidate)
        if found:
            return found
    raise HarnessError(f"{what} not found (looked for {', '.join(candidates)}); run scripts/install-deps.sh test")


def windows_path(path):
    """The path as Windows programs under Wine see it: drive Z: is the Unix root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def _die_with_parent():
    """Runs in a child before exec: if the harness dies, the child is told to stop."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class VirtualDisplay:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self):
        xvfb = find_tool("Xvfb (package xvfb)", "Xvfb")
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            [xvfb, "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-nocursor"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self.stop()
                raise HarnessError("Xvfb did not start within 15 seconds")
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class StartResult:
    """What one start of the program (or of several copies at once) did."""

    def __init__(self, exit_codes, timed_lines, launched_at, addresses):
        self.exit_codes = exit_codes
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
        return [line for line in self.driver_lines if line.startswith("other-window ")]

    def driver_exit_codes(self):
        return [int(line.rsplit("=", 1)[1]) for line in self.driver_lines if line.startswith("exited ")]


class WineSession:
    """Xvfb, a Wine prefix and a stand-in browser, for as long as the `with` lasts."""

    def __init__(self, work_dir, program, driver, display=None, stand_in_browser=True):
        self.work_dir = pathlib.Path(work_dir).resolve()
        self.stand_in_browser = stand_in_browser
        self.prefix = self.work_dir / "prefix"
        self.program = pathlib.Path(program).resolve() if program else None
        self.driver = pathlib.Path(driver).resolve() if driver else None
        self.own_display = display is None
        self.display_name = display
        self.display = None
        self.wine = find_tool("64-bit Wine (package wine64)", "/usr/lib/wine/wine64", "wine64")
        self.wineserver = find_tool("Wine's server (package wine64)", "/usr/lib/wine/wineserver64", "wineserver")
        self.browser_dir = self.work_dir / "browser"
        self.record = self.browser_dir / "opened.txt"
        self.delay_file = self.browser_dir / "delay"

    # Set-up and tear-down.

    def __enter__(self):
        try:
            for path in (self.program, self.driver):
                if path is not None and not path.is_file():
                    raise HarnessError(f"{path} does not exist; build it first (make test builds everything)")
            if self.own_display:
                self.display = VirtualDisplay()
                self.display_name = self.display.name
                self.work_dir.mkdir(parents=True, exist_ok=True)
                with open(self.work_dir / "xvfb.pids", "a") as pids:
                    pids.write(f"{self.display.process.pid}\n")
                log(f"virtual display {self.display_name}")
            if self.stand_in_browser:
                self._write_browser()
            if not (self.prefix / "system.reg").exists():
                self.create_prefix()
            # One server for the whole session, so each start does not pay for a
            # new one; it ends by itself 30 seconds after its last client if the
            # session is ever killed before it can stop it.
            subprocess.run([self.wineserver, "-p30"], env=self.env(), check=True, timeout=30)
            # Start Wine's background services now, detached from any pipe of ours.
            self._wine(["cmd", "/c", "exit"], timeout=60)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        with contextlib.suppress(Exception):
            subprocess.run([self.wineserver, "-k"], env=self.env(), timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with contextlib.suppress(Exception):
            subprocess.run([self.wineserver, "-w"], env=self.env(), timeout=30)
        strays = self.kill_strays()
        if self.display is not None:
            self.display.stop()
        if strays:
            log(f"had to kill stray processes: {', '.join(strays)}")

    def env(self, browser_present=True):
        env = dict(os.environ)
        env.update(WINE_QUIET)
        env["WINEPREFIX"] = str(self.prefix)
        # Marks every process started for this prefix, Wine's and the stand-in
        # browser's alike, so they can be told apart from anyone else's.
        env[SESSION_MARKER] = str(self.prefix)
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
        self._wine(["wineboot", "--init"], timeout=PREFIX_TIMEOUT)
        settings = ((VIRTUAL_DISPLAY_SETTINGS if self.own_display else "")
                    + (STAND_IN_BROWSER_SETTINGS if self.stand_in_browser else ""))
        if settings:
            settings_file = self.work_dir / "settings.reg"
            settings_file.write_text("REGEDIT4\n" + settings)
            self._wine(["reg", "import", windows_path(settings_file)])
        subprocess.run([self.wineserver, "-w"], env=self.env(), timeout=PREFIX_TIMEOUT, check=False)
        if not (self.prefix / "system.reg").exists():
            raise HarnessError(f"Wine did not create a prefix in {self.prefix}")
        log(f"created Wine prefix {self.prefix} in {time.monotonic() - started:.1f} s")

    def _wine(self, args, timeout=60, check=True):
        # Output goes to a file, not a pipe: Wine's background services, when a
        # command happens to start them, would hold a pipe open long after.
        with tempfile.TemporaryFile() as output:
            try:
                result = subprocess.run([self.wine, *args], env=self.env(), timeout=timeout,
                                        stdout=output, stderr=subprocess.STDOUT, check=False)
            except subprocess.TimeoutExpired as error:
                raise HarnessError(f"wine {' '.join(args)} did not finish within {timeout} s") from error
            output.seek(0)
            result.stdout = output.read().decode(errors="replace")
        if check and result.returncode != 0:
            raise HarnessError(f"wine {' '.join(args)} failed ({result.returncode}): {result.stdout}")
        return result

    def _write_browser(self):
        self.browser_dir.mkdir(parents=True, exist_ok=True)
        script = self.browser_dir / BROWSER_NAME
        script.write_text(
            "#!/bin/sh\n"
            "# Stand-in web browser: writes down each address it is asked to open.\n"
            f"for address in \"$@\"; do printf '%s\\n' \"$address\" >> '{self.record}'; done\n"
            f"if [ -f '{self.delay_file}' ]; then sleep \"$(cat '{self.delay_file}')\"; fi\n")
        script.chmod(0o755)

    # Which build of the program this machine can run.

    def can_run_32bit(self):
        """Whether Wine here runs 32-bit programs: its 32-bit loader must start,
        and then the prefix's 32-bit command shell must run. The answer is kept
        beside the prefix, which is made once per run."""
        if not wine_32bit_loader_starts():
            return False
        answer = self.prefix / "runs-32-bit"
        if not answer.exists():
            probe = self._wine(["C:\\windows\\syswow64\\cmd.exe", "/c", "exit 7"], timeout=30, check=False)
            answer.write_text("yes" if probe.returncode == 7 else "no")
        return answer.read_text() == "yes"

    def use_program(self, program32, program64):
        """Picks the 32-bit program where Wine here can run it, else the 64-bit
        twin; says which, checks that it exists, and starts it from now on."""
        if self.can_run_32bit():
            log(f"running the 32-bit program {program32}")
            program = pathlib.Path(program32)
        else:
            log("32-bit Wine cannot run programs on this machine; running the x86_64 twin built from "
                f"the same sources instead: {program64}")
            program = pathlib.Path(program64)
        if not program.is_file():
            raise HarnessError(f"{program} does not exist; build it first (make test builds everything)")
        self.program = program.resolve()
        return self.program

    # Starting the program.

    def start(self, actions, args=(), describe=False, shot=None, browser_present=True, browser_delay=None,
              program=None):
        """Starts one copy of the program per action, answers each box with its
        action through the driver, and waits for every copy to end."""
        program = pathlib.Path(program or self.program)
        self.record.unlink(missing_ok=True)
        self.delay_file.unlink(missing_ok=True)
        if browser_delay is not None:
            self.delay_file.write_text(str(browser_delay))
        env = self.env(browser_present)
        driver_args = [self.wine, str(self.driver), program.name, ",".join(actions),
                       "--timeout", str((RUN_TIMEOUT - 10) * 1000)]
        if describe:
            driver_args.append("--describe")
        if shot:
            driver_args += ["--shot", windows_path(shot)]
        # The driver starts first, so it is already watching when the program starts.
        driver = subprocess.Popen(driver_args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, errors="replace", preexec_fn=_die_with_parent)
        programs = []
        deadline = time.monotonic() + RUN_TIMEOUT
        try:
            lines = []
            for line, seen_at in self._driver_lines(driver, deadline):
                lines.append((line, seen_at))
                if line == "waiting":
                    launched_at = time.monotonic()
                    programs = [subprocess.Popen([self.wine, str(program), *args], env=env,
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
            raise HarnessError(f"the program did not end within {RUN_TIMEOUT} s") from error
        finally:
            for process in [driver, *programs]:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            driver.stdout.close()
        if browser_delay is None:
            self.wait_for_browser_hand_off()
        return StartResult(exit_codes, lines, launched_at, self.recorded_addresses())

    @staticmethod
    def _driver_lines(driver, deadline):
        """Yields each line of the driver's output with the moment it arrived."""
        while True:
            ready, _, _ = select.select([driver.stdout], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise subprocess.TimeoutExpired(driver.args, RUN_TIMEOUT)
            line = driver.stdout.readline()
            if not line:
                return
            yield line.rstrip("\n"), time.monotonic()

    # Processes the program left behind: the shell's hand-off and our browser.

    def our_processes(self, *name_parts):
        """PIDs of live processes started for this prefix whose command line has any of name_parts."""
        marker = f"{SESSION_MARKER}={self.prefix}".encode()
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == os.getpid():
                continue
            try:
                cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
                environ = (entry / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if marker in environ and (not name_parts or any(part in cmdline.lower() for part in name_parts)):
                found.append(int(entry.name))
        return found

    def recorded_addresses(self):
        return self.record.read_text().splitlines() if self.record.exists() else []

    def browser_processes(self):
        return self.our_processes(BROWSER_NAME)

    def wait_for_browser_hand_off(self, timeout=15):
        """Waits until Wine's browser launcher and our stand-in have finished,
        so that every address the program asked for has been written down."""
        deadline = time.monotonic() + timeout
        while self.our_processes("winebrowser", BROWSER_NAME):
            if time.monotonic() > deadline:
                raise HarnessError(f"the browser hand-off did not finish within {timeout} s")
            time.sleep(0.05)

    def end_browsers(self):
        for pid in self.browser_processes():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

    def kill_strays(self):
        """Kills whatever of this prefix is still running; returns their names."""
        names = []
        for pid in self.our_processes():
            with contextlib.suppress(OSError):
                names.append(f"{pid} {pathlib.Path(f'/proc/{pid}/comm').read_text().strip()}")
                os.kill(pid, signal.SIGKILL)
        return names

    # The http handler, for starts in which the shell's request must fail.

    @contextlib.contextmanager
    def without_http_handler(self):
        saved = self.work_dir / "http-handler.reg"
        self._wine(["reg", "export", HTTP_HANDLER_KEY, windows_path(saved), "/y"])
        self._wine(["reg", "delete", HTTP_HANDLER_KEY, "/f"])
        try:
            yield
        finally:
            self._wine(["reg", "import", windows_path(saved)])


def wine_32bit_loader_starts():
    """A quick first probe, needing no prefix: where 32-bit Wine is missing, or
    installed on a machine that cannot execute 32-bit code, this fails."""
    loader = shutil.which("/usr/lib/wine/wine") or shutil.which("/usr/lib/i386-linux-gnu/wine/wine")
    if loader is None:
        return False
    try:
        return subprocess.run([loader, "--version"], capture_output=True, timeout=30).returncode == 0
    except OSError:  # e.g. "Exec format error"
        return False


def bmp_to_png(bmp_path, png_path):
    """Converts the driver's 24-bit BMP screenshot to PNG with the standard library."""
    import struct
    import zlib
    data = pathlib.Path(bmp_path).read_bytes()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    raw = bytearray()
    for y in range(height):
        start = offset + (height - 1 - y) * stride  # BMP rows run bottom-up
        row = bytearray(data[start:start + width * 3])
        row[0::3], row[2::3] = row[2::3], row[0::3]  # BGR to RGB
        raw += b"\0" + row

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))
    pathlib.Path(png_path).write_bytes(png)


if __name__ == "__main__":
    # Says up front which build the end-to-end tests will run.
    if wine_32bit_loader_starts():
        print("e2e: 32-bit Wine starts here: the end-to-end tests run the 32-bit program "
              "(if its 32-bit shell also runs in the test prefix)")
    else:
        print("e2e: 32-bit Wine cannot run programs on this machine: the end-to-end tests run "
              "the x86_64 twin built from the same sources")
