#!/usr/bin/env python3
"""Prints the non-ASCII part of the Unicode lower-case mapping as the range table of
src/sys/lower_case.cpp, from this Python's Unicode data (str.lower, without the final-sigma
context rule). Every mapping is one code point to one except U+0130, which the C++ side
handles by itself."""
import unicodedata

singles = {}
for c in range(0x80, 0x110000):
    if 0xD800 <= c <= 0xDFFF:
        continue
    low = chr(c).lower()
    if low != chr(c) and len(low) == 1:
        singles[c] = ord(low)

items = sorted(singles.items())
ranges = []
i = 0
while i < len(items):
    first, low = items[i]
    delta = low - first
    best = (1, 1)
    for stride in (1, 2):
        n = 1
        while (i + n < len(items) and items[i + n][0] == first + n * stride
               and items[i + n][1] - items[i + n][0] == delta):
            n += 1
        if n > best[0]:
            best = (n, stride)
    n, stride = best
    ranges.append((first, first + (n - 1) * stride, delta, stride))
    i += n

print("// Unicode %s, %d ranges: first, last, delta, stride." % (unicodedata.unidata_version, len(ranges)))
print("// clang-format off")
line = ""
for r in ranges:
    cell = "{0x%X, 0x%X, %d, %d}, " % r
    if len(line) + len(cell) > 98:
        print(line.rstrip())
        line = ""
    line += cell
print(line.rstrip())
print("// clang-format on")
