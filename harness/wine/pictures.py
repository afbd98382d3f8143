"""Pictures of the notice: the driver's BMP screenshot as a PNG, and the test
that a picture plausibly shows a message box, with the cross on its close
button."""
import collections
import pathlib
import struct
import zlib

# How much darker than the face (over red, green and blue together) a pixel
# must be to be ink, and the share of a mark's ink that may miss its mirror
# image and still pass as the same mirrored.
INK_DARKER = 3 * 64
MIRROR_MISMATCH = 0.1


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
    message box is mostly its light face colour, with darker text on it, and
    its close button shows a cross."""
    if width < 100 or height < 50:
        return f"it is only {width}x{height} pixels"
    pixels = collections.Counter(row[i:i + 3] for row in rows for i in range(0, len(row), 3))
    commonest, count = pixels.most_common(1)[0]
    share = count / sum(pixels.values())
    if min(commonest) < 160:
        return f"its commonest colour is the dark {commonest.hex()} ({share:.0%} of it)"
    if share > 0.995:
        return f"it is all one colour ({commonest.hex()})"
    return close_button_problem(width, height, rows, commonest)


def close_button_problem(width, height, rows, face):
    """Why the close button does not show its cross, or "". The button's face
    is the first patch of the box's face colour less than a third of the
    picture's height across (the window's frame and inside make one large
    patch) met going down the picture's top right quarter from its corner.
    The button's mark is whatever is drawn darker on its face. The cross is
    the same mirrored left to right; a letter drawn in its place is not (Wine
    draws the caption buttons with the Marlett font, whose cross is the
    letter "r")."""
    def colour(x, y):
        return rows[y][3 * x:3 * x + 3]

    seen = set()
    for y in range(height // 2):
        for x in range(width - 1, width // 2, -1):
            if (x, y) in seen or colour(x, y) != face:
                continue
            patch = _patch(colour, width, height, x, y, face)
            seen |= patch
            xs, ys = [px for px, _ in patch], [py for _, py in patch]
            if max(max(xs) - min(xs), max(ys) - min(ys)) < height // 3:
                return _mark_problem(colour, face, min(xs), min(ys), max(xs), max(ys))
    return "it has no close button at the right of its caption"


def _patch(colour, width, height, x, y, face):
    """The pixels of the face colour joined to (x, y) through their sides."""
    patch = {(x, y)}
    todo = [(x, y)]
    while todo:
        x, y = todo.pop()
        for near in ((x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)):
            if near not in patch and 0 <= near[0] < width and 0 <= near[1] < height and colour(*near) == face:
                patch.add(near)
                todo.append(near)
    return patch


def _mark_problem(colour, face, left, top, right, bottom):
    """Why the mark in the rectangle from (left, top) to (right, bottom) is not
    the same mirrored left to right, or "". Ink is what is well darker than
    the face, so that the soft edges of a drawn shape do not count."""
    ink = {(x, y) for y in range(top, bottom + 1) for x in range(left, right + 1)
           if sum(colour(x, y)) < sum(face) - INK_DARKER}
    if not ink:
        return "its close button is blank"
    xs = [x for x, _ in ink]
    mirrored = min(xs) + max(xs)
    unmatched = sum((mirrored - x, y) not in ink for x, y in ink) / len(ink)
    if unmatched > MIRROR_MISMATCH:
        return (f"its close button shows no cross: the mark on it is not the same mirrored left to right "
                f"({unmatched:.0%} of it differs)")
    return ""
