#!/usr/bin/env python3
"""Prints the speed and memory targets of the benchmarks, each with its figure from one
run, the load it was measured at, and whether it was met.

Usage: bench/summary.py DIR, where DIR holds the JSON output of the *_bench executables
(one <bench>.json each, as scripts/run-bench.sh writes them). A target is met when every
figure it covers is within it; a figure whose benchmark did not run is "not run".
"""

import json
import os
import re
import sys


def load_runs(directory):
    """(bench, benchmark name without its options) -> counters."""
    runs = {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(directory, name)) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            # "BM_PrefixQuery/300000/1/iterations:200/real_time" -> "BM_PrefixQuery/300000/1"
            parts = [p for p in b["name"].split("/") if not re.match(r"^(iterations|real_time|manual_time)", p)]
            runs["/".join(parts)] = b
    return runs


def fmt(value, unit):
    if value >= 100:
        text = f"{value:,.0f}"
    elif value >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return text + unit


class Row:
    def __init__(self, measure, target_text, limit, figures):
        # figures: [(label, benchmark, counter, unit, extra)] where extra names a counter
        # shown beside the figure (e.g. hits).
        self.measure = measure
        self.target_text = target_text
        self.limit = limit
        self.figures = figures


def main():
    if len(sys.argv) != 2:
        print("usage: bench/summary.py DIR", file=sys.stderr)
        return 2
    runs = load_runs(sys.argv[1])
    rows = [
        Row("typed sidebar search, the main thread's share, p99", "<= 16.7 ms", 16.7,
            [(f"{n} letter{'s' if n > 1 else ''}", f"BM_SidebarSearch/{n}", "main_p99_ms", " ms", None)
             for n in (1, 2, 3)]),
        Row("sidebar matching off the main thread / the bare index query (p50)", "<= 1x", 1.0,
            [(f"{n} letter{'s' if n > 1 else ''}", f"BM_SidebarSearch/{n}", "match_per_query", "x", None)
             for n in (1, 2, 3)]),
        Row("first query of a new process at 100,000 items (slowest of 5 prefixes)", "<= 50 ms for every prefix",
            50.0,
            [(f"{n} letter{'s' if n > 1 else ''}", "BM_NewProcess/100000", f"first_{n}letter_ms", " ms",
              (f"hits_{n}letter", " hits")) for n in (1, 2, 3)]),
        Row("importer wall / bare SQLite insert of the same rows", "<= 2.5x", 2.5,
            [(f"{n} extensions", f"BM_Importer/{n}", "time_ratio", "x", None) for n in (500, 2000)]),
        Row("importer peak memory", "<= 64 MiB", 64.0,
            [(f"{n} extensions", f"BM_Importer/{n}", "importer_MB", " MiB", None) for n in (500, 2000, 5000)]),
        Row("launch, first published list / bare read of the Info plists", "<= 3x in each of 5 runs", 3.0,
            [("largest of the runs", "BM_Launch", "first_list_ratio_max", "x", None)]),
        Row("in-memory index with the hit records a 1-letter query keeps, 100,000 items", "<= 600 B/item", 600.0,
            [("in all", "BM_NewReader/100000", "memory_B", " B/item", None)]),
        Row("1-letter query p99 at 300,000 items, hits' identifiers and titles read", "<= 10 ms", 10.0,
            [("p99", "BM_PrefixQuery/300000/1", "p99_ms", " ms", ("hits", " hits"))]),
    ]
    print("| measure | figure | load | target | |")
    print("|---|---|---|---|---|")
    for row in rows:
        texts, loads, verdict = [], [], "met"
        for label, bench, counter, unit, extra in row.figures:
            run = runs.get(bench)
            if run is None or counter not in run:
                texts.append(f"{label}: not run")
                verdict = "not run" if verdict != "missed" else verdict
                continue
            value = run[counter]
            text = f"{label}: {fmt(value, unit)}"
            if extra and extra[0] in run:
                text += f" ({run[extra[0]]:,.0f}{extra[1]})"
            texts.append(text)
            if "load" in run:
                loads.append(run["load"])
            if value > row.limit:
                verdict = "missed"
        load = ""
        if loads:
            lo, hi = min(loads), max(loads)
            load = f"{lo:.1f}" if abs(hi - lo) < 0.05 else f"{lo:.1f}-{hi:.1f}"
        print(f"| {row.measure} | {'; '.join(texts)} | {load} | {row.target_text} | {verdict} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
