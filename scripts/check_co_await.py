#!/usr/bin/env python3
"""Refuses a conditional operator inside a co_await expression.

g++ 12 destroys a class temporary twice when it is built in one branch of a
conditional inside the operand of co_await:

    co_await ErrorJSON(ex, 500, err ? err.Message() : "no reader");  // double free

Build such a value in a statement of its own first. Every conditional is
refused, not only those that build class values: the rule stays simple to
check and to follow.

usage: check_co_await.py DIR_OR_FILE...   (exit 1 and a line per finding)
"""

import os
import re
import sys


def strip(src):
    """Blanks comments, string and character literals; keeps line breaks."""
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif c == 'R' and src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = src.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a literal.
            if c == "'" and i > 0 and src[i - 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def findings(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        code = strip(f.read())
    for m in re.finditer(r"\bco_await\b", code):
        depth = 0
        i = m.end()
        while i < len(code):
            c = code[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" or (c == "," and depth == 0):
                break
            elif c == "?" and depth == 0:
                break  # (co_await x) ? a : b: the conditional is outside the operand
            elif c == "?":
                yield code.count("\n", 0, i) + 1
                break
            i += 1


def main(args):
    bad = 0
    for root in args or ["src"]:
        paths = [root] if os.path.isfile(root) else [
            os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith((".cpp", ".hpp", ".h", ".cc"))]
        for p in sorted(paths):
            for line in findings(p):
                print("%s:%d: conditional operator inside co_await: build the value in a statement of its own "
                      "first (g++ 12 destroys such temporaries twice)" % (p, line))
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
