#!/usr/bin/python3
"""DIST_NAME, the released program's file name, checked as a Windows file name.

    scripts/dist_name.py   checks DIST_NAME from the environment; exits 2, saying why, if it is refused

The name is the file that users start in place of the expired program, so it
must be one that Windows keeps exactly as given and runs as a program:
docs/settings.md (DIST_NAME) gives the rule, and problem() checks it.
"""
import os
import sys

LONGEST = 255
FORBIDDEN = '<>:"|?*'
DEVICES = {"CON", "PRN", "AUX", "NUL"} | {port + digit for port in ("COM", "LPT")
                                          for digit in "0123456789\u00b9\u00b2\u00b3"}
EXTENSION = ".exe"


def problem(name):
    """Why `name` (a str, undecodable bytes as surrogates) cannot be the released file's name; None if it can."""
    if name == "":
        return "it is empty"
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return "it is not UTF-8 text"
    if "/" in name or "\\" in name:
        return "it is a path; give the file's name only (the release goes into dist/)"
    control = next((c for c in name if ord(c) < 32), None)
    if control is not None:
        return f"it contains the control character 0x{ord(control):02x}"
    forbidden = next((c for c in name if c in FORBIDDEN), None)
    if forbidden is not None:
        return f"it contains the character '{forbidden}', which Windows forbids in file names"
    if name[-1] in ". ":
        return f"it ends in a {'dot' if name[-1] == '.' else 'space'}, which Windows drops from file names"
    units = len(name.encode("utf-16-le")) // 2
    if units > LONGEST:
        return f"it is {units} characters long (in UTF-16, as Windows counts); Windows allows at most {LONGEST}"
    if len(name.encode()) > LONGEST:
        return f"it is {len(name.encode())} bytes long in UTF-8; the file systems here allow at most {LONGEST}"
    # Windows takes the part before the first dot, without trailing spaces, for a device's name.
    device = name.split(".")[0].rstrip(" ")
    if device.upper() in DEVICES:
        return (f"{device} is a device's name on Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9), with any extension "
                "or none")
    if not name.lower().endswith(EXTENSION):
        return f"it does not end in {EXTENSION}, so Windows would not run the file as a program"
    if len(name) == len(EXTENSION):
        return f"it has no name before {EXTENSION}"
    return None


def refusal(name, why):
    """The one line that refuses `name`, with its control characters and undecodable bytes shown as codes."""
    shown = "".join(f"\\x{ord(c) & 0xFF:02x}" if ord(c) < 32 or 0xDC80 <= ord(c) <= 0xDCFF else c for c in name)
    return f"DIST_NAME '{shown}' cannot be the released file's name: {why}"


def main():
    name = os.environ.get("DIST_NAME")
    why = problem(name) if name is not None else None
    if why:
        sys.exit(f"{refusal(name, why)}; nothing was done.")


if __name__ == "__main__":
    main()
