#!/usr/bin/python3
"""make run-vm: the shipped 32-bit program under 32-bit Wine in the test VM,
on the VM's virtual display: a picture of its notice is saved, and the
notice is answered with Cancel.

    run_in_vm.py --win32-dir DIR --work-dir DIR --picture PNG
"""
import argparse
import hashlib
import pathlib
import sys

import vm_image
import vm_jobs
import vm_runner


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--win32-dir", "--work-dir", "--picture"):
        parser.add_argument(option, required=True, type=pathlib.Path)
    args = parser.parse_args()
    vm_runner.stop_on_signals()
    program = args.win32_dir / "app" / "expired_notice.exe"
    try:
        image = vm_image.ensure_image()
        print(f"run-vm: {program} (SHA-256 {hashlib.sha256(program.read_bytes()).hexdigest()}) "
              f"under 32-bit {vm_image.wine_version(image)} in a VM", flush=True)
        commands = (f"python3 run_notice.py --work-dir /tmp/run --program {vm_jobs.GUEST_JOB}/programs/{program.name}"
                    f" --driver \"$EXPIRED_BOX_DRIVER\" --picture {vm_jobs.GUEST_JOB}/out/notice.png")
        vm_jobs.prepare(args.work_dir / "job", [program], args.win32_dir, commands,
                        vm_jobs.guest_settings(program.name))
        run = vm_jobs.run(args.work_dir / "job", args.work_dir, "run-vm")
    except (vm_runner.VmError, vm_image.ImageError) as error:
        sys.exit(f"run-vm: {error}")
    except (KeyboardInterrupt, vm_runner.Interrupted):
        sys.exit("run-vm: interrupted; the VM was stopped")
    if run.exit_code != 0:
        sys.exit(f"run-vm: the run in the VM failed (exit code {run.exit_code})")
    if not vm_jobs.read_back(run, "notice.png", args.picture):
        sys.exit("run-vm: the VM wrote no picture")
    print(f"run-vm: picture of the 32-bit program's notice: {args.picture.resolve()}")


if __name__ == "__main__":
    main()
