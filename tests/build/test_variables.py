"""Every EXPIRED_* environment variable that the project's files set or read is
declared, with what it means and who sets it, in harness/environment.py, and
Python reads them through there: a name spelled anywhere else (a mistyped
one, say, which would be read as unset) fails here. A variable that is
missing, or whose value cannot be used, stops what reads it in one line
that names it."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from harness import PROJECT_DIR, environment

NAME = r"EXPIRED_[A-Z0-9_]*[A-Z0-9]"
# Where a file uses a name as an environment variable: anywhere in Python, shell
# and make, and where CMake hands one to a test's environment (NAME=...); but
# not where a CMake variable is set (-DNAME=, set(NAME ...), which the build's
# scripts also write). The program's macros share the prefix, in C++ files.
CMAKE = r"(?<!-D)(?<!set\()"
USES = {".py": re.compile(f"{CMAKE}({NAME})"), ".sh": re.compile(f"{CMAKE}({NAME})"),
        "Makefile": re.compile(f"{CMAKE}({NAME})"), ".txt": re.compile(f"{CMAKE}({NAME})="),
        ".cmake": re.compile(f"{CMAKE}({NAME})=")}
# Python files that may spell the names: the declarations, the standalone
# script that Wine's launcher runs (it cannot import the harness), this test,
# and the CMake plan's writer with its test (whose names are CMake variables).
SPELLED_IN = {"harness/environment.py", "harness/wine/address_recorder.py", "tests/build/test_variables.py",
              "tests/e2e/ctest_plan.py", "tests/e2e/test_stage_plan.py"}


def project_files():
    """(path relative to the project, text, the pattern of its uses) of each file that may use the names."""
    for path in sorted(PROJECT_DIR.rglob("*")):
        relative = path.relative_to(PROJECT_DIR)
        uses = USES.get(path.name, USES.get(path.suffix))
        if relative.parts[0] in ("build", ".git") or "__pycache__" in relative.parts or not path.is_file() or not uses:
            continue
        yield relative, path.read_text(errors="replace"), uses


class Variables(unittest.TestCase):
    def test_every_name_used_is_declared(self):
        declared = {variable.name for variable in environment.VARIABLES}
        for relative, text, uses in project_files():
            if str(relative) in SPELLED_IN - {"harness/wine/address_recorder.py"}:
                continue
            for name in sorted(set(uses.findall(text)) - declared):
                with self.subTest(file=str(relative), name=name):
                    self.fail(f"{name} is not declared in harness/environment.py")

    def test_python_reads_them_through_the_declarations(self):
        for relative, text, _ in project_files():
            if relative.suffix == ".py" and str(relative) not in SPELLED_IN:
                with self.subTest(file=str(relative)):
                    self.assertNotRegex(text, r"[\"']EXPIRED_", "spells a variable's name instead of reading it "
                                                                 "through harness/environment.py")

    def test_every_declared_variable_is_set_or_read_somewhere(self):
        files = {relative: text for relative, text, _ in project_files()}
        for variable in environment.VARIABLES:
            with self.subTest(variable.name):
                attribute = next(name for name, value in vars(environment).items() if value is variable)
                self.assertTrue(any(variable.name in text or f"environment.{attribute}" in text
                                    for relative, text in files.items() if str(relative) != "harness/environment.py"))


class Values(unittest.TestCase):
    def test_a_missing_or_unusable_value_is_one_line_naming_it(self):
        with tempfile.TemporaryDirectory() as folder:
            prefix_maker = [sys.executable, "-m", "tools.make_prefix", "--wine", "/bin/false", "--wineserver",
                            "/bin/true", f"{folder}/prefix"]
            stage = [sys.executable, "tests/e2e/stage.py"]
            runner = [sys.executable, "tests/testbed/e2e32.py", *[value for option in (
                "--program", "--driver", "--slow-browser", "--work-dir", "--testbed-dir")
                for value in (option, f"{folder}/x")]]
            cases = [
                # (what reads it, the variable and its value (None: not set), the line it ends with)
                (prefix_maker, environment.TIME_SCALE, "-1", "make_prefix: EXPIRED_TIME_SCALE='-1' is not a number"),
                (prefix_maker, environment.TIME_SCALE, "inf", "make_prefix: EXPIRED_TIME_SCALE='inf' is not a number"),
                (prefix_maker, environment.TIME_SCALE, "nan", "make_prefix: EXPIRED_TIME_SCALE='nan' is not a number"),
                (prefix_maker, environment.TIME_SCALE, "abc", "make_prefix: EXPIRED_TIME_SCALE='abc' is not a number"),
                (prefix_maker, environment.TIME_SCALE, "9" * 5000,
                 f"make_prefix: EXPIRED_TIME_SCALE='{'9' * 32}...' is not a number"),
                (stage, environment.JOB_BUDGET, None, "e2e-stage: EXPIRED_JOB_BUDGET is not set"),
                (stage, environment.JOB_BUDGET, "0", "e2e-stage: EXPIRED_JOB_BUDGET='0' is not a number"),
                (runner, environment.TEST_TIMEOUT, None, "testbed: EXPIRED_TEST_TIMEOUT is not set"),
            ]
            for command, variable, value, said in cases:
                with self.subTest(variable=variable.name, value=value[:10] if value else value):
                    env = {name: text for name, text in os.environ.items() if name != variable.name}
                    if value is not None:
                        env[variable.name] = value
                    ran = subprocess.run(command, cwd=PROJECT_DIR, env={**env, "PYTHONPATH": str(PROJECT_DIR)},
                                         capture_output=True, text=True, timeout=60, check=False)
                    self.assertNotEqual(ran.returncode, 0)
                    self.assertEqual(ran.stderr.strip().splitlines()[-1:], [ran.stderr.strip()], ran.stderr)
                    self.assertTrue(ran.stderr.startswith(said), ran.stderr)


if __name__ == "__main__":
    unittest.main()
