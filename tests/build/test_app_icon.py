"""APP_ICON replaces the program's artwork. A well-formed icon ends up in the
program as its MAINICON; anything else stops configuration with a message that
says which image is wrong and why."""
import struct
import subprocess
import sys
import unittest

import pefile

import buildtree


def image(size, bits=4, fill=0x1E, colours_used=0, colours_important=0):
    """One classic icon image: bitmap header, palette, colour rows, mask rows. The header
    claims `colours_used` and `colours_important` palette colours (0: all of them)."""
    colours = 1 << bits
    colour_row = (size * bits + 31) // 32 * 4
    mask_row = (size + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0,
                         (colour_row + mask_row) * size, 0, 0, colours_used, colours_important)
    palette = b"".join(struct.pack("<BBBB", i * 16 % 256, 255 - i * 8 % 256, i * 4 % 256, 0) for i in range(colours))
    return header + palette + bytes([fill]) * colour_row * size + bytes(mask_row * size)


def icon(images, entry_bits=None):
    """An .ico of (size, image bytes) pairs; entry_bits overrides what the
    directory entries claim."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        bits = entry_bits or struct.unpack_from("<H", data, 14)[0]
        colours = 1 << bits if bits < 8 else 0
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


GOOD = icon([(32, image(32, fill=0x3C)), (16, image(16, fill=0xA5))])
PNG_IMAGE = b"\x89PNG\r\n\x1a\n" + bytes(32) + b"\0" * 700

BAD_ICONS = [
    ("not an icon", b"GIF89a" + bytes(100), "it is not an icon file"),
    ("empty file", b"", "it is not an icon file: it is only 0 bytes long"),
    ("truncated directory", GOOD[:20], "it is truncated"),
    ("truncated image", GOOD[:900], "image 2 (16x16) is truncated"),
    ("wrong size", icon([(48, image(48)), (16, image(16))]), "image 1 (48x48) has the wrong size"),
    ("two of one size", icon([(32, image(32)), (32, image(32))]), "the two images must be 32x32 and 16x16"),
    ("8 bpp", icon([(32, image(32, bits=8)), (16, image(16))]), "image 1 (32x32) has 8 bits per pixel"),
    ("directory claims 8 bpp", icon([(32, image(32)), (16, image(16))], entry_bits=8), "its directory entry says"),
    ("three images", icon([(32, image(32)), (16, image(16)), (16, image(16))]), "it holds 3 images"),
    ("one image", icon([(32, image(32))]), "it holds 1 images"),
    ("over 1 MiB", GOOD + bytes(1 << 20), f"it is {len(GOOD) + (1 << 20)} bytes, far too large"),
    ("PNG image", icon([(32, image(32)), (16, image(16))]).replace(image(16), PNG_IMAGE[:len(image(16))]),
     "image 2 (16x16) is PNG-compressed"),
    ("header claims 300 colours", icon([(32, image(32, colours_used=300)), (16, image(16))]),
     "image 1 (32x32) claims 300 palette colours; a 16-colour image has 16"),
    ("header claims 17 colours", icon([(32, image(32)), (16, image(16, colours_used=17))]),
     "image 2 (16x16) claims 17 palette colours"),
    ("header claims 8 colours", icon([(32, image(32, colours_used=8)), (16, image(16))]),
     "image 1 (32x32) claims 8 palette colours"),
    ("header claims 300 important colours", icon([(32, image(32, colours_important=300)), (16, image(16))]),
     "image 1 (32x32) claims 300 important colours; a 16-colour image has at most 16"),
]

# Headers that claim the whole palette, each way the format allows.
GOOD_ICONS = [
    ("colours 0, important 0", GOOD),
    ("colours 16, important 16 or fewer", icon([(32, image(32, colours_used=16, colours_important=16)),
                                       (16, image(16, colours_used=16, colours_important=3))])),
]


def rt_icon_images(program):
    pe = pefile.PE(str(program))
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if rtype.id == pefile.RESOURCE_TYPE["RT_ICON"]:
            return sorted(pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                          for item in rtype.directory.entries for lang in item.directory.entries)
    return []


class AppIcon(unittest.TestCase):
    def test_bad_icons_are_refused_with_the_reason(self):
        for name, data, reason in BAD_ICONS:
            with self.subTest(name):
                path = buildtree.fresh_dir("bad-icon") / "app.ico"
                path.parent.mkdir(parents=True)
                path.write_bytes(data)
                result = buildtree.configure(path.parent / "build", f"APP_ICON={path}")
                message = " ".join(result.stderr.decode(errors="replace").split())
                self.assertNotEqual(result.returncode, 0, message)
                self.assertIn(f"APP_ICON '{path}' cannot be the program's icon", message)
                self.assertIn(reason, message)
                self.assertFalse((path.parent / "build" / "Makefile").exists())

    def test_good_icons_are_taken(self):
        """The check that every build makes, on its own (cmake -P): the icon is copied."""
        for name, data in GOOD_ICONS:
            with self.subTest(name):
                folder = buildtree.fresh_dir("good-icon")
                folder.mkdir(parents=True)
                (folder / "app.ico").write_bytes(data)
                (folder / "path.txt").write_text(str(folder / "app.ico"))
                result = subprocess.run(["cmake", f"-DEXPIRED_ICON_PATH_FILE={folder / 'path.txt'}",
                                         f"-DEXPIRED_ICON_COPY={folder / 'copy.ico'}", "-P",
                                         str(buildtree.SOURCE_DIR / "cmake" / "AppIcon.cmake")],
                                        capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((folder / "copy.ico").read_bytes(), data)

    def test_own_icon_replaces_the_artwork(self):
        folder = buildtree.fresh_dir("own-icon")
        folder.mkdir(parents=True)
        own = folder / "own.ico"
        own.write_bytes(icon([(16, image(16, fill=0xA5)), (32, image(32, fill=0x3C))]))  # smaller first is fine
        program = buildtree.configure_and_build(folder / "build", f"APP_ICON={own}")
        self.assertEqual(rt_icon_images(program), sorted([image(16, fill=0xA5), image(32, fill=0x3C)]))
        check = subprocess.run([sys.executable, str(buildtree.CHECKER), str(program),
                                "--host", buildtree.PLACEHOLDER_HOST], capture_output=True, text=True, check=False)
        self.assertEqual(check.returncode, 0, check.stdout)


if __name__ == "__main__":
    unittest.main()
