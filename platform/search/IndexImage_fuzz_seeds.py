#!/usr/bin/env python3
"""Writes the seeds of the index image's fuzz target into DIR: rows as the target reads
them ("identifier<TAB>title<TAB>keywords" lines), some followed by a NUL and changes to
the built image (a four-byte position and a mask, each).

usage: IndexImage_fuzz_seeds.py DIR
"""
import os
import struct
import sys

ROWS = [
    "com.example.a*title\tDisplay\tbrightness screen",
    "com.example.a*Size*0\tText size\tfont larger",
    "com.example.b*title\t\u00c9cran Wi-Fi\twifi r\u00e9seau",
    "com.example.c*title\tStra\u00dfe\tSTRASSE don't 3.14",
    "com.example.d*title\t\tsettings setting set",
]


def changes(*pairs):
    return b"".join(struct.pack("<IB", at, mask) for at, mask in pairs)


SEEDS = {
    "one-row": ROWS[0].encode(),
    "rows": "\n".join(ROWS).encode(),
    "empty": b"",
    "rows-changed-header": "\n".join(ROWS).encode() + b"\0" + changes((40, 1), (88, 0x80)),
    "rows-changed-body": "\n".join(ROWS).encode() + b"\0" + changes((300, 4), (512, 0x10), (700, 0xFF)),
}

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)
