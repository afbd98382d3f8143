#!/usr/bin/python3
"""What a built or released program is: where it is, its size and SHA-256,
the host it opens (read from the program itself) and the icon it carries.

    scripts/summary.py PROGRAM [--icon PATH]

make prints this after a build, with a note when the host is a reserved name
that make dist will not release; scripts/dist.py prints it after a release.
"""
import argparse
import hashlib
import pathlib
import re
import sys

# The address that the program hands to the browser.
ADDRESS = re.compile(rb"http://([A-Za-z0-9.-]+)/download\?internal_zolt\0")
OWN_ICON = "the project's own (resources/expired.ico)"
# Names that are never anyone's web site (RFC 2606, RFC 6761): these, and every host under them.
RESERVED_NAMES = ("example.com", "example.net", "example.org", "example", "test", "invalid", "localhost")


class NotOurProgram(Exception):
    pass


def shipped_host(data, program):
    """The host of the address in `data`, the bytes of `program`."""
    found = {match.group(1).decode() for match in ADDRESS.finditer(data)}
    if len(found) != 1:
        raise NotOurProgram(f"{program} does not hold exactly one download address (found {sorted(found)}); "
                            "is it a build of this project?")
    return found.pop()


def reserved_name(host):
    """The reserved name that `host` is, or is under, in any letter case; None if there is none."""
    lower = host.lower()
    return next((name for name in RESERVED_NAMES if lower == name or lower.endswith("." + name)), None)


def summary(program, icon, how="", note_reserved=False):
    data = pathlib.Path(program).read_bytes()
    host = shipped_host(data, program)
    lines = (f"Program: {program}{f' ({how})' if how else ''}\n"
             f"Size:    {len(data)} bytes\n"
             f"SHA-256: {hashlib.sha256(data).hexdigest()}\n"
             f"Host:    {host}\n"
             f"Icon:    {icon or OWN_ICON}")
    reserved = reserved_name(host)
    if note_reserved and reserved:
        lines += (f"\nNote:    {host} is a reserved name ({reserved} and every name under it are kept for "
                  "documentation and tests): make dist will refuse to release this program. Give your own web "
                  "site's host: DOWNLOAD_HOST=<your host> make")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--icon", default="", help="the icon's path as given; empty for the project's own")
    args = parser.parse_args()
    sys.stdout.reconfigure(errors="backslashreplace")
    try:
        print(summary(args.program, args.icon, note_reserved=True))
    except (OSError, NotOurProgram) as error:
        sys.exit(f"summary: {error}")


if __name__ == "__main__":
    main()
