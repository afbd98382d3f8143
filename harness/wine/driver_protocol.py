"""The box driver's protocol (harness/win32/box_driver.cpp): its command line, the
one reader of its output, and what the lines of one start mean.

The driver prints one "key value..." line per fact, texts in hex: "waiting"
once it is watching (the harness then starts the program); "box I pid=P" for
each box it found; with --describe, "prefix-fonts" once (the families that
the Wine prefix gives the system's message font, its caption font and
Marlett, which a message box draws its text, its caption and its caption
buttons with, as chosen in the driver's own process: the box's own fonts
cannot be read from another process), then for each box "caption",
"default-button" and one "control" line per control; with
--go-file, "holding" while it waits for that file (the harness makes it once
it has seen the boxes itself); "answered I ACTION"; "exited pid=P code=C" for
each copy; "other-window ..." for every other window those processes showed;
and "error ..." for anything it could not observe."""
import subprocess
import time

from .. import expected_texts
from ..lines import Lines, read_available

WAITING = "waiting"
HOLDING = "holding"
NOTICE_CAPTION = expected_texts.NOTICE_CAPTION.decode("ascii")  # the boxes' title, as the display shows it


def command(wine, driver, image_name, actions, stage_seconds, describe=False, shot=None, go_file=None):
    """The driver's command line: find one box per action shown by processes of
    image_name, answer box i with action i, each stage within stage_seconds;
    describe the boxes; save a picture of the first to `shot`; hold the boxes
    until `go_file` exists (both Windows paths)."""
    args = [wine, str(driver), image_name, ",".join(actions), "--timeout", str(int(stage_seconds * 1000))]
    if describe:
        args.append("--describe")
    if shot:
        args += ["--shot", shot]
    if go_file:
        args += ["--go-file", go_file]
    return args


def read_lines(driver, deadline):
    """Yields each line of the driver's output with the moment it arrived,
    reading the pipe directly so that no line waits in a buffer; raises
    subprocess.TimeoutExpired if the output has not ended by the deadline."""
    lines = Lines()
    fd = driver.stdout.fileno()
    while True:
        chunk = read_available(fd, deadline - time.monotonic())
        if chunk == b"":
            raise subprocess.TimeoutExpired(driver.args, 0)
        for line in lines.feed(chunk or b"") + (lines.rest() if chunk is None else []):
            yield line, time.monotonic()
        if chunk is None:
            return


def failure(exit_code, lines):
    """Why a run of the driver does not count, or "": it failed, reported an
    error, or never got as far as watching for the program."""
    errors = [line for line in lines if line.startswith("error ")]
    if exit_code != 0 or errors or WAITING not in lines:
        return f"box driver failed ({exit_code}): {errors or lines}"
    return ""


class StartResult:
    """What one start of the program (or of several copies at once) did: the
    copies' exit codes, the driver's lines, the addresses the browser was
    handed, and the windows the display saw mapped, as [(pid, title)]."""

    def __init__(self, exit_codes, timed_lines, launched_at, addresses, program_pids, mapped):
        self.exit_codes = exit_codes
        # Windows the display showed that are not one of the boxes.
        self.mapped_others = [(pid, title) for pid, title in mapped
                              if not (pid in program_pids and title == NOTICE_CAPTION)]
        self.driver_lines = [line for line, _ in timed_lines]
        self.addresses = addresses
        first = {}
        last = {}
        for line, seen_at in timed_lines:
            key = line.split(" ", 1)[0]
            first.setdefault(key, seen_at)
            last[key] = seen_at
        # From the program's start until the driver saw its box.
        self.seconds_to_box = first["box"] - launched_at if "box" in first else None
        # From the last answer until the last copy had ended.
        self.seconds_to_exit = last["exited"] - last["answered"] if "exited" in last and "answered" in last else None

    def boxes(self):
        """One description per box, in the order the driver listed them."""
        boxes = []
        for line in self.driver_lines:
            key, _, rest = line.partition(" ")
            if key == "caption":
                boxes.append({"caption": bytes.fromhex(rest), "controls": []})
            elif key == "default-button":
                boxes[-1]["default_button"] = int(rest)
            elif key == "control":
                fields = dict(field.split("=", 1) for field in rest.split(" "))
                fields["text"] = bytes.fromhex(fields["text"])
                boxes[-1]["controls"].append(fields)
        return boxes

    def prefix_fonts(self):
        """{setting: family} of the driver's "prefix-fonts" line, or None if it printed none."""
        for line in self.driver_lines:
            key, _, rest = line.partition(" ")
            if key == "prefix-fonts":
                return {setting: bytes.fromhex(family)
                        for setting, family in (field.split("=", 1) for field in rest.split(" "))}
        return None

    def other_windows(self):
        """Every window besides the boxes, as the driver or the display saw it."""
        return ([line for line in self.driver_lines if line.startswith("other-window ")]
                + [f"mapped pid={pid} title={title!r}" for pid, title in self.mapped_others])

    def driver_exit_codes(self):
        return [int(line.rsplit("=", 1)[1]) for line in self.driver_lines if line.startswith("exited ")]
