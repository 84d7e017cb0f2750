#!/usr/bin/env python3
"""Writes the seeds of the sidebar cache decoder's fuzz target into DIR: the cache is a
binary property list, so the property-list seeds serve, the shared-reference ones
included.

usage: SidebarCacheFile_fuzz_seeds.py DIR
"""
import os
import runpy
import sys

here = os.path.dirname(os.path.abspath(__file__))
plist_seeds = os.path.join(here, "..", "..", "platform", "plist", "Plist_fuzz_seeds.py")

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    runpy.run_path(plist_seeds, run_name="__main__")
