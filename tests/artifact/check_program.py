#!/usr/bin/python3
"""Checks a built expiry-notice executable against the rules it ships under.

    check_program.py PROGRAM.exe --host HOST [--machine i386|amd64] [--signed]

Prints one line per rule and ends with "N passed, N failed"; exits 1 if any
rule fails. Reads the file only; never runs it.
"""
import argparse
import struct
import sys

import pefile

from harness import expected_texts

MACHINES = {
    "i386": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], pefile.OPTIONAL_HEADER_MAGIC_PE),
    "amd64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS),
}

# DLLs present on every Windows install; anything else (libgcc_s_dw2-1.dll,
# libstdc++-6.dll, libwinpthread-1.dll, ...) would stop the program starting.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "shell32.dll", "msvcrt.dll"}

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
US_ENGLISH = 1033
EXPECTED_ICON_SIZES = [32, 16]  # in either order

DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
HIGH_ENTROPY_VA = 0x0020


def texts_for(host):
    return {
        "NoticeCaption": expected_texts.NOTICE_CAPTION,
        "NoticeText": expected_texts.notice_text(host),
        "TaggedDownloadUrl": expected_texts.tagged_download_url(host),
    }


class Checker:
    def __init__(self, path, host, machine, signed):
        self.path = path
        self.host = host
        self.machine = machine
        self.signed = signed
        self.data = open(path, "rb").read()
        self.pe = pefile.PE(data=self.data, fast_load=False)

    # Each check returns a list of problems; an empty list means it holds.

    def check_format(self):
        machine, magic = MACHINES[self.machine]
        problems = []
        if self.pe.FILE_HEADER.Machine != machine:
            problems.append(f"machine is {self.pe.FILE_HEADER.Machine:#x}, expected {machine:#x} ({self.machine})")
        if self.pe.OPTIONAL_HEADER.Magic != magic:
            problems.append(f"optional header magic is {self.pe.OPTIONAL_HEADER.Magic:#x}, expected {magic:#x}")
        if not self.pe.is_exe():
            problems.append("not an executable image")
        return problems

    def check_gui_subsystem(self):
        subsystem = self.pe.OPTIONAL_HEADER.Subsystem
        gui = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]
        return [] if subsystem == gui else [f"subsystem is {subsystem}, expected {gui} (Windows GUI: no console)"]

    def check_hardening_flags(self):
        flags = self.pe.OPTIONAL_HEADER.DllCharacteristics
        problems = []
        if not flags & DYNAMIC_BASE:
            problems.append("DYNAMIC_BASE is not set")
        if not flags & NX_COMPAT:
            problems.append("NX_COMPAT is not set")
        if self.machine == "amd64" and not flags & HIGH_ENTROPY_VA:
            problems.append("HIGH_ENTROPY_VA is not set")
        relocs = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        if relocs.Size == 0:
            problems.append("no base relocations, so the image cannot actually be moved")
        return problems

    def check_stripped(self):
        problems = []
        if self.pe.FILE_HEADER.PointerToSymbolTable or self.pe.FILE_HEADER.NumberOfSymbols:
            problems.append("COFF symbol table present")
        debug = [s.Name.rstrip(b"\0").decode() for s in self.pe.sections if s.Name.startswith(b".debug")]
        if debug:
            problems.append(f"debug sections present: {', '.join(debug)}")
        return problems

    def check_imports(self):
        problems = []
        imported = {}
        for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", []):
            dll = entry.dll.decode().lower()
            imported[dll] = {imp.name.decode() for imp in entry.imports if imp.name}
        for dll in sorted(set(imported) - SYSTEM_DLLS):
            problems.append(f"imports {dll}, which Windows does not ship")
        if hasattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"):
            problems.append("has delay-load imports")
        for dll, function in (("user32.dll", "MessageBoxA"), ("shell32.dll", "ShellExecuteA")):
            if function not in imported.get(dll, set()):
                problems.append(f"{function} is not imported from {dll}")
        return problems

    def resources(self):
        """{type id: {name or id: {language: bytes}}}"""
        found = {}
        root = getattr(self.pe, "DIRECTORY_ENTRY_RESOURCE", None)
        for rtype in root.entries if root else []:
            for item in rtype.directory.entries:
                key = str(item.name) if item.name is not None else item.id
                for lang in item.directory.entries:
                    entry = lang.data.struct
                    blob = self.pe.get_data(entry.OffsetToData, entry.Size)
                    found.setdefault(rtype.id, {}).setdefault(key, {})[lang.id] = blob
        return found

    def check_resources(self):
        res = self.resources()
        problems = []
        if RT_VERSION in res:
            problems.append("has a version-information resource")
        if RT_MANIFEST in res:
            problems.append("has an application manifest")
        others = sorted(set(res) - {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST})
        if others:
            problems.append(f"unexpected resource types: {others}")
        groups = res.get(RT_GROUP_ICON, {})
        if list(groups) != ["MAINICON"]:
            return problems + [f"icon groups are {list(groups)}, expected exactly ['MAINICON']"]
        languages = groups["MAINICON"]
        if list(languages) != [US_ENGLISH]:
            return problems + [f"MAINICON languages are {list(languages)}, expected [{US_ENGLISH}]"]
        group = languages[US_ENGLISH]
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        if (reserved, kind, count) != (0, 1, 2) or len(group) != 6 + 14 * count:
            return problems + [f"MAINICON header is ({reserved}, {kind}, {count}) over {len(group)} bytes, "
                               "expected an icon group of 2 entries"]
        icons = res.get(RT_ICON, {})
        entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
        sizes = sorted((entry[0] for entry in entries), reverse=True)
        if sizes != EXPECTED_ICON_SIZES:
            problems.append(f"MAINICON images are {sizes} pixels wide, expected {EXPECTED_ICON_SIZES}")
        used_ids = []
        for i, (width, height, colours, _, planes, bits, size, icon_id) in enumerate(entries):
            expected_size = width if width in EXPECTED_ICON_SIZES else EXPECTED_ICON_SIZES[i]
            used_ids.append(icon_id)
            label = f"MAINICON entry {i + 1}"
            if (height, colours, planes, bits) != (width, 16, 1, 4):
                problems.append(f"{label} says {width}x{height}, {colours} colours, {planes} planes, {bits} bpp; "
                                f"expected a square image of 16 colours, 1 plane, 4 bpp")
            image = icons.get(icon_id, {}).get(US_ENGLISH)
            if image is None:
                problems.append(f"{label} points to icon {icon_id}, which is missing")
                continue
            if size != len(image):
                problems.append(f"{label} says {size} bytes but icon {icon_id} has {len(image)}")
            problems += image_problems(f"icon {icon_id}", image, expected_size)
        extra = sorted(set(icons) - set(used_ids))
        if extra:
            problems.append(f"icon images not in MAINICON: {extra}")
        return problems

    def check_texts(self):
        problems = []
        for name, text in texts_for(self.host).items():
            if text + b"\0" not in self.data:
                problems.append(f"{name} {text!r} is not in the file as a NUL-terminated string")
        return problems

    def check_checksum(self):
        stored = self.pe.OPTIONAL_HEADER.CheckSum
        computed = self.pe.generate_checksum()
        return [] if stored == computed else [f"PE checksum is {stored:#x}, the file's is {computed:#x}"]

    def check_signature(self):
        security = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        if self.signed and security.Size == 0:
            return ["expected an Authenticode signature, found none"]
        if not self.signed and security.Size != 0:
            return ["carries a signature, but an unsigned build was expected"]
        return []

    def run(self):
        checks = [
            ("format", self.check_format),
            ("GUI subsystem", self.check_gui_subsystem),
            ("DYNAMIC_BASE and NX_COMPAT", self.check_hardening_flags),
            ("stripped", self.check_stripped),
            ("imports only system DLLs", self.check_imports),
            ("resources: MAINICON only", self.check_resources),
            ("fixed texts", self.check_texts),
            ("PE checksum", self.check_checksum),
            ("signature", self.check_signature),
        ]
        failed = 0
        for title, check in checks:
            problems = check()
            print(f"{'ok  ' if not problems else 'FAIL'} {title}")
            for problem in problems:
                print(f"       {problem}")
            failed += bool(problems)
        print(f"{len(checks) - failed} passed, {failed} failed")
        return failed == 0


def image_problems(label, image, size):
    """What is wrong with one icon image, read from its own bitmap header."""
    if len(image) < 40:
        return [f"{label} is only {len(image)} bytes"]
    header_size, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", image, 0)
    problems = []
    if (header_size, width, height, planes, bits, compression) != (40, size, 2 * size, 1, 4, 0):
        problems.append(f"{label} header says {width}x{height // 2 if height else 0}, {bits} bpp "
                        f"(header size {header_size}, planes {planes}, compression {compression}); "
                        f"expected {size}x{size} at 4 bpp, uncompressed")
        return problems
    row = lambda bits_per_row: (bits_per_row + 31) // 32 * 4  # noqa: E731
    expected_length = 40 + 16 * 4 + row(size * 4) * size + row(size) * size
    if len(image) != expected_length:
        problems.append(f"{label} is {len(image)} bytes, expected {expected_length}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--host", required=True, help="the DOWNLOAD_HOST the program was built with")
    parser.add_argument("--machine", choices=sorted(MACHINES), default="i386")
    parser.add_argument("--signed", action="store_true", help="expect an Authenticode signature")
    args = parser.parse_args()
    print(f"checking {args.program} ({args.machine}, host {args.host})")
    ok = Checker(args.program, args.host, args.machine, args.signed).run()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
