"""The longest host the build accepts (253 characters) gives the widest box.
A twin built for it must pass as the default one does: both copies' boxes fit
the virtual display and can be answered, and a picture of the box shows it.

The twin is built here, from the source folder (EXPIRED_SOURCE_DIR) into the
scratch folder (EXPIRED_SCRATCH_DIR), within the test's budget."""
import pathlib
import subprocess
import unittest

import test_end_to_end
from harness import environment, expected_texts, limits
from harness.wine import pictures

SOURCE_DIR = pathlib.Path(environment.SOURCE_DIR.required())
BUILD_DIR = pathlib.Path(environment.SCRATCH_DIR.required()) / "long-host-twin"
LONGEST_HOST = ".".join(["a" * 63] * 3 + ["b" * 61])
BUILD_STEP = limits.Limit("configuring, or building, the twin", 300, 10)


class LongestHost(test_end_to_end.WineCase):
    @classmethod
    def setUpClass(cls):
        budget = limits.Budget.of_test()
        toolchain = SOURCE_DIR / "cmake" / "toolchains" / "x86_64-w64-mingw32.cmake"
        for step in (["cmake", "-G", "Ninja", "-S", str(SOURCE_DIR), "-B", str(BUILD_DIR), f"--toolchain={toolchain}",
                      f"-DDOWNLOAD_HOST={LONGEST_HOST}"],
                     ["cmake", "--build", str(BUILD_DIR), "--target", "expired_notice"]):
            built = subprocess.run(step, capture_output=True, text=True, check=False,
                                   timeout=budget.limit(BUILD_STEP))
            if built.returncode != 0:
                raise AssertionError(built.stdout + built.stderr)
        cls.session = test_end_to_end.open_session(program=BUILD_DIR / "app" / "expired_notice.exe", budget=budget)

    def test_two_copies_fit_and_answer(self):
        result = self.session.start(["ok", "cancel"], describe=True)
        self.assertEndedCleanly(result, copies=2)
        for box in result.boxes():
            texts = [c["text"] for c in box["controls"] if c["class"].lower() == "static" and c["text"]]
            self.assertEqual(texts, [expected_texts.notice_text(LONGEST_HOST)])
        self.assertEqual(result.addresses, [expected_texts.tagged_download_url(LONGEST_HOST).decode()])

    def test_a_picture_shows_the_box(self):
        shot = self.session.work_dir / "long-host.bmp"
        self.session.start(["cancel"], shot=shot)
        width, height, rows = pictures.bmp_to_png(shot, shot.with_suffix(".png"))
        self.assertEqual(pictures.picture_problem(width, height, rows), "")
        self.assertGreater(width, 1024, "the box of the longest host should be wider than a small screen")


if __name__ == "__main__":
    unittest.main()
