#!/usr/bin/env python3
"""Writes the seeds of the property-list fuzz target into DIR: small ordinary lists in
both forms, and binary lists that share one object through nested arrays, which are a
few hundred bytes on disk and gigabytes once every reference is copied.

usage: Plist_fuzz_seeds.py DIR
"""
import os
import plistlib
import sys


def marker(kind, count):
    """An object marker with its count, inline or as a following integer."""
    if count < 15:
        return bytes([kind << 4 | count])
    if count < 256:
        return bytes([kind << 4 | 0xF, 0x10, count])
    return bytes([kind << 4 | 0xF, 0x11]) + count.to_bytes(2, "big")


def shared_references(leaf_bytes, levels=5, fanout=16):
    """`levels` nested arrays of `fanout` references each to the one below; the innermost
    refers `fanout` times to one string of `leaf_bytes` letters."""
    out = bytearray(b"bplist00")
    offsets = [len(out)]
    out += marker(0x5, leaf_bytes) + b"A" * leaf_bytes
    for level in range(1, levels + 1):
        offsets.append(len(out))
        out += marker(0xA, fanout) + bytes([level - 1]) * fanout
    table = len(out)
    for o in offsets:
        out += o.to_bytes(2, "big")
    trailer = bytes(6) + bytes([2, 1]) + len(offsets).to_bytes(8, "big")
    trailer += levels.to_bytes(8, "big") + table.to_bytes(8, "big")
    return bytes(out + trailer)


SEEDS = {
    "shared-1k-string-5x16.bplist": shared_references(1024),
    "shared-empty-string-5x16.bplist": shared_references(0),
    "shared-4k-string-3x16.bplist": shared_references(4096, levels=3),
}


def ordinary():
    value = {
        "JbBundleIdentifier": "net.example.Seed-Settings.extension",
        "JbBundleDisplayName": "Seed \u00e9",
        "count": 3,
        "ratio": 0.25,
        "on": True,
        "blob": b"\x00\x01\xff",
        "list": ["a", [1, 2], {"k": False}],
    }
    return {
        "ordinary.bplist": plistlib.dumps(value, fmt=plistlib.FMT_BINARY),
        "ordinary.plist": plistlib.dumps(value, fmt=plistlib.FMT_XML),
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in {**SEEDS, **ordinary()}.items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
