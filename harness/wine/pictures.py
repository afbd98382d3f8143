"""Pictures of the notice: the driver's BMP screenshot as a PNG, and the test
that a picture plausibly shows a message box."""
import collections
import pathlib
import struct
import zlib


def bmp_to_png(bmp_path, png_path):
    """Converts the driver's 24-bit BMP screenshot to PNG with the standard
    library; returns (width, height, rows of RGB bytes)."""
    data = pathlib.Path(bmp_path).read_bytes()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height):
        start = offset + (height - 1 - y) * stride  # BMP rows run bottom-up
        row = bytearray(data[start:start + width * 3])
        row[0::3], row[2::3] = row[2::3], row[0::3]  # BGR to RGB
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\0" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    pathlib.Path(png_path).write_bytes(png)
    return width, height, rows


def picture_problem(width, height, rows):
    """Why a picture of the box cannot be one, or "" if it plausibly is: a
    message box is mostly its light face colour, with darker text on it."""
    if width < 100 or height < 50:
        return f"it is only {width}x{height} pixels"
    pixels = collections.Counter(row[i:i + 3] for row in rows for i in range(0, len(row), 3))
    commonest, count = pixels.most_common(1)[0]
    share = count / sum(pixels.values())
    if min(commonest) < 160:
        return f"its commonest colour is the dark {commonest.hex()} ({share:.0%} of it)"
    if share > 0.995:
        return f"it is all one colour ({commonest.hex()})"
    return ""
