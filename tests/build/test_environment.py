"""The cross build takes no compiler or linker flags from the environment:
whatever CXXFLAGS, LDFLAGS, RCFLAGS, MAKEFLAGS or make's command line hold,
make builds the same bytes as without them, and a build folder whose trees
were configured with such flags loses them at the next make."""
import hashlib
import pathlib
import subprocess
import unittest

import buildtree
from harness import front_door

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
        cls.project = front_door.copy_project(COPY)
        plain = front_door.make(cls.project, "program", BUILD_DIR="build-plain")
        assert plain.returncode == 0, plain.output
        cls.reproducible = sha256(cls.project / "build-plain" / PROGRAM_IN_BUILD)

    def test_flags_from_the_environment_do_not_reach_the_build(self):
        for number, (name, env, args, _) in enumerate(POISONS):
            with self.subTest(name):
                result = front_door.make(self.project, "program", *args, BUILD_DIR=f"build-{number}", **env)
                self.assertEqual(result.returncode, 0, result.output)
                self.assertEqual(front_door.summary(result, "SHA-256"), self.reproducible, result.output)

    def test_a_build_folder_configured_with_flags_loses_them(self):
        for number, (name, env, _, cached) in enumerate(POISONS):
            if not cached:
                continue
            with self.subTest(name):
                build = self.project / f"build-configured-{number}"
                first = front_door.make(self.project, "program", BUILD_DIR=str(build))
                self.assertEqual(first.returncode, 0, first.output)
                # The 32-bit tree configured again from scratch with the flags, as an older
                # front door did, or a hand-run cmake does: it need not succeed.
                toolchain = self.project / buildtree.TOOLCHAIN_32.relative_to(buildtree.SOURCE_DIR)
                subprocess.run(["cmake", "--fresh", "-S", str(self.project), "-B", str(build / "i686"),
                                f"--toolchain={toolchain}"],
                               env=front_door.environment(**env), capture_output=True, check=False)
                later = front_door.make(self.project, "program", BUILD_DIR=str(build))
                self.assertEqual(later.returncode, 0, later.output)
                self.assertEqual(front_door.summary(later, "SHA-256"), self.reproducible, later.output)
                released = front_door.make(self.project, "dist", BUILD_DIR=str(build), ALLOW_EXAMPLE_HOST="yes")
                self.assertEqual(released.returncode, 0, released.output)
                self.assertEqual(sha256(self.project / "dist" / buildtree.PROGRAM_IN_TREE.name), self.reproducible)


if __name__ == "__main__":
    unittest.main()
