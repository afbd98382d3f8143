"""The 32-bit testbeds from the command line: their image, and the choice of
one (harness/testbeds).

    python3 -m tools.testbed image                  make the image's file system if needed; print its folder
    python3 -m tools.testbed where                  print the image cache's folder only
    python3 -m tools.testbed clean                  delete every image in the cache folder
    python3 -m tools.testbed check                  only check the TESTBED setting
    python3 -m tools.testbed select --work-dir DIR  choose (TESTBED), make what the choice needs, record it in DIR

make testbed-image, make testbed-clean and every make target that uses a
testbed run it; so does the 32-bit stage's set-up test.
"""
import argparse
import pathlib
import sys

from harness import progress
from harness.testbeds import choice, image as image_module, job, keep


def make_image():
    image = image_module.Image()
    image.ensure_rootfs(progress.Clock("testbed-image"))
    print(image.folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("image", "where", "clean", "check"):
        commands.add_parser(name)
    commands.add_parser("select").add_argument("--work-dir", required=True, type=pathlib.Path)
    args = parser.parse_args()
    label = {"image": "testbed-image", "clean": "testbed-clean"}.get(args.command, "testbed")
    if args.command == "where":
        print(image_module.cache_root())
        return
    try:
        if args.command in ("check", "select"):
            choice.setting()
            keep.wanted()
        if args.command == "check":
            return
        progress.stop_on_signals()
        if args.command == "image":
            make_image()
        elif args.command == "clean":
            image_module.clean()
        else:
            choice.select(args.work_dir, progress.Clock("testbed"))
    except (choice.NoTestbed, job.TestbedError, image_module.ImageError, OSError) as error:
        sys.exit(f"{label}: {error}")
    except (KeyboardInterrupt, progress.Interrupted):
        sys.exit(f"{label}: interrupted; nothing unfinished was left in the cache")


if __name__ == "__main__":
    main()
