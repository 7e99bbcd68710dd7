#!/usr/bin/env python3
"""Checks the documentation against the tree it describes.

- every environment variable the code reads (a "CPE_...", "SIMGW_..." or
  "VALMER_..." string literal in the sources) is named in README.md or docs/;
- every such name the documentation gives exists in the tree (sources, CMake,
  scripts, tests), so a renamed or removed setting cannot stay documented;
- every relative link resolves to a file, and its #anchor to a heading;
- every path of the tree the documentation names (`tools/x.sh`, core/retry.h,
  docs/tls.md, ...) exists.

Usage: python3 tools/check_docs.py   (exit status 1 and one line per fault)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIRS = ["app", "core", "model", "transport", "tasks", "rpc", "session", "connreq", "cli", "diag", "platform"]
# Where a documented name may live besides the agent's sources.
TREE_DIRS = SOURCE_DIRS + ["tools", "tests", "fuzz", "cmake", "dist", "debian", "examples", ".ci"]
TOP_DIRS = TREE_DIRS + ["docs"]
ENV_RE = re.compile(r"\b(?:CPE|SIMGW|VALMER)_[A-Z0-9_]*[A-Z0-9]\b")
LITERAL_RE = re.compile(r'"((?:CPE|SIMGW|VALMER)_[A-Z0-9_]+)"')
LINK_RE = re.compile(r"\]\(([^)\s]+)\)")
PATH_RE = re.compile(r"(?<![\w./-])((?:%s)/[A-Za-z0-9_.{},/<>*$-]*[A-Za-z0-9_}>*])" % "|".join(re.escape(d) for d in TOP_DIRS))
# A placeholder part of a path: ARCH, TRIPLE.cmake.
PLACEHOLDER_RE = re.compile(r"(?:^|/)[A-Z][A-Z_]+(?:\.\w+)?(?:/|$)")


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def files_under(dirs, suffixes=None):
    for d in dirs:
        for base, subdirs, names in os.walk(os.path.join(ROOT, d)):
            subdirs[:] = [s for s in subdirs if s not in ("corpus", "findings", "__pycache__")]
            for n in names:
                if suffixes is None or n.endswith(suffixes) or n == "CMakeLists.txt":
                    yield os.path.join(base, n)


def slug(heading):
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(text):
    return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", text, re.M)}


def main():
    docs = [os.path.join(ROOT, "README.md"), os.path.join(ROOT, "HACKING.md")]
    docs += sorted(os.path.join(ROOT, "docs", n) for n in os.listdir(os.path.join(ROOT, "docs")) if n.endswith(".md"))
    texts = {p: read(p) for p in docs}
    faults = []

    operator_text = "".join(t for p, t in texts.items() if not p.endswith("HACKING.md"))
    read_by_code = set()
    for path in files_under(SOURCE_DIRS, (".cpp", ".h", ".c")):
        read_by_code.update(LITERAL_RE.findall(read(path)))
    documented = set(ENV_RE.findall(operator_text))
    for name in sorted(read_by_code - documented):
        faults.append("setting %s is read by the code but named nowhere in README.md or docs/" % name)

    tree_text = "".join(read(p) for p in files_under(TREE_DIRS))
    tree_text += read(os.path.join(ROOT, "CMakeLists.txt"))
    in_tree = set(ENV_RE.findall(tree_text))
    for path, text in texts.items():
        rel = os.path.relpath(path, ROOT)
        for name in sorted(set(ENV_RE.findall(text)) - in_tree):
            faults.append("%s names %s, which nothing in the tree uses" % (rel, name))

        for target in LINK_RE.findall(text):
            if re.match(r"[A-Za-z][\w+.-]*:", target):
                continue
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(dest):
                faults.append("%s links to %s, which does not exist" % (rel, target))
            elif anchor and dest.endswith(".md") and anchor not in anchors(read(dest)):
                faults.append("%s links to %s: no such heading" % (rel, target))

        for named in set(PATH_RE.findall(text)):
            if any(c in named for c in "<>*$") or PLACEHOLDER_RE.search(named):
                continue
            candidates = []
            m = re.match(r"(.*)\.\{([^}]*)\}$", named)
            if m:
                candidates = [m.group(1) + "." + ext for ext in m.group(2).split(",")]
            else:
                candidates = [named]
            for c in candidates:
                full = os.path.join(ROOT, c)
                # A module may be named without its extension (transport/soap_text).
                if not (os.path.exists(full) or any(os.path.exists(full + e) for e in (".cpp", ".h", ".py", ".sh"))):
                    faults.append("%s names %s, which does not exist" % (rel, c))

    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
