"""The cross build takes no compiler or linker flags from the environment:
whatever CXXFLAGS, LDFLAGS, RCFLAGS, MAKEFLAGS or make's command line hold,
make builds the same bytes as without them, and a build folder whose trees
were configured with such flags loses them at the next make."""
import hashlib
import pathlib
import subprocess
import unittest

import buildtree
from harness import front_door, side_by_side

COPY = buildtree.SCRATCH_DIR / "environment"
PROGRAM_IN_BUILD = pathlib.Path("i686") / buildtree.PROGRAM_IN_TREE

# (name, the environment make runs with, make's own arguments, whether CMake keeps it in a
# tree's cache): each of them changed the program, or stopped its build, when it reached
# the cross build.
POISONS = [
    ("CXXFLAGS", {"CXXFLAGS": "-fstack-protector-all"}, [], True),
    ("LDFLAGS that the linker takes", {"LDFLAGS": "-Wl,--image-base=0x500000"}, [], True),
    ("LDFLAGS that the linker refuses", {"LDFLAGS": "-Wl,-z,relro"}, [], True),
    ("RCFLAGS", {"RCFLAGS": "-DMAINICON=2"}, [], True),
    ("MAKEFLAGS", {"MAKEFLAGS": "CXX_FLAGS=-O0"}, [], False),
    ("make's command line", {}, ["CXX_FLAGS=-O0"], False),
]


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


class EnvironmentFlags(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.project = front_door.copy_project(COPY / "plain")
        # The build without flags, to compare with: it goes on beside the first cases.
        cls.plain = front_door.Beside(cls.project, "program", BUILD_DIR="build-plain")

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()

    def reproducible(self):
        """The SHA-256 of the program built without flags."""
        plain = self.plain.result.result()
        self.assertEqual(plain.returncode, 0, plain.output)
        return sha256(self.project / "build-plain" / PROGRAM_IN_BUILD)

    def test_flags_from_the_environment_do_not_reach_the_build(self):
        results = side_by_side.run_each(
            lambda case: front_door.make(self.project, "program", *case[1][2], BUILD_DIR=f"build-{case[0]}",
                                         **case[1][1]), enumerate(POISONS))
        for (name, *_), result in zip(POISONS, results):
            with self.subTest(name):
                self.assertEqual(result.returncode, 0, result.output)
                self.assertEqual(front_door.summary(result, "SHA-256"), self.reproducible(), result.output)

    def test_a_build_folder_configured_with_flags_loses_them(self):
        cases = [(number, name, env) for number, (name, env, _, cached) in enumerate(POISONS) if cached]

        def run(case):
            """The case, in a copy of the project of its own (make dist releases into the copy's
            dist/): its makes' results, and the released program's SHA-256 (None if there is none)."""
            number, _, env = case
            project = front_door.copy_project(COPY / f"configured-{number}")
            build = project / "build-configured"
            first = front_door.make(project, "program", BUILD_DIR=str(build))
            if first.returncode != 0:
                return first, None, None, None
            # The 32-bit tree configured again from scratch with the flags, as an older
            # front door did, or a hand-run cmake does: it need not succeed.
            toolchain = project / buildtree.TOOLCHAIN_32.relative_to(buildtree.SOURCE_DIR)
            subprocess.run(["cmake", "--fresh", "-S", str(project), "-B", str(build / "i686"),
                            f"--toolchain={toolchain}"],
                           env=front_door.environment(**env), capture_output=True, check=False)
            later = front_door.make(project, "program", BUILD_DIR=str(build))
            released = front_door.make(project, "dist", BUILD_DIR=str(build), ALLOW_EXAMPLE_HOST="yes")
            shipped = project / "dist" / buildtree.PROGRAM_IN_TREE.name
            return first, later, released, sha256(shipped) if shipped.exists() else None
        for (_, name, _), (first, later, released, shipped) in zip(cases, side_by_side.run_each(run, cases)):
            with self.subTest(name):
                self.assertEqual(first.returncode, 0, first.output)
                self.assertEqual(later.returncode, 0, later.output)
                self.assertEqual(front_door.summary(later, "SHA-256"), self.reproducible(), later.output)
                self.assertEqual(released.returncode, 0, released.output)
                self.assertEqual(shipped, self.reproducible())


if __name__ == "__main__":
    unittest.main()
