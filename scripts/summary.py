#!/usr/bin/python3
"""What a built or released program is: where it is, its size and SHA-256,
the host it opens (read from the program itself) and the icon it carries.

    scripts/summary.py PROGRAM [--icon PATH]

make prints this after a build; scripts/dist.py after a release.
"""
import argparse
import hashlib
import pathlib
import re
import sys

# The address that the program hands to the browser.
ADDRESS = re.compile(rb"http://([A-Za-z0-9.-]+)/download\?internal_zolt\0")
OWN_ICON = "the project's own (resources/expired.ico)"


class NotOurProgram(Exception):
    pass


def shipped_host(data, program):
    """The host of the address in `data`, the bytes of `program`."""
    found = {match.group(1).decode() for match in ADDRESS.finditer(data)}
    if len(found) != 1:
        raise NotOurProgram(f"{program} does not hold exactly one download address (found {sorted(found)}); "
                            "is it a build of this project?")
    return found.pop()


def summary(program, icon, how=""):
    data = pathlib.Path(program).read_bytes()
    return (f"Program: {program}{f' ({how})' if how else ''}\n"
            f"Size:    {len(data)} bytes\n"
            f"SHA-256: {hashlib.sha256(data).hexdigest()}\n"
            f"Host:    {shipped_host(data, program)}\n"
            f"Icon:    {icon or OWN_ICON}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--icon", default="", help="the icon's path as given; empty for the project's own")
    args = parser.parse_args()
    sys.stdout.reconfigure(errors="backslashreplace")
    try:
        print(summary(args.program, args.icon))
    except (OSError, NotOurProgram) as error:
        sys.exit(f"summary: {error}")


if __name__ == "__main__":
    main()
