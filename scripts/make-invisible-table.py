#!/usr/bin/env python3
"""Prints the range table of src/sys/invisible.cpp from the Unicode data files (Debian's
unicode-data package, or the folder given as the first argument): every code point of general
category Cf (format), Zl (line separator) or Zp (paragraph separator), or with the property
Default_Ignorable_Code_Point, as sorted ranges that neither overlap nor touch. The test
tests/unit/sys/invisible_test.cpp checks the committed table against the same files."""
import os
import re
import sys

folder = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
CATEGORIES = {"Cf", "Zl", "Zp"}
PROPERTY = "Default_Ignorable_Code_Point"

points = set()
version = None
with open(os.path.join(folder, "UnicodeData.txt"), encoding="utf-8") as f:
    first = None
    for line in f:
        fields = line.split(";")
        code, name, category = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            first = code
            continue
        start = first if name.endswith(", Last>") else code
        first = None
        if category in CATEGORIES:
            points.update(range(start, code + 1))
with open(os.path.join(folder, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
    for line in f:
        if version is None:
            found = re.match(r"# DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", line)
            version = found.group(1) if found else None
        data = line.split("#", 1)[0].split(";")
        if len(data) != 2 or data[1].strip() != PROPERTY:
            continue
        bounds = data[0].strip().split("..")
        start, end = int(bounds[0], 16), int(bounds[-1], 16)
        points.update(range(start, end + 1))

ranges = []
for code in sorted(points):
    if ranges and ranges[-1][1] + 1 == code:
        ranges[-1][1] = code
    else:
        ranges.append([code, code])

print("    // Unicode %s, %d ranges: first, last." % (version or "?", len(ranges)))
print("    // clang-format off")
line = "   "
for first, last in ranges:
    cell = " {0x%04X, 0x%04X}," % (first, last)
    if len(line) + len(cell) > 100:
        print(line)
        line = "   "
    line += cell
print(line)
print("    // clang-format on")
