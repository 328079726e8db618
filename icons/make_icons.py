#!/usr/bin/env python3
"""Draws the application mark (a white padlock on a rounded navy square) and writes the icon
files beside this script: 32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico.

Standard library only. Run it again after changing the artwork and commit the results."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BACKGROUND = (0x1E, 0x3A, 0x5F)
MARK = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for anti-aliasing


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_lock(x, y):
    """The padlock in unit coordinates: shackle, body, keyhole cut out of the body."""
    # Keyhole: a round head and a slot below it.
    if (x - 0.5) ** 2 + (y - 0.585) ** 2 <= 0.055 ** 2:
        return False
    if 0.475 <= x <= 0.525 and 0.585 <= y <= 0.69:
        return False
    if in_round_rect(x, y, 0.26, 0.44, 0.74, 0.80, 0.06):
        return True
    # Shackle: a half ring over the body with straight legs down into it.
    cx, cy, outer, inner = 0.5, 0.36, 0.17, 0.105
    if y <= cy:
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        return inner * inner <= d2 <= outer * outer
    return y <= 0.46 and (cx - outer <= x <= cx - inner or cx + inner <= x <= cx + outer)


def render(size):
    """Rows of RGBA bytes, not premultiplied."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            square = mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if in_round_rect(x, y, 0.0, 0.0, 1.0, 1.0, 0.22):
                        square += 1
                        if in_lock(x, y):
                            mark += 1
            if square == 0:
                row += bytes(4)
                continue
            t = mark / square
            rgb = [round(b + (m - b) * t) for b, m in zip(BACKGROUND, MARK)]
            row += bytes(rgb + [round(255 * square / n)])
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in render(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(images):
    """images: (type code, PNG bytes)."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(images):
    """images: (size, PNG bytes); sizes up to 256."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return head + entries + data


def main():
    sizes = {s: png(s) for s in (16, 32, 48, 64, 128, 256)}
    files = {
        "32x32.png": sizes[32],
        "128x128.png": sizes[128],
        "128x128@2x.png": sizes[256],
        "icon.icns": icns([(b"icp5", sizes[32]), (b"icp6", sizes[64]), (b"ic07", sizes[128]),
                           (b"ic08", sizes[256])]),
        "icon.ico": ico([(16, sizes[16]), (32, sizes[32]), (48, sizes[48]), (256, sizes[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
