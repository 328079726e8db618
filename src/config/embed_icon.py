#!/usr/bin/env python3
"""Build step: decodes a PNG (8-bit RGBA or RGB, not interlaced) into raw RGBA pixels and writes
them as the C++ definition of config::DEFAULT_WINDOW_ICON.

usage: embed_icon.py INPUT.png OUTPUT.cpp SIZE"""

import struct
import sys
import zlib


def fail(message):
    sys.exit(f"embed_icon: {message}")


def chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG file")
    pos = 8
    while pos + 12 <= len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            fail(f"damaged {kind!r} chunk")
        yield kind, body
        if kind == b"IEND":
            return
        pos += 12 + length
    fail("no IEND chunk")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    header, idat = None, b""
    for kind, body in chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if header is None:
        fail("no IHDR chunk")
    width, height, depth, color, compression, filtering, interlace = header
    channels = {6: 4, 2: 3}.get(color)
    if depth != 8 or channels is None or compression or filtering or interlace:
        fail("only 8-bit RGBA or RGB images without interlacing are supported")
    raw = zlib.decompress(idat)
    stride = width * channels
    if len(raw) != height * (stride + 1):
        fail("image data of the wrong size")

    out, previous = bytearray(), bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(left, up, corner)) & 0xFF
            elif kind != 0:
                fail(f"unknown filter {kind}")
        previous = line
        if channels == 4:
            out += line
        else:
            for x in range(width):
                out += line[x * 3:x * 3 + 3] + b"\xff"
    return width, height, bytes(out)


def main():
    if len(sys.argv) != 4:
        fail(__doc__.strip().splitlines()[-1])
    source, target, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(source, "rb") as f:
        width, height, pixels = decode(f.read())
    if (width, height) != (size, size):
        fail(f"{source} is {width}x{height}, not {size}x{size}")
    lines = [", ".join(f"0x{b:02x}" for b in pixels[i:i + 16]) for i in range(0, len(pixels), 16)]
    text = ("// Generated from icons/32x32.png by src/config/embed_icon.py. Do not edit.\n"
            "#include \"config/icon.h\"\n\n"
            "namespace config {\n\n"
            f"const std::array<uint8_t, {len(pixels)}> DEFAULT_WINDOW_ICON = {{\n    " +
            ",\n    ".join(lines) + "};\n\n}  // namespace config\n")
    with open(target, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
