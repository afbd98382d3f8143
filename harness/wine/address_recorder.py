#!/usr/bin/python3
"""The address recorder: the web browser that Wine's browser launcher starts
in a session. A session puts a copy of it on PATH under the name that the
prefix's settings give the launcher as the only browser
(wine_prefix.BROWSER_NAME), so no real browser is ever started.

It appends each address it is asked to open, one a line, to the file named
by EXPIRED_BROWSER_RECORD, then ends with exit code 1 if EXPIRED_BROWSER_FAILS
is set (a browser that fails to start), else 0. Both come from the session's
environment, which Wine hands on through the program and the launcher."""
import os
import sys

RECORD_VARIABLE = "EXPIRED_BROWSER_RECORD"
FAIL_VARIABLE = "EXPIRED_BROWSER_FAILS"


def main():
    with open(os.environ[RECORD_VARIABLE], "a", encoding="utf-8") as record:
        record.writelines(address + "\n" for address in sys.argv[1:])
    sys.exit(1 if os.environ.get(FAIL_VARIABLE) else 0)


if __name__ == "__main__":
    main()
