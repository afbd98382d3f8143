"""The image's recipe: each layer's key changes with every file that decides
what goes into it and with nothing else, and the packages come from the
sources that this machine's apt uses, or those named, or Debian's default."""
import os
import pathlib
import shutil
import tempfile
import unittest
from unittest import mock

from harness import PROJECT_DIR
from harness.testbeds import container, image, recipe, rootfs, sources, vm_layer


class LayerKeys(unittest.TestCase):
    """Keys computed on a copy of the project, changed one file at a time."""

    def setUp(self):
        self.copy = pathlib.Path(tempfile.mkdtemp(prefix="expired-recipe-"))
        for folder in ("harness", "tools", "tests"):
            shutil.copytree(PROJECT_DIR / folder, self.copy / folder,
                            ignore=shutil.ignore_patterns("__pycache__"))
        self.addCleanup(shutil.rmtree, self.copy)

    def keys(self):
        return (rootfs.recipe_key(self.copy), image.layer_key(vm_layer.BUILDERS, self.copy),
                image.layer_key(container.BUILDERS, self.copy))

    def test_a_change_makes_a_new_key_exactly_where_it_counts(self):
        cases = [
            # (file changed, the text replaced and what replaces it,
            #  which keys change: (the file system's, the VM layer's, the container layer's))
            ("harness/testbeds/vm_layer.py", ('"-L", "expired-testbed"', '"-L", "expired-test"'), (False, True, False)),
            # How a VM runs (its first boot among its runs) does not decide what the layer holds.
            ("harness/testbeds/vm.py", ('boot_dir = pathlib.Path(work_dir) / "first-boot"', 'boot_dir = pathlib.Path(work_dir) / "first-boot-2"'),
             (False, False, False)),
            ("harness/testbeds/qemu.py", ('"-nodefaults"', '"-nodefaults", "-no-hpet"'), (False, False, False)),
            ("harness/testbeds/job.py", ("mkdir -p {READY_PREFIX.parent} &&", "mkdir -p {READY_PREFIX.parent} && :;"),
             (False, True, True)),
            ("harness/testbeds/guest_init.sh", ("sync\n", "sync; sync\n"), (False, True, False)),
            ("harness/wine/wine_session.py", ('"""', '"""\n'), (False, True, True)),
            ("tools/make_prefix.py", ("--time-scale", "--time-scale "), (False, True, True)),
            ("harness/testbeds/rootfs.py", ('"python3-xlib"', '"python3-xlib", "less"'), (True, True, True)),
            ("harness/testbeds/sources.py", ('SETTING = ', 'SETTING =  '), (True, True, True)),
            ("harness/testbeds/image.py", ('"""', '"""\n'), (False, True, True)),
            ("harness/testbeds/cache.py", ('"""', '"""\n'), (False, True, True)),
            ("harness/testbeds/manifest.py", ('"""', '"""\n'), (True, True, True)),
            ("harness/testbeds/container.py", ('"""', '"""\n'), (False, False, True)),
            ("tools/soak.py", ('"""', '"""\n'), (False, False, False)),
            ("tests/testbed/test_choice.py", ('"""', '"""\n'), (False, False, False)),
        ]
        before = self.keys()
        for path, (old, new), changes in cases:
            with self.subTest(path):
                file = self.copy / path
                original = file.read_text()
                self.assertIn(old, original)
                file.write_text(original.replace(old, new, 1))
                try:
                    after = self.keys()
                finally:
                    file.write_text(original)
                self.assertEqual(tuple(a != b for a, b in zip(after, before)), changes)
        self.assertEqual(self.keys(), before)

    def test_the_rule_finds_relative_imports_and_the_files_a_module_names(self):
        found = {str(path.relative_to(PROJECT_DIR)) for path in recipe.files_of(PROJECT_DIR, vm_layer.BUILDERS)}
        for expected in ("harness/testbeds/guest_init.sh", "harness/wine/wine_prefix.py",
                         "harness/wine/virtual_display.py", "harness/testbeds/job.py", "tools/make_prefix.py"):
            self.assertIn(expected, found)
        self.assertNotIn("harness/testbeds/container.py", found)


class PackageSources(unittest.TestCase):
    """Which sources the image takes, from fixtures of apt's configuration."""

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="expired-sources-"))
        self.addCleanup(shutil.rmtree, self.folder)
        etc = self.folder / "etc/apt"
        (etc / "sources.list.d").mkdir(parents=True)
        (etc / "sources.list.d/local.sources").write_text("Types: deb\nURIs: http://mirror.lan/debian\n"
                                                          "Suites: bookworm\nComponents: main\n")
        (etc / "sources.list.d/old.list.disabled").write_text("deb http://gone.example/debian bookworm main\n")
        (etc / "sources.list.d/extra.list").write_text("deb http://extra.lan/debian bookworm main\n")
        (self.folder / "named.list").write_text("deb http://named.lan/debian bookworm main\n")
        (self.folder / "empty.list").write_text("\n")
        (self.folder / "wrong.txt").write_text("deb http://named.lan/debian bookworm main\n")
        (self.folder / "latin1.list").write_bytes(b"# caf\xe9\ndeb http://named.lan/debian bookworm main\n")
        # Files that are no files to read: each would be waited on, or read without end.
        os.mkfifo(self.folder / "fifo.list")
        (self.folder / "endless.list").symlink_to("/dev/zero")
        with open(self.folder / "huge.list", "wb") as huge:
            huge.truncate(3 * 2**30)  # a sparse file: it takes no room
        self.config = {"Dir": str(self.folder), "Dir::Etc": "etc/apt", "Dir::Etc::sourcelist": "sources.list",
                       "Dir::Etc::sourceparts": "sources.list.d"}

    def choose(self, named, host_suite, config):
        environment = {sources.SETTING: named} if named is not None else {}
        with mock.patch.dict(os.environ, environment), mock.patch.object(sources, "host_suite", return_value=host_suite), \
                mock.patch.object(sources, "apt_config", return_value=config):
            if named is None:
                os.environ.pop(sources.SETTING, None)
            return sources.choose("bookworm", self.folder)

    def test_which_sources(self):
        proxy = {"Acquire::http::Proxy": "http://user:secret@proxy.lan:3128"}
        cases = [
            # (TESTBED_SOURCES, this machine's suite, extra apt configuration, files taken, proxies, said)
            (None, "bookworm", {}, ["extra.list", "local.sources"], {}, "this machine's apt sources"),
            (None, "bookworm", proxy, ["extra.list", "local.sources"], {"http": "http://user:secret@proxy.lan:3128"},
             "this machine's apt sources"),
            (None, "trixie", proxy, [], {"http": "http://user:secret@proxy.lan:3128"}, "Debian's default archive"),
            ("named.list", "bookworm", proxy, ["named.list"], {"http": "http://user:secret@proxy.lan:3128"},
             "TESTBED_SOURCES"),
            ("named.list", "trixie", {}, ["named.list"], {}, "TESTBED_SOURCES"),
        ]
        for named, suite, extra, files, proxies, said in cases:
            with self.subTest(named=named, suite=suite, extra=extra):
                chosen = self.choose(named, suite, {**self.config, **extra})
                self.assertEqual([path.name for path in chosen.files], files)
                self.assertEqual(chosen.proxies, proxies)
                self.assertIn(said, chosen.said)
                self.assertNotIn("secret", chosen.said)

    def test_named_sources_that_cannot_be_used_are_refused_saying_why(self):
        cases = [
            ("missing.list", "is not a sources file with entries"),
            ("empty.list", "is not a sources file with entries"),
            ("wrong.txt", "ends in .list (one-line) or .sources (deb822)"),
            (".", "ends in .list"),
            ("latin1.list", "latin1.list is not UTF-8 text (byte 5 is 0xe9)"),
            ("fifo.list", "fifo.list is not a regular file but a fifo"),
            ("endless.list", "endless.list is not a regular file but a device"),
            ("huge.list", "huge.list is larger than 1048576 bytes"),
        ]
        for named, message in cases:
            with self.subTest(named):
                with self.assertRaises(sources.SourcesError) as failure:
                    self.choose(named, "bookworm", self.config)
                self.assertIn(message, str(failure.exception))

    def test_the_proxy_reaches_mmdebstrap_in_a_file_of_this_users_only(self):
        chosen = self.choose(None, "bookworm", {**self.config, "Acquire::https::Proxy": "http://p.lan:8080"})
        [conf] = chosen.apt_options(self.folder)
        self.assertEqual(conf.read_text(), 'Acquire::https::Proxy "http://p.lan:8080";\n')
        self.assertEqual(conf.stat().st_mode & 0o777, 0o600)
        self.assertEqual(self.choose(None, "bookworm", self.config).apt_options(self.folder), [])

    def test_the_sources_are_part_of_the_key(self):
        first = self.choose(None, "bookworm", self.config).key_parts()
        (self.folder / "etc/apt/sources.list.d/extra.list").write_text("deb http://other.lan/debian bookworm main\n")
        self.assertNotEqual(self.choose(None, "bookworm", self.config).key_parts(), first)


if __name__ == "__main__":
    unittest.main()
