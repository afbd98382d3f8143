"""The virtual X display (Xvfb) that a session shows the program on, and the
watcher that sees every top-level window mapped on it."""
import contextlib
import os
import pathlib
import select
import shutil
import subprocess
import threading
import time

from ..processes import dies_with_parent
from .. import limits
from .reporting import HarnessError

SCREEN = (2560, 1440)  # wide enough for the box of the longest host the build accepts
FIRST_DISPLAY = 90  # well away from :0 and the other numbers that desktops use


class VirtualDisplay:
    """An Xvfb server on the first free display number from FIRST_DISPLAY on,
    started with `env` within the budget's limit for a display."""

    def __init__(self, env, budget, log_file=os.devnull):
        xvfb = shutil.which("Xvfb")
        if xvfb is None:
            raise HarnessError("Xvfb not found (package xvfb); run scripts/install-deps.sh test")
        self.log_file = log_file
        self.stop_limit = budget.seconds(limits.DISPLAY_STOP)
        limit = budget.limit(limits.DISPLAY_START)
        deadline = time.monotonic() + limit
        for number in range(FIRST_DISPLAY, FIRST_DISPLAY + 100):
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            # The server writes its number to this pipe once it is ready.
            # -noreset: by default the server starts over whenever its last
            # client leaves, and drops a connection that arrives meanwhile, so
            # a session's watcher that connects just after the previous
            # session's last window went away would be turned away.
            # -extension GLX: nothing shown needs OpenGL, and without GLX the
            # server loads no Mesa driver (the testbeds' image has none).
            read_end, write_end = os.pipe()
            with open(log_file, "ab") as log:
                process = subprocess.Popen(
                    [xvfb, f":{number}", "-displayfd", str(write_end), "-screen", "0",
                     f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-nocursor", "-noreset",
                     "-extension", "GLX"],
                    pass_fds=[write_end], env=env, stdout=subprocess.DEVNULL, stderr=log,
                    preexec_fn=dies_with_parent())
            os.close(write_end)
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            answer = os.read(read_end, 16) if ready else b""
            if answer.strip():
                self.process = process
                self.number_pipe = read_end
                self.name = f":{answer.decode().strip()}"
                return
            os.close(read_end)
            process.kill()
            process.wait()
            if time.monotonic() >= deadline:
                raise HarnessError(f"no virtual display came up: {budget.overrun(limits.DISPLAY_START, limit)} "
                                   f"(last tried :{number})")
        raise HarnessError(f"no virtual display could be started on :{FIRST_DISPLAY} to :{FIRST_DISPLAY + 99}")

    def check_alive(self):
        code = self.process.poll()
        if code is not None:
            said = pathlib.Path(self.log_file).read_text(errors="replace")[-2000:] if self.log_file != os.devnull else ""
            raise HarnessError(f"the virtual display {self.name} has ended (exit code {code}); "
                               f"it said: {said.strip() or 'nothing'}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=self.stop_limit)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.number_pipe is not None:
            os.close(self.number_pipe)
            self.number_pipe = None


class WindowWatcher:
    """Sees every top-level window mapped on the virtual display, however
    briefly, from the X server's own events: Wine maps an X window for each
    window a program shows, and names the Unix process it belongs to."""

    def __init__(self, display_name):
        from Xlib import X, display, error  # python3-xlib
        self.X = X
        self.closed = error.ConnectionClosedError
        # A display that ends meanwhile (a Ctrl-C reaches its server too) fails as one that cannot be opened.
        try:
            self.display = display.Display(display_name)
            self.display.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
            self.pid_atom = self.display.intern_atom("_NET_WM_PID")
            self.display.sync()
        except (error.DisplayError, error.ConnectionClosedError) as failure:
            raise HarnessError(f"cannot watch the display {display_name}: {failure}") from None
        self.mapped = []  # (X window id, Unix pid or None, title)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while not self.stopping.is_set():
                select.select([self.display.fileno()], [], [], 0.05)
                self._drain()
        except (self.closed, OSError):
            # The display went away under it (its session is being closed, or it died):
            # stop() says what was seen, and the session finds the display gone.
            self.stopping.set()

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

    def wait_for(self, windows, timeout):
        """Waits, at most `timeout` seconds, until every (pid, title) of `windows` has been mapped."""
        deadline = time.monotonic() + timeout
        while not all(window in [(pid, title) for _, pid, title in self.mapped] for window in windows):
            if time.monotonic() > deadline:
                return
            time.sleep(0.02)

    def stop(self):
        """Stops watching and returns [(pid, title)] of every window mapped meanwhile."""
        self.stopping.set()
        self.thread.join()
        # A display that went away meanwhile has nothing more to tell: what it saw is
        # all there is, and a box it never saw fails the start.
        with contextlib.suppress(self.closed, OSError):
            self.display.sync()
            self._drain()
            self.display.close()
        return [(pid, title) for _, pid, title in self.mapped]
