"""The files that settings name (TESTBED_KEPT's kept.json, TESTBED_SOURCES),
read as text: only a regular file (or a link to one) of at most LIMIT bytes,
in UTF-8. A folder, a fifo or a device is refused without being read (a fifo
would be waited on for ever, /dev/zero read without end), and so is a file
larger than the limit (a sparse one can claim gigabytes)."""
import os
import stat

LIMIT = 2**20
KINDS = [(stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a fifo"), (stat.S_ISCHR, "a device"),
         (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket")]


def read_text(path):
    """The file's text; None if there is no such file. ValueError, whose text
    follows the file's name in a sentence, if it cannot be read as the module
    says."""
    try:
        # Not blocking: opening a fifo for reading waits for a writer.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as error:
        raise ValueError(f"cannot be read ({error.strerror})") from None
    with os.fdopen(descriptor, "rb") as file:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            kind = next((what for test, what in KINDS if test(status.st_mode)), "something else")
            raise ValueError(f"is not a regular file but {kind}")
        data = file.read(LIMIT + 1) if status.st_size <= LIMIT else b""
    if status.st_size > LIMIT or len(data) > LIMIT:
        raise ValueError(f"is larger than {LIMIT} bytes")
    try:
        return data.decode()
    except UnicodeDecodeError as error:
        raise ValueError(f"is not UTF-8 text (byte {error.start} is 0x{data[error.start]:02x})") from None
