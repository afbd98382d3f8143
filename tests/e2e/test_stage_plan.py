"""What CMake makes the end-to-end tests of (ctest_plan.py): a class
asked for that the stage lacks stops the configuration, saying which, and
every value reaches CMake as written, whatever characters it has."""
import subprocess
import sys
import tempfile
import unittest

import ctest_plan


def plan(classes):
    """Runs the plan as tests/CMakeLists.txt does."""
    return subprocess.run([sys.executable, "ctest_plan.py", "--classes", classes], cwd=ctest_plan.stage.TESTS_DIR,
                          capture_output=True, text=True, timeout=60, check=False)


class ClassesAsked(unittest.TestCase):
    CASES = [
        # (--classes, the unknown ones that the refusal names, or None if the plan is made)
        ("Answers", None),
        ("Answers,TwoCopies", None),
        ("", None),
        ("Answerz", ["Answerz"]),
        ("answers", ["answers"]),
        ("Answers,Nope,Neither", ["Neither", "Nope"]),
    ]

    def test_an_unknown_class_stops_the_plan(self):
        for classes, unknown in self.CASES:
            with self.subTest(classes=classes):
                made = plan(classes)
                if unknown is None:
                    self.assertEqual(made.returncode, 0, made.stderr)
                    self.assertIn('set(EXPIRED_E2E_RUNS_Answers "test_end_to_end.Answers")', made.stdout)
                else:
                    self.assertNotEqual(made.returncode, 0)
                    self.assertEqual(made.stdout, "")
                    self.assertIn(f"no such class in test_end_to_end: {', '.join(unknown)} (it has ", made.stderr)


class CMakeValues(unittest.TestCase):
    VALUES = ["plain", "two words", 'a "quoted" word', "$HOME and ${HOME}", "back\\slash", "at@sign #hash"]

    def test_values_reach_cmake_as_written(self):
        with tempfile.TemporaryDirectory() as folder:
            script = f"{folder}/read.cmake"
            with open(script, "w", encoding="utf-8") as out:
                for number, value in enumerate(self.VALUES):
                    out.write(ctest_plan.cmake_set(f"VALUE_{number}", value) + "\n")
                    out.write(f'message("${{VALUE_{number}}}")\n')
            read = subprocess.run(["cmake", "-P", script], capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertEqual(read.stderr.splitlines(), self.VALUES)


if __name__ == "__main__":
    unittest.main()
