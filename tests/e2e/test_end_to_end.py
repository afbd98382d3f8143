"""The built program, run under Wine and answered from outside as a person
would answer it. Each class is one CTest test and one Wine session.

The environment names the program (EXPIRED_E2E_PROGRAM), the helpers built
for the same Wine (EXPIRED_BOX_DRIVER, EXPIRED_SLOW_BROWSER), the work
folder (EXPIRED_E2E_DIR) and each class's time budget (EXPIRED_TEST_TIMEOUT:
on this machine CTest's limit, since each class is a test of its own)."""
import contextlib
import time
import unittest

from harness import environment, expected_texts, limits
from harness.wine import pictures, wine_prefix, wine_session
from harness.wine.run_ownership import RunClaim

HOST = environment.DOWNLOAD_HOST.required()
NOTICE_TEXT = expected_texts.notice_text(HOST)
TAGGED_URL = expected_texts.tagged_download_url(HOST).decode()
IDOK, IDCANCEL = 1, 2
# The families that the prefix gives for the system's message and caption
# fonts, which a message box draws its text and caption with, and for Marlett,
# whose letters are its caption buttons' symbols: with Wine's own fonts, as on
# Windows, Tahoma and Marlett. The driver reads them in its own process, since
# the box's own fonts cannot be read from another; the picture shows what the
# box drew.
PREFIX_FONTS = {"message": b"Tahoma", "caption": b"Tahoma", "marlett": b"Marlett"}


def open_session(program=None, budget=None):
    """A session for the program under test (or `program`) in this test run's
    work folder, within a budget of the test's limit from now (or `budget`):
    one of its own, or, where the stage's runner keeps one for the whole
    stage (EXPIRED_E2E_DISPLAY), one that shares its display, Wine's server and
    its desktop (held up by EXPIRED_E2E_DESKTOP)."""
    work_dir = environment.E2E_DIR.required()
    shared = environment.E2E_DISPLAY.get("")
    holder = int(environment.E2E_DESKTOP.number()) if shared else None
    session = wine_session.WineSession(work_dir, program or environment.E2E_PROGRAM.required(),
                                       environment.BOX_DRIVER.required(), token=RunClaim(work_dir).token(),
                                       budget=budget or limits.Budget.of_test(), display=shared or None,
                                       shared=bool(shared), holder=holder)
    return session.__enter__()


class WineCase(unittest.TestCase):
    """One Wine session for all the tests of a class. After each test nothing
    that a start launched may still be running: a stray fails the test."""

    @classmethod
    def setUpClass(cls):
        cls.session = open_session()

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def tearDown(self):
        self.assertEqual(self.session.kill_leftovers(), [], "processes left running by this test (now killed)")

    def assertEndedCleanly(self, result, copies=1):
        """Every copy exited with code 0, seen both by Wine and from Windows, and
        none of them showed a window besides its notice, at any time."""
        self.assertEqual(result.exit_codes, [0] * copies)
        self.assertEqual(result.driver_exit_codes(), [0] * copies)
        self.assertEqual(result.other_windows(), [])

    def assertShowsTheNotice(self, result, copies=1):
        """Each copy's box has the notice's caption and text, and the prefix
        gives the fonts that a message box is drawn with under Windows."""
        boxes = result.boxes()
        self.assertEqual(len(boxes), copies)
        for box in boxes:
            self.assertEqual(box["caption"], expected_texts.NOTICE_CAPTION)
            texts = [c["text"] for c in box["controls"] if c["class"].lower() == "static" and c["text"]]
            self.assertEqual(texts, [NOTICE_TEXT])
        self.assertEqual(result.prefix_fonts(), PREFIX_FONTS)

    def assertPictureShowsTheBox(self, shot):
        """The driver's picture of the box (shot) shows it, with the cross on its close button."""
        self.assertEqual(pictures.picture_problem(*pictures.bmp_to_png(shot, shot.with_suffix(".png"))), "")

    def assertLeavesWithoutWaiting(self, result):
        """The program ended at once after OK while the browser it was handed
        to is still running."""
        self.assertEndedCleanly(result)
        self.assertLess(result.seconds_to_exit, self.session.budget.stretch(10))
        deadline = time.monotonic() + self.session.budget.stretch(15)
        while not self.session.recorded_addresses() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.session.recorded_addresses(), [TAGGED_URL])
        self.assertNotEqual(self.session.browser_processes(), {}, "the browser is no longer running")


class NoticeAsShown(WineCase):
    def test_caption_text_fonts_buttons_no_icon_and_its_picture(self):
        shot = self.session.work_dir / "notice-as-shown.bmp"
        result = self.session.start(["cancel"], describe=True, shot=shot)
        self.assertEndedCleanly(result)
        self.assertPictureShowsTheBox(shot)
        self.assertShowsTheNotice(result)
        [box] = result.boxes()
        buttons = [(int(c["id"]), c["text"]) for c in box["controls"]
                   if c["class"].lower() == "button" and c["visible"] == "1"]
        self.assertEqual(buttons, [(IDOK, b"OK"), (IDCANCEL, b"Cancel")])
        self.assertEqual(box["default_button"], IDOK)
        self.assertEqual([c for c in box["controls"] if c["icon"] == "1"], [])
        self.assertEqual(result.addresses, [])


class Answers(WineCase):
    CASES = [
        # (how the box is answered, addresses the browser must receive)
        ("ok", [TAGGED_URL]),             # click OK
        ("enter", [TAGGED_URL]),          # Enter at once: OK is the default button
        ("cancel", []),                   # click Cancel
        ("esc", []),
        ("close", []),                    # the window's close command
    ]

    def test_only_ok_opens_the_tagged_page_and_every_answer_exits_0(self):
        for action, addresses in self.CASES:
            with self.subTest(action):
                result = self.session.start([action])
                self.assertEndedCleanly(result)
                self.assertEqual(result.addresses, addresses)


class Arguments(WineCase):
    SHAPES = [
        ("switches", ["/?", "--help", "-uninstall", "/S"]),
        ("quoted words", ["two words", 'say "hello"', ""]),
        ("an address", ["http://elsewhere.example/download?x=1"]),
        ("a very long argument", ["A" * 30000]),
        ("non-ASCII", ["b\u00fccher", "\u65e5\u672c\u8a9e", "caf\u00e9"]),
    ]

    def test_arguments_change_neither_the_text_nor_the_address(self):
        for name, args in self.SHAPES:
            with self.subTest(name):
                result = self.session.start(["ok"], args=args, describe=True)
                self.assertEndedCleanly(result)
                self.assertShowsTheNotice(result)
                self.assertEqual(result.addresses, [TAGGED_URL])


class SlowBrowser(WineCase):
    """The shell's handler for web addresses is a Windows program that stays
    alive for two minutes: a program that waited for what it launched would
    still be running long after OK."""
    BROWSER_SECONDS = 120

    def test_program_exits_without_waiting_for_the_browser(self):
        browser = wine_prefix.windows_path(environment.SLOW_BROWSER.required())
        record = wine_prefix.windows_path(self.session.record)
        command = f'"{browser}" "{record}" {self.BROWSER_SECONDS} "%1"'
        try:
            with self.session.http_handler(command):
                result = self.session.start(["ok"], wait_for_browser=False)
                self.assertLeavesWithoutWaiting(result)
        finally:
            self.session.end_browsers()


class ShellRequestFails(WineCase):
    def test_exit_0_with_no_message(self):
        cases = [
            # (name, handler for web addresses, address recorder on PATH, it fails, addresses it receives)
            ("no handler for web addresses", "remove", True, False, []),
            ("no browser on the machine", None, False, False, []),
            ("the browser fails to start", None, True, True, [TAGGED_URL]),
        ]
        for name, handler, on_path, fails, addresses in cases:
            with self.subTest(name):
                condition = self.session.http_handler() if handler == "remove" else contextlib.nullcontext()
                with condition:
                    result = self.session.start(["ok"], recorder_on_path=on_path, recorder_fails=fails)
                self.assertEndedCleanly(result)
                self.assertEqual(result.addresses, addresses)


class TwoCopies(WineCase):
    def test_two_independent_boxes(self):
        result = self.session.start(["ok", "cancel"], describe=True)
        self.assertEndedCleanly(result, copies=2)
        pids = {line.split("pid=")[1] for line in result.driver_lines if line.startswith("box ")}
        self.assertEqual(len(pids), 2)
        self.assertShowsTheNotice(result, copies=2)
        self.assertEqual(result.addresses, [TAGGED_URL])


if __name__ == "__main__":
    unittest.main()
