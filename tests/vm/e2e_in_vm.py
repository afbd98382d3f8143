#!/usr/bin/python3
"""The end-to-end tests (tests/e2e) on the shipped 32-bit program, under real
32-bit Wine in the test VM, driven by the 32-bit build of the box driver.

    e2e_in_vm.py --program    the program as `make` builds it
    e2e_in_vm.py --signed     the program as `make dist` releases it, signed
                              with a throwaway certificate made for this run

The VM's output is shown as it comes. The first and last lines say which file
ran (path and SHA-256) under which Wine; the last one is also kept in
EXPIRED_VM_WORK/ran.txt for make test's summary.
"""
import argparse
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys

import vm_image
import vm_jobs
import vm_runner

SOURCE_DIR = pathlib.Path(os.environ["EXPIRED_SOURCE_DIR"])
WIN32_DIR = pathlib.Path(os.environ["EXPIRED_WIN32_DIR"])
WORK_DIR = pathlib.Path(os.environ["EXPIRED_VM_WORK"])
HOST = os.environ["EXPIRED_DOWNLOAD_HOST"]

sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import throwaway_cert  # noqa: E402

COMMANDS = """python3 prepare_prefix.py || exit 1
python3 -m unittest -v test_end_to_end 2>&1
status=$?
python3 check_no_strays.py || status=1
exit $status"""


def signed_copy(program, folder):
    """The program as `make dist` releases it when signing, with a throwaway certificate."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    password = "vm-" + os.urandom(8).hex()
    _, pfx = throwaway_cert.make(folder, password)
    env = {**os.environ, "SIGN_CERT": str(pfx), "SIGN_CERT_PASSWORD": password, "ALLOW_EXAMPLE_HOST": "yes"}
    result = subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "scripts" / "dist.py"), str(program),
                             str(folder / "dist")], env=env, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"vm: could not make the signed program: {result.stdout}{result.stderr}")
    signed = folder / "dist" / program.name
    if signed.read_bytes() == program.read_bytes():
        sys.exit("vm: the signed program is the same as the unsigned one")
    return signed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--program", action="store_true")
    which.add_argument("--signed", action="store_true")
    args = parser.parse_args()
    vm_runner.stop_on_signals()

    program = WIN32_DIR / "app" / "expired_notice.exe"
    if not program.is_file():
        sys.exit(f"vm: {program} does not exist; build it first (make test builds everything)")
    if args.signed:
        program = signed_copy(program, WORK_DIR / "signing")
    try:
        image = vm_jobs.require_image()
        ran = (f"vm: ran {program}\n"
               f"vm:   SHA-256 {hashlib.sha256(program.read_bytes()).hexdigest()}\n"
               f"vm:   under 32-bit {vm_image.wine_version(image)} in a VM")
        print(ran.replace("vm: ran", "vm: running"), flush=True)
        settings = {**vm_jobs.guest_settings(program.name), "EXPIRED_DOWNLOAD_HOST": HOST}
        vm_jobs.prepare(WORK_DIR / "job", [program], WIN32_DIR, COMMANDS, settings)
        run = vm_jobs.run(WORK_DIR / "job", WORK_DIR, "vm")
    except vm_runner.VmError as error:
        sys.exit(f"vm: {error}")
    except (KeyboardInterrupt, vm_runner.Interrupted):
        sys.exit("vm: interrupted; the VM was stopped")
    verdict = "passed" if run.exit_code == 0 else f"FAILED (exit code {run.exit_code})"
    summary = f"{ran}: {verdict} in {run.seconds:.0f} s"
    (WORK_DIR / "ran.txt").write_text(summary + "\n")
    print(summary, flush=True)
    sys.exit(0 if run.exit_code == 0 else 1)


if __name__ == "__main__":
    main()
