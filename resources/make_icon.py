#!/usr/bin/python3
"""Writes the program's icon: an hourglass whose sand has run out, beside a download
arrow. Two images, 32x32 and 16x16, each 16 colours (4 bits per pixel) with a
1-bit transparency mask, as the classic .ico format stores them.

The artwork is the pixel maps below; the output depends on nothing else, so
running this again always writes the same bytes.

    resources/make_icon.py [OUTPUT]      (default: expired.ico next to this file)
"""
import pathlib
import struct
import sys

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]

# Map characters to palette indices; '.' is transparent.
INK = {"K": 0, "O": 3, "d": 2, "g": 10, "Y": 11, "W": 15}

HOURGLASS_32 = [
    "",
    "OOOOOOOOOOOOOOOOOOOO",
    "OOOOOOOOOOOOOOOOOOOO",
    ".KWWWWWWWWWWWWWWWWK.",
    ".KWWWWWWWWWWWWWWWWK.",
    ".KWWWWWWWWWWWWWWWWK.",
    "..KWWWWWWWWWWWWWWK..",
    "...KWWWWWWWWWWWWK...",
    "....KWWWWWWWWWWK....",
    ".....KWWWWWWWWK.....",
    "......KWWWWWWK......",
    ".......KWWWWK.......",
    "........KWWK........",
    "........KWWK........",
    "........KWWK........",
    ".......KWWWWK.......",
    "......KWWWWWWK......",
    ".....KWWWWWWWWK.....",
    "....KWWWWWWWWWWK....",
    "...KWWWWWWWWWWWWK...",
    "..KWWWWWWYYWWWWWWK..",
    ".KWWWWWYYYYYYWWWWWK.",
    ".KWWWYYYYYYYYYYWWWK.",
    ".KWYYYYYYYYYYYYYYWK.",
    ".KYYYYYYYYYYYYYYYYK.",
    ".KYYYYYYYYYYYYYYYYK.",
    ".KYYYYYYYYYYYYYYYYK.",
    "OOOOOOOOOOOOOOOOOOOO",
    "OOOOOOOOOOOOOOOOOOOO",
]

ARROW_32 = [""] * 8 + [
    "...ddddd...",
    *["...dgggd..."] * 10,
    "ddddgggdddd",
    "dgggggggggd",
    ".dgggggggd.",
    "..dgggggd..",
    "...dgggd...",
    "....dgd....",
    ".....d.....",
]

HOURGLASS_16 = [
    "",
    "OOOOOOOOOOO",
    ".KWWWWWWWK.",
    ".KWWWWWWWK.",
    "..KWWWWWK..",
    "...KWWWK...",
    "....KWK....",
    "....KWK....",
    "...KWWWK...",
    "..KWWWWWK..",
    ".KWWWYWWWK.",
    ".KWYYYYYWK.",
    ".KYYYYYYYK.",
    ".KYYYYYYYK.",
    "OOOOOOOOOOO",
]

ARROW_16 = [""] * 6 + [
    ".ddd.",
    ".dgd.",
    ".dgd.",
    ".dgd.",
    ".dgd.",
    "ddgdd",
    "dgggd",
    ".dgd.",
    "..d..",
]


def compose(size, left, right, right_column):
    """Lays the two pictures side by side on a transparent square."""
    rows = []
    for y in range(size):
        row = ["."] * size
        for picture, x0 in ((left, 0), (right, right_column)):
            line = picture[y] if y < len(picture) else ""
            for dx, ch in enumerate(line):
                if ch != ".":
                    row[x0 + dx] = ch
        rows.append("".join(row))
    return rows


def row_bytes(bits_per_row):
    """Bitmap rows are padded to whole 32-bit words."""
    return (bits_per_row + 31) // 32 * 4


def icon_image(rows):
    """One icon image: BITMAPINFOHEADER, palette, colour bits, mask bits."""
    size = len(rows)
    colour = bytearray()
    mask = bytearray()
    for line in reversed(rows):  # bitmaps are stored bottom row first
        nibbles = [INK.get(ch, 0) for ch in line]
        packed = bytes(nibbles[i] << 4 | nibbles[i + 1] for i in range(0, size, 2))
        colour += packed.ljust(row_bytes(size * 4), b"\0")
        bits = 0
        for ch in line:
            bits = bits << 1 | (ch == ".")
        packed_mask = bits.to_bytes(size // 8, "big")
        mask += packed_mask.ljust(row_bytes(size), b"\0")
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0,
                         len(colour) + len(mask), 0, 0, 0, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + bytes(colour) + bytes(mask)


def icon_file(pictures):
    images = [icon_image(rows) for rows in pictures]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for rows, image in zip(pictures, images):
        size = len(rows)
        entries += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("expired.ico")
    pictures = [
        compose(32, HOURGLASS_32, ARROW_32, 21),
        compose(16, HOURGLASS_16, ARROW_16, 11),
    ]
    out.write_bytes(icon_file(pictures))


if __name__ == "__main__":
    main()
