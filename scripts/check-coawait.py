#!/usr/bin/env python3
"""Finds objects that g++ 12 destroys twice: a closure with by-copy captures, or a
brace-initialised aggregate, written inside a co_await expression. Name the object in a
statement of its own and co_await on that instead.

Usage: check-coawait.py [ROOT]   (exit 1 and a list of places when it finds any)
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
folders = ["platform", "app", "qximporter", "Tessaly", "bench", "examples"]
capture = re.compile(r"\[([^\]]*)\]\s*\(")

def statements(text):
    """Yields (line number, statement) for every statement that contains co_await."""
    pos = 0
    while True:
        i = text.find("co_await", pos)
        if i < 0:
            return
        # The statement ends at the first ';' at nesting depth 0 after co_await.
        depth = 0
        j = i
        while j < len(text):
            c = text[j]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    break
            elif c == ";" and depth == 0:
                break
            j += 1
        yield text.count("\n", 0, i) + 1, text[i:j]
        pos = i + 8

def strip_comments(text):
    text = re.sub(r"//[^\n]*", lambda m: " " * len(m.group(0)), text)
    return re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)

def outside_bodies(stmt):
    """The statement with the bodies of any lambdas blanked out: a closure made inside a
    lambda body is made when that body runs, not as part of the co_await expression."""
    out = []
    depth = 0
    for c in stmt:
        if c == "{":
            depth += 1
            out.append(c if depth == 1 else " ")
            continue
        if c == "}":
            out.append(c if depth == 1 else " ")
            depth -= 1
            continue
        out.append(c if depth == 0 else " ")
    return "".join(out)

problems = []
for folder in folders:
    for dirpath, _, files in os.walk(os.path.join(root, folder)):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = strip_comments(f.read())
            for line, stmt in statements(text):
                line_start = text.rfind("\n", 0, text.find(stmt)) + 1
                if "operator co_await" in text[line_start:line_start + 200].split("\n")[0]:
                    continue
                top = outside_bodies(stmt)
                for m in capture.finditer(top):
                    items = [c.strip() for c in m.group(1).split(",") if c.strip()]
                    if any(not (c == "&" or c.startswith("&") or c == "this") for c in items):
                        problems.append(f"{path}:{line}: a closure with by-copy captures inside co_await")
                        break
                # Brace-initialised objects with members: Name{...} with something inside.
                for m in re.finditer(r"\b[A-Z]\w*(?:::\w+)*\s*\{", top):
                    k = m.end()
                    inner = stmt[k:stmt.find("}", k)] if stmt.find("}", k) >= 0 else ""
                    if inner.strip():
                        problems.append(f"{path}:{line}: a brace-initialised object inside co_await")
                        break

for p in problems:
    print(os.path.relpath(p, root) if p.startswith(root) else p)
sys.exit(1 if problems else 0)
