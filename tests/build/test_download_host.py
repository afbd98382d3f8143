"""DOWNLOAD_HOST must be a plain DNS host name. A bad value stops configuration
with a message naming the value and the rule, before anything is generated or
built; a good one (edge cases included) is accepted. A name that ends in a
number, which browsers read as an IPv4 address, is not a DNS host name."""
import subprocess
import unittest

import buildtree

RULE = "1 to 253 characters of dot-separated labels"

BAD_HOSTS = [
    ("empty", "", "it is empty"),
    ("scheme", "http://example.com", "character ':'"),
    ("path", "example.com/download", "character '/'"),
    ("port", "example.com:8080", "character ':'"),
    ("query", "example.com?x=1", "character '?'"),
    ("fragment", "example.com#top", "character '#'"),
    ("space", "exa mple.com", "character ' '"),
    ("double quote", 'exa"mple.com', "character '\"'"),
    ("single quote", "exa'mple.com", "character '''"),
    ("backslash", "exa\\mple.com", "character '\\'"),
    ("user name", "user@example.com", "character '@'"),
    ("list separator", "example.com;evil.example", "character ';'"),
    ("shell substitution", "$(id).example.com", "character '$'"),
    ("line break", "example.com\nevil", "byte 0x0a"),
    ("tab", "example.com\tevil", "byte 0x09"),
    ("non-ASCII", "b\u00fccher.example", "byte 0xc3"),
    ("empty inner label", "example..com", "empty label"),
    ("leading dot", ".example.com", "empty label"),
    ("trailing dot", "example.com.", "empty label"),
    ("label starts with hyphen", "-example.com", "label '-example'"),
    ("label ends with hyphen", "example-.com", "label 'example-'"),
    ("label of 64", "a" * 64 + ".com", "is 64 characters long"),
    ("name of 254", ".".join(["a" * 63] * 3 + ["b" * 62]), "it is 254 characters long"),
    ("IPv4 address", "192.0.2.1", "its last label '1' is a number"),
    ("IPv4 address with leading zeros", "010.0.0.1", "its last label '1' is a number"),
    ("five numbers", "1.2.3.4.5", "its last label '5' is a number"),
    ("one number", "2130706433", "its last label '2130706433' is a number"),
    ("hexadecimal number", "0x7f.1", "its last label '1' is a number"),
    ("hexadecimal last label", "downloads.example.0x7F", "its last label '0x7F' is a number"),
    ("bare 0x", "downloads.example.0x", "its last label '0x' is a number"),
    ("name ending in digits", "downloads.example.123", "its last label '123' is a number"),
]

GOOD_HOSTS = [
    "localhost",
    "a",
    "example.com",
    "downloads.maker-site.example",
    "xn--bcher-kva.example",
    "123.example",
    "1.2.3.example",
    "0x7f.example",
    "example.1a",
    "example.0x7g",
    "a" * 63 + ".example",
    ".".join(["a" * 63] * 3 + ["b" * 61]),  # 253 characters
]


class DownloadHostRule(unittest.TestCase):
    def test_bad_hosts_stop_configuration(self):
        for name, host, reason in BAD_HOSTS:
            with self.subTest(name):
                build_dir = buildtree.fresh_dir("bad-host")
                result = buildtree.configure(build_dir, f"DOWNLOAD_HOST={host}")
                # CMake wraps long messages; compare with white space folded.
                message = " ".join(result.stderr.decode("utf-8", errors="replace").split())
                self.assertNotEqual(result.returncode, 0, message)
                shown = " ".join(host.split())
                self.assertIn(f"DOWNLOAD_HOST '{shown}' is not a DNS host name", message)
                self.assertIn(reason, message)
                self.assertIn(RULE, message)
                self.assertFalse((build_dir / "generated" / "download_host.h").exists())
                self.assertFalse((build_dir / "Makefile").exists())

    def test_good_hosts_are_accepted(self):
        probe = buildtree.SOURCE_DIR / "tests" / "build" / "require_host.cmake"
        for host in GOOD_HOSTS:
            with self.subTest(host):
                result = subprocess.run(["cmake", f"-DHOST={host}", "-P", str(probe)],
                                        capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
