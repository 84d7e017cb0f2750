#!/usr/bin/env python3
"""Finds raw standard mutexes outside platform/runtime. A lock there is a runtime::Mutex
(platform/runtime/Mutex.h), which the thread-safety analysis can see, with QX_GUARDED_BY
on what it guards. Tests (*_test.cpp) may use what they like.

Reported: every standard mutex type named in code (std::mutex, std::recursive_mutex and
their timed and shared kin), and every standard lock (std::lock_guard, std::unique_lock,
std::scoped_lock, std::shared_lock) taken on a mutex declared with such a type in the
same file or in a header it includes.

Usage: check-mutex.py [ROOT]       (exit 1 and a list of places when it finds any)
       check-mutex.py --self-test  (checks the checker on made-up sources)
"""
import os
import re
import sys
import tempfile

FOLDERS = ["platform", "app", "qximporter", "Tessaly", "bench", "examples"]
EXEMPT = [os.path.join("platform", "runtime")]

MUTEX = re.compile(r"\bstd\s*::\s*((?:recursive_|shared_)?(?:timed_)?mutex)\b")
# A declared raw mutex: the type, then the name (after any other words, such as
# "mutable" written before or a template's closing bracket).
DECLARED = re.compile(r"\bstd\s*::\s*(?:recursive_|shared_)?(?:timed_)?mutex\s*>?\s*&?\s*([A-Za-z_]\w*)\s*[;{=(,)]")
LOCK = re.compile(r"\bstd\s*::\s*(lock_guard|unique_lock|scoped_lock|shared_lock)\b[^;(){}]*?[({]([^;(){}]*)[)}]")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def digit_separator(text, i):
    """Whether the quote at i separates digits, as in 1'000 or 0xFF'FF."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] == "_"):
        j -= 1
    return j < i and text[j].isdigit() and i + 1 < len(text) and text[i + 1].isalnum()


def strip(text):
    """The text with comments and the contents of string and character literals blanked,
    lines kept where they were."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c == "'" and digit_separator(text, i):
            out.append(c)
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(root):
    for folder in FOLDERS:
        for dirpath, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            rel = os.path.relpath(dirpath, root)
            if any(rel == e or rel.startswith(e + os.sep) for e in EXEMPT):
                continue
            for name in sorted(files):
                if name.endswith((".cpp", ".h", ".hpp", ".cc")) and not name.endswith("_test.cpp"):
                    yield os.path.join(dirpath, name)


def check(root):
    root = os.path.abspath(root)
    texts, includes = {}, {}
    for path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        texts[path] = strip(raw)
        includes[path] = INCLUDE.findall(raw)

    declared = {path: set(DECLARED.findall(text)) for path, text in texts.items()}

    def included(path):
        """Raw mutex names declared in the file or in the headers it includes by path
        from the root or beside itself."""
        names = set(declared.get(path, ()))
        for inc in includes[path]:
            for candidate in (os.path.join(root, inc), os.path.join(os.path.dirname(path), inc)):
                names |= declared.get(os.path.normpath(candidate), set())
        return names

    problems = []
    for path, text in texts.items():
        rel = os.path.relpath(path, root)
        for m in MUTEX.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            problems.append((rel, line, "a raw std::%s" % m.group(1)))
        names = included(path)
        for m in LOCK.finditer(text):
            args = [a.strip() for a in m.group(2).split(",") if a.strip()]
            # The last name of each argument: "f->mutex" and "self.mutex_" are "mutex" and "mutex_".
            held = [re.split(r"->|\.|::", a)[-1].strip("*& ") for a in args]
            if any(h in names for h in held):
                line = text.count("\n", 0, m.start()) + 1
                problems.append((rel, line, "std::%s on a raw mutex" % m.group(1)))
    problems.sort()
    return ["%s:%d: %s" % p for p in problems]


def self_test():
    made_up = {
        "platform/runtime/Mutex.h": "class Mutex { std::mutex mutex_; };\n",
        "platform/a/A.h": "struct A {\n  mutable std::mutex mutex_;  // raw\n  int n;\n};\n",
        "platform/a/A.cpp": '#include "platform/a/A.h"\nvoid f(A& a) {\n  std::lock_guard lock(a.mutex_);\n}\n',
        "platform/a/A_test.cpp": "std::mutex fine;\n",
        "app/b/B.cpp": (
            "// std::mutex in a comment is no mutex\n"
            'const char* s = "std::mutex in a text";\n'
            "/* std::recursive_mutex\n   either */\n"
            "platform::runtime::Mutex good_;\n"
            "void g() { platform::runtime::MutexLock lock(good_); std::scoped_lock both(good_); }\n"
        ),
        "app/c/C.cpp": (
            "namespace { int big = 1'000; char q = '\\''; char b = '{';\n"
            "std::recursive_mutex r;\n"
            "std::unique_lock<std::mutex> typed;\n"
            "}\n"
            "void h() { std::scoped_lock lock(r); }\n"
        ),
        "Tessaly/D.h": "struct D { std::shared_mutex s; std::timed_mutex t; };\n",
    }
    expected = [
        "Tessaly/D.h:1: a raw std::shared_mutex",
        "Tessaly/D.h:1: a raw std::timed_mutex",
        "app/c/C.cpp:2: a raw std::recursive_mutex",
        "app/c/C.cpp:3: a raw std::mutex",
        "app/c/C.cpp:5: std::scoped_lock on a raw mutex",
        "platform/a/A.cpp:3: std::lock_guard on a raw mutex",
        "platform/a/A.h:2: a raw std::mutex",
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in made_up.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        found = check(root)
        clean_root = os.path.join(root, "clean")
        os.makedirs(os.path.join(clean_root, "app"))
        with open(os.path.join(clean_root, "app", "E.cpp"), "w") as f:
            f.write(made_up["app/b/B.cpp"])
        clean = check(clean_root)
    ok = found == expected and clean == []
    if not ok:
        print("self-test failed")
        print("expected:\n  " + "\n  ".join(expected))
        print("found:\n  " + "\n  ".join(found))
        if clean:
            print("found in clean code:\n  " + "\n  ".join(clean))
    return 0 if ok else 1


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
