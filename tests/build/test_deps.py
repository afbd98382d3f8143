"""scripts/install-deps.sh asks dpkg only when something may be missing: its
note that all was found, in the user's cache folder, holds while dpkg's record
of what is installed is unchanged and the list of packages is the one noted. A
package removed, or put back, brings the query back; so does a list that is
not the one noted, and so does every run without a cache folder. The project
folder gets nothing. Shown on a copy of this machine's dpkg record
(DPKG_ADMINDIR, which dpkg-query reads too), with stand-ins that write down
each query and each install."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import buildtree

INSTALL_DEPS = buildtree.SOURCE_DIR / "scripts" / "install-deps.sh"
PROFILE = "build"
# A package of that profile, removed from the copy of the record and put back.
REMOVED = "ninja-build"
NOTE = pathlib.Path("expired-notice") / f"deps-found-{PROFILE}"


class FoundNote(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="expired-deps-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.admin = self.tmp / "dpkg"
        self.admin.mkdir()
        self.record = pathlib.Path("/var/lib/dpkg/status").read_text()
        stanzas = self.record.split("\n\n")
        self.without = "\n\n".join(s for s in stanzas if not s.startswith(f"Package: {REMOVED}\n"))
        self.assertNotEqual(self.without, self.record, f"{REMOVED} is not installed here")
        tools = self.tmp / "tools"
        tools.mkdir()
        self.log = self.tmp / "log"
        # An install fails at once, whether as root (apt-get) or through sudo.
        for name, then in (("dpkg-query", f'exec {shutil.which("dpkg-query")} "$@"'), ("apt-get", "exit 1"),
                           ("sudo", "exit 1")):
            (tools / name).write_text(f'#!/bin/sh\necho {name} >> "{self.log}"\n{then}\n')
            (tools / name).chmod(0o755)
        self.project = self.tmp / "project"
        self.project.mkdir()
        self.cache = self.tmp / "cache"
        self.env = {**os.environ, "PATH": f"{tools}:{os.environ['PATH']}", "DPKG_ADMINDIR": str(self.admin),
                    "XDG_CACHE_HOME": str(self.cache)}

    def run_deps(self):
        """install-deps.sh in the project folder; (its exit code, what the stand-ins wrote down)."""
        self.log.write_text("")
        result = subprocess.run(["sh", str(INSTALL_DEPS), PROFILE], cwd=self.project, env=self.env,
                                capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(list(self.project.iterdir()), [], "install-deps.sh wrote into the project folder")
        return result.returncode, self.log.read_text().split()

    def first_state(self):
        (self.admin / "status").write_text(self.record)
        killed = self.cache / NOTE.with_name(f"{NOTE.name}.new.99999")
        killed.parent.mkdir(parents=True)
        killed.write_text("make\n")

    def test_dpkg_is_asked_again_whenever_something_may_be_missing(self):
        install = "apt-get" if os.geteuid() == 0 else "sudo"
        steps = [
            # (what happens first, exit code, what was run)
            ("no note yet, but one of a run that was killed", self.first_state, 0, ["dpkg-query"]),
            ("nothing changed", None, 0, []),
            (f"{REMOVED} removed", lambda: (self.admin / "status").write_text(self.without), 1,
             ["dpkg-query", install]),
            ("its install failed", None, 1, ["dpkg-query", install]),
            (f"{REMOVED} put back", lambda: (self.admin / "status").write_text(self.record), 0, ["dpkg-query"]),
            ("nothing changed again", None, 0, []),
            ("a note of another list", lambda: (self.cache / NOTE).write_text("make cmake\n"), 0, ["dpkg-query"]),
            ("nothing changed at last", None, 0, []),
        ]
        for what, change, code, ran in steps:
            with self.subTest(what):
                if change:
                    change()
                self.assertEqual(self.run_deps(), (code, ran))
        self.assertEqual([path.name for path in (self.cache / NOTE).parent.iterdir()], [NOTE.name],
                         "a run left its own note behind")

    def test_without_a_cache_folder_dpkg_is_asked_every_time(self):
        (self.admin / "status").write_text(self.record)
        self.env.pop("XDG_CACHE_HOME")
        missing = self.tmp / "no-such-home"
        for home in (None, missing):
            self.env.pop("HOME", None)
            if home:
                self.env["HOME"] = str(home)
            for run in ("first", "second"):
                with self.subTest(home=home, run=run):
                    self.assertEqual(self.run_deps(), (0, ["dpkg-query"]))
        self.assertFalse(missing.exists(), "install-deps.sh made a home folder")


if __name__ == "__main__":
    unittest.main()
