"""The 32-bit testbeds from the command line: their image, and the choice of
one (harness/testbeds).

    python3 -m tools.testbed image                  make the image's file system if needed; print its folder
    python3 -m tools.testbed where                  print the image cache's folder only
    python3 -m tools.testbed clean                  delete what the testbed tools made in the cache folder
    python3 -m tools.testbed select --work-dir DIR  choose (TESTBED), make what the choice needs, record it in DIR
    python3 -m tools.testbed use COMMAND [ARG...]   run COMMAND as a user of the image: make testbed-clean
                                                    refuses to run until it and all it started have ended

make testbed-image, make testbed-clean and every make target that uses a
testbed run it; so does the 32-bit stage's set-up test.
"""
import argparse
import os
import pathlib
import sys

from harness import progress
from harness.testbeds import cache, choice, image as image_module, job


def make_image():
    image = image_module.Image()
    image.ensure_rootfs(progress.Clock("testbed-image"))
    print(image.folder)


def use(command):
    """Runs the command in this process's place, with the cache's use lock held
    by a descriptor that it and what it starts inherit."""
    descriptor = cache.use(cache.cache_root(), progress.Clock("testbed"))
    os.set_inheritable(descriptor, True)
    try:
        os.execvp(command[0], command)
    except OSError as error:
        raise image_module.ImageError(f"cannot run {command[0]}: {error.strerror}") from None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("image", "where", "clean"):
        commands.add_parser(name)
    commands.add_parser("select").add_argument("--work-dir", required=True, type=pathlib.Path)
    commands.add_parser("use").add_argument("argv", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.command == "use" and not args.argv:
        parser.error("use needs a command to run")
    label = {"image": "testbed-image", "clean": "testbed-clean"}.get(args.command, "testbed")
    try:
        if args.command == "where":
            print(cache.cache_root())
        elif args.command == "use":
            use(args.argv)
        else:
            progress.stop_on_signals()
            if args.command == "image":
                make_image()
            elif args.command == "clean":
                cache.clean()
            else:
                choice.select(args.work_dir, progress.Clock("testbed"))
    except (choice.NoTestbed, job.TestbedError, image_module.ImageError, OSError) as error:
        sys.exit(f"{label}: {error}")
    except (KeyboardInterrupt, progress.Interrupted):
        sys.exit(f"{label}: interrupted; nothing unfinished was left in the cache")


if __name__ == "__main__":
    main()
