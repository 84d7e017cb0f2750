#!/usr/bin/env python3
"""Checks the library graph: no target depends on itself through others, no library
reaches one it must see only through an interface, and the importer carries none of the
window side above the pane entries.

usage: check-layering.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

# (library, library it must not depend on, even through others)
FORBIDDEN = (
    ("tessaly", "app_center"),
)

WINDOW_SIDE = ("RzCenter", "HistoryManager", "AlertManager", "Analytics", "SidebarCache", "WindowManager")


def graph(build):
    with tempfile.TemporaryDirectory() as tmp:
        dot = os.path.join(tmp, "g.dot")
        subprocess.run(["cmake", "--graphviz=" + dot, "."], cwd=build, check=True, stdout=subprocess.DEVNULL)
        text = open(dot).read()
    names = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', text))
    edges = {}
    for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text):
        if a == b:  # a test target's own discovery step, not a dependency
            continue
        edges.setdefault(names[a], set()).add(names[b])
    return edges


def cycle(edges):
    state = {}
    def visit(n, path):
        state[n] = 1
        for m in sorted(edges.get(n, ())):
            if state.get(m) == 1:
                return path + [n, m]
            if m not in state:
                found = visit(m, path + [n])
                if found:
                    return found
        state[n] = 2
        return None
    for n in sorted(edges):
        if n not in state:
            found = visit(n, [])
            if found:
                return found
    return None


def reaches(edges, start, goal):
    seen, todo = set(), [start]
    while todo:
        n = todo.pop()
        if n == goal:
            return True
        if n in seen:
            continue
        seen.add(n)
        todo.extend(edges.get(n, ()))
    return False


def main():
    source, build = sys.argv[1], sys.argv[2]
    failures = []
    edges = graph(build)
    found = cycle(edges)
    if found:
        failures.append("cycle: " + " -> ".join(found))
    for library, avoided in FORBIDDEN:
        if library not in edges:
            failures.append("%s: no such target" % library)
        elif reaches(edges, library, avoided):
            failures.append("%s depends on %s" % (library, avoided))
    importer = os.path.join(build, "bin", "qximporter")
    if os.path.exists(importer):
        symbols = subprocess.run(["nm", "-C", importer], check=True, capture_output=True, text=True).stdout
        for name in WINDOW_SIDE:
            count = len(re.findall(r"\b%s::" % name, symbols))
            if count:
                failures.append("qximporter links %d %s:: symbols" % (count, name))
    for f in failures:
        print(f)
    print("%d targets, %s" % (len(edges), "no cycle" if not found else "a cycle"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
