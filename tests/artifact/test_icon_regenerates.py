"""The committed icon is exactly what its generator writes, so the artwork can
always be rebuilt from source."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

RESOURCES = pathlib.Path(__file__).resolve().parents[2] / "resources"


class IconRegenerates(unittest.TestCase):
    def test_generator_writes_the_committed_bytes(self):
        with tempfile.TemporaryDirectory() as tmp:
            fresh = pathlib.Path(tmp, "expired.ico")
            subprocess.run([sys.executable, str(RESOURCES / "make_icon.py"), str(fresh)], check=True)
            self.assertEqual(fresh.read_bytes(), (RESOURCES / "expired.ico").read_bytes())


if __name__ == "__main__":
    unittest.main()
