"""First step of an end-to-end run: claims the work folder for this run (a
second run started meanwhile stops at once), makes a fresh Wine prefix, and
says which program the run tests, under which Wine."""
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys

import wine_session

work_dir = pathlib.Path(os.environ["EXPIRED_E2E_DIR"])
program = pathlib.Path(os.environ["EXPIRED_E2E_PROGRAM"])
try:
    token = wine_session.RunClaim(work_dir).take()
    shutil.rmtree(work_dir / "prefix", ignore_errors=True)
    with wine_session.WineSession(work_dir, program, None, token=token,
                                  budget=float(os.environ["EXPIRED_TEST_TIMEOUT"])) as session:
        version = subprocess.run([session.setup.wine, "--version"], capture_output=True, text=True,
                                 timeout=30).stdout.strip()
except wine_session.HarnessError as error:
    sys.exit(f"e2e: {error}")
print(f"e2e: the end-to-end tests run {program}")
print(f"e2e: SHA-256 {hashlib.sha256(program.read_bytes()).hexdigest()}, under {version} ({session.setup.arch})")
