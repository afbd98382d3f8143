"""Two clean builds of the same sources with the same settings, in different
folders and from source trees in different places, give the same program
byte for byte."""
import shutil
import unittest

import buildtree



def not_sources(folder, names):
    """Leaves out build output and version control, at the top only."""
    skip = {"__pycache__"}
    if folder == str(buildtree.SOURCE_DIR):
        skip |= {".git", "build", "dist"}
    return [name for name in names if name in skip]


def first_difference(a, b):
    for offset, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return offset
    return min(len(a), len(b))


class Reproducible(unittest.TestCase):
    def test_two_builds_are_identical(self):
        copy = buildtree.fresh_dir("repro-source-copy")
        shutil.copytree(buildtree.SOURCE_DIR, copy, ignore=not_sources)
        first = buildtree.configure_and_build(buildtree.fresh_dir("repro-a"))
        second = buildtree.configure_and_build(buildtree.fresh_dir("repro/deeper/b"), source_dir=copy)
        a, b = first.read_bytes(), second.read_bytes()
        self.assertTrue(a == b, f"{first} and {second} differ, first at byte {first_difference(a, b):#x}")


if __name__ == "__main__":
    unittest.main()
