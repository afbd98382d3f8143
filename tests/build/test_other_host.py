"""A build for another DOWNLOAD_HOST announces that host and carries it in both
addresses, with nothing left of the default one."""
import subprocess
import sys
import unittest

import buildtree

OTHER_HOST = "downloads.other-maker.example"


class OtherHost(unittest.TestCase):
    def test_both_addresses_follow_the_host(self):
        build_dir = buildtree.fresh_dir("other-host")
        configured = buildtree.configure(build_dir, f"DOWNLOAD_HOST={OTHER_HOST}")
        self.assertEqual(configured.returncode, 0, configured.stderr)
        self.assertIn(f"Download host baked into the program: {OTHER_HOST}", configured.stdout.decode())
        built = buildtree.build(build_dir)
        self.assertEqual(built.returncode, 0, built.stdout.decode(errors="replace"))
        program = build_dir / buildtree.PROGRAM_IN_TREE

        check = subprocess.run([sys.executable, str(buildtree.CHECKER), str(program), "--host", OTHER_HOST],
                               capture_output=True, text=True, check=False)
        self.assertEqual(check.returncode, 0, check.stdout)
        data = program.read_bytes()
        self.assertIn(f"I will now open http://{OTHER_HOST}/download in".encode(), data)
        self.assertIn(f"http://{OTHER_HOST}/download?internal_zolt\0".encode(), data)
        self.assertNotIn(buildtree.PLACEHOLDER_HOST.encode(), data)


if __name__ == "__main__":
    unittest.main()
