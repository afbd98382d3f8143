"""A child's output read as it comes: what a pipe has ready, and the lines in it."""
import os
import select


def read_available(fd, wait):
    """Bytes ready on fd within `wait` seconds: b'' if none came, None at its end."""
    ready, _, _ = select.select([fd], [], [], max(0, wait))
    if not ready:
        return b""
    chunk = os.read(fd, 65536)
    return chunk or None


class Lines:
    """Splits bytes, fed as they come, into text lines (a line's CR dropped)."""

    def __init__(self):
        self.pending = b""

    def feed(self, chunk):
        """Takes new bytes; returns the complete lines among them."""
        self.pending += chunk
        *complete, self.pending = self.pending.split(b"\n")
        return [text(raw) for raw in complete]

    def rest(self):
        """The last line, if the output ended without a line break; else nothing."""
        rest, self.pending = self.pending, b""
        return [text(rest)] if rest else []


def text(raw):
    return raw.decode(errors="replace").rstrip("\r")
