"""The built program, run under Wine and answered from outside as a person
would answer it. Each class is one CTest test and one Wine session."""
import contextlib
import os
import pathlib
import sys
import time
import unittest

import wine_session

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import expected_texts  # noqa: E402

HOST = os.environ["EXPIRED_DOWNLOAD_HOST"]
NOTICE_TEXT = expected_texts.notice_text(HOST)
TAGGED_URL = expected_texts.tagged_download_url(HOST).decode()
IDOK, IDCANCEL = 1, 2


class WineCase(unittest.TestCase):
    """Opens one Wine session for all the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.session = wine_session.WineSession(os.environ["EXPIRED_E2E_DIR"], None,
                                               os.environ["EXPIRED_BOX_DRIVER"])
        cls.session.__enter__()
        try:
            cls.session.use_program(os.environ["EXPIRED_PROGRAM32"], os.environ["EXPIRED_PROGRAM64"])
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def assertEndedCleanly(self, result, copies=1):
        """Every copy exited with code 0, seen both by Wine and from Windows, and
        none of them opened a window besides its notice."""
        self.assertEqual(result.exit_codes, [0] * copies)
        self.assertEqual(result.driver_exit_codes(), [0] * copies)
        self.assertEqual(result.other_windows(), [])

    def assertShowsTheNotice(self, box):
        self.assertEqual(box["caption"], b"Expired")
        texts = [c["text"] for c in box["controls"] if c["class"].lower() == "static" and c["text"]]
        self.assertEqual(texts, [NOTICE_TEXT])


class NoticeAsShown(WineCase):
    def test_caption_text_buttons_and_no_icon(self):
        result = self.session.start(["cancel"], describe=True)
        self.assertEndedCleanly(result)
        [box] = result.boxes()
        self.assertShowsTheNotice(box)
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
                [box] = result.boxes()
                self.assertShowsTheNotice(box)
                self.assertEqual(result.addresses, [TAGGED_URL])


class SlowBrowser(WineCase):
    BROWSER_SECONDS = 120

    def test_program_exits_without_waiting_for_the_browser(self):
        try:
            result = self.session.start(["ok"], browser_delay=self.BROWSER_SECONDS)
            self.assertEndedCleanly(result)
            self.assertLess(result.seconds_to_exit, 15)
            deadline = time.monotonic() + 15
            while not self.session.recorded_addresses() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.session.recorded_addresses(), [TAGGED_URL])
            # The program has ended; the browser it started is still busy.
            self.assertNotEqual(self.session.browser_processes(), [])
        finally:
            self.session.end_browsers()


class ShellRequestFails(WineCase):
    def test_exit_0_with_nothing_opened_and_no_message(self):
        cases = [
            ("no handler for web addresses", self.session.without_http_handler, True),
            ("no browser on the machine", None, False),
        ]
        for name, condition, browser_present in cases:
            with self.subTest(name):
                with condition() if condition else contextlib.nullcontext():
                    result = self.session.start(["ok"], browser_present=browser_present)
                self.assertEndedCleanly(result)
                self.assertEqual(result.addresses, [])


class TwoCopies(WineCase):
    def test_two_independent_boxes(self):
        result = self.session.start(["ok", "cancel"], describe=True)
        self.assertEndedCleanly(result, copies=2)
        pids = {line.split("pid=")[1] for line in result.driver_lines if line.startswith("box ")}
        self.assertEqual(len(pids), 2)
        boxes = result.boxes()
        self.assertEqual(len(boxes), 2)
        for box in boxes:
            self.assertShowsTheNotice(box)
        self.assertEqual(result.addresses, [TAGGED_URL])


if __name__ == "__main__":
    unittest.main()
