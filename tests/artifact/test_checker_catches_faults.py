"""The artifact checker must fail on a program that breaks a rule. Each case
takes the real 32-bit program, breaks one thing in a copy, and expects the
matching check, and only that kind of check, to fail."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

import pefile

from harness import environment

CHECKER = pathlib.Path(__file__).with_name("check_program.py")
PROGRAM = pathlib.Path(environment.PROGRAM32.required())
HOST = environment.DOWNLOAD_HOST.required()


# Each mutation breaks one rule and then sets the PE checksum right again, so
# that only the rule it broke can fail.


def refreshed_checksum(data):
    pe = pefile.PE(data=data)
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    return bytes(pe.write())


def patch_header(field_path, change):
    def mutate(data):
        pe = pefile.PE(data=data)
        header, field = field_path
        target = getattr(pe, header)
        setattr(target, field, change(getattr(target, field)))
        return refreshed_checksum(bytes(pe.write()))
    return mutate


def replace_bytes(old, new):
    def mutate(data):
        assert data.count(old) == 1, f"{old!r} occurs {data.count(old)} times"
        return refreshed_checksum(data.replace(old, new))
    return mutate


def stale_checksum(data):
    pe = pefile.PE(data=data)
    pe.OPTIONAL_HEADER.CheckSum ^= 0x5A5A
    return bytes(pe.write())


def patch_resource(type_id, change):
    """Rewrites the first resource of a type, or its entry in the directory."""
    def mutate(data):
        pe = pefile.PE(data=data)
        for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if rtype.id == type_id:
                change(pe, rtype)
                return refreshed_checksum(bytes(pe.write()))
        raise AssertionError(f"no resource of type {type_id}")
    return mutate


def retype(new_type):
    def change(pe, rtype):
        rtype.struct.Name = new_type
    return change


def patch_first_resource_data(offset, value):
    def change(pe, rtype):
        lang = rtype.directory.entries[0].directory.entries[0]
        pe.set_word_at_rva(lang.data.struct.OffsetToData + offset, value)
    return change


GROUP_ENTRY_BITCOUNT = 6 + 6  # directory header, then width..planes of entry 1
IMAGE_HEADER_BITCOUNT = 14    # biBitCount inside BITMAPINFOHEADER

CASES = [
    # (name, mutation or None, extra checker arguments, the check(s) that must fail)
    ("console subsystem", patch_header(("OPTIONAL_HEADER", "Subsystem"), lambda _: 3), [], "GUI subsystem"),
    ("NX_COMPAT dropped", patch_header(("OPTIONAL_HEADER", "DllCharacteristics"), lambda f: f & ~0x100), [],
     "DYNAMIC_BASE and NX_COMPAT"),
    ("DYNAMIC_BASE dropped", patch_header(("OPTIONAL_HEADER", "DllCharacteristics"), lambda f: f & ~0x40), [],
     "DYNAMIC_BASE and NX_COMPAT"),
    ("symbols left in", patch_header(("FILE_HEADER", "NumberOfSymbols"), lambda _: 12), [], "stripped"),
    ("links a MinGW run-time DLL", replace_bytes(b"msvcrt.dll\0", b"libgcc.dll\0"), [], "imports only system DLLs"),
    ("shell call not imported", replace_bytes(b"ShellExecuteA\0", b"ShellExecuteW\0"), [], "imports only system DLLs"),
    ("icon group renamed", replace_bytes("MAINICON".encode("utf-16-le"), "MAINICOX".encode("utf-16-le")), [],
     "resources: MAINICON only"),
    ("icon group turned into a manifest", patch_resource(14, retype(24)), [], "resources: MAINICON only"),
    ("icon images turned into a version resource", patch_resource(3, retype(16)), [], "resources: MAINICON only"),
    ("group entry says 8 bpp", patch_resource(14, patch_first_resource_data(GROUP_ENTRY_BITCOUNT, 8)), [],
     "resources: MAINICON only"),
    ("image header says 8 bpp", patch_resource(3, patch_first_resource_data(IMAGE_HEADER_BITCOUNT, 8)), [],
     "resources: MAINICON only"),
    ("caption changed", replace_bytes(b"\0Expired\0", b"\0Expirex\0"), [], "fixed texts"),
    ("usual CR LF line break", replace_bytes(b".\n\r\n\rI will", b".\r\n\r\nI will"), [], "fixed texts"),
    ("tag dropped", replace_bytes(b"?internal_zolt\0", b"\0internal_zolt\0"), [], "fixed texts"),
    ("checksum left stale", stale_checksum, [], "PE checksum"),
    ("built for another host", None, ["--host", "other.example"], "fixed texts"),
    # A 32-bit image also lacks the 64-bit-only HIGH_ENTROPY_VA flag.
    ("wrong machine", None, ["--machine", "amd64"], ("format", "DYNAMIC_BASE and NX_COMPAT")),
    ("signature missing", None, ["--signed"], "signature"),
]


class CheckerCatchesFaults(unittest.TestCase):
    def test_the_real_program_passes(self):
        result = run_checker(PROGRAM, [])
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_broken_rule_fails_its_check(self):
        original = PROGRAM.read_bytes()
        with tempfile.TemporaryDirectory() as tmp:
            for name, mutation, extra_args, failing_check in CASES:
                with self.subTest(name):
                    broken = pathlib.Path(tmp, "broken.exe")
                    broken.write_bytes(mutation(original) if mutation else original)
                    result = run_checker(broken, extra_args)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    failed = [line[5:] for line in result.stdout.splitlines() if line.startswith("FAIL ")]
                    expected = [failing_check] if isinstance(failing_check, str) else list(failing_check)
                    self.assertEqual(failed, expected, result.stdout)


def run_checker(program, extra_args):
    # A later --host in extra_args overrides the first one.
    args = [sys.executable, str(CHECKER), str(program), "--host", HOST, *extra_args]
    return subprocess.run(args, capture_output=True, text=True, check=False)


if __name__ == "__main__":
    unittest.main()
