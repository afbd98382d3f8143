"""Runs after the end-to-end tests, whether they passed or not: fails, after
killing them, if any Wine process of the test prefix or any virtual display
the tests started is still alive."""
import os
import pathlib
import signal
import sys

import wine_session

work_dir = pathlib.Path(os.environ["EXPIRED_E2E_DIR"])
session = wine_session.WineSession(work_dir, None, None)
strays = session.kill_strays()

pid_file = work_dir / "xvfb.pids"
if pid_file.exists():
    for pid in {int(line) for line in pid_file.read_text().split()}:
        try:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "Xvfb":
                os.kill(pid, signal.SIGKILL)
                strays.append(f"{pid} Xvfb")
        except OSError:
            pass
    pid_file.unlink()

if strays:
    sys.exit(f"e2e: processes left running after the tests (now killed): {', '.join(strays)}")
print("e2e: no Wine process or virtual display left running")
