#!/usr/bin/env python3
"""Finds include cycles in Tormalin's own sources, folder by folder and file
by file.

Every `#include "..."` of a source or header under the project's folders
(all top-level folders with C or C++ sources but build folders, tests/,
bench/ and fuzz/, which include the project and are included by none of it;
`--all` takes them too) is resolved against the source root, where the
project's includes start, and then against the including file's folder.
Includes that resolve to no file of the tree (system and library headers
spelled with quotes) are left out.

Two graphs come of them:

* files: a file includes another;
* folders: a folder includes another when one of its files includes a file
  of the other (a folder is the file's own folder: faxd/sip is not faxd).

Every elementary cycle of either graph is printed with the includes that
make each of its steps. A cycle is written from its least folder or file
round to it again, `a -> b -> c -> a`; an allow-list file (`--allow FILE`)
holds cycles in that form, one a line, each followed by ` # ` and the
reason it is there. The exit status is 1 when a cycle is not on the list or
a line of the list names a cycle that is no longer there (delete the line),
2 when the list cannot be read or a line of it has no reason, 0 otherwise.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIPPED_WITHOUT_ALL = {"tests", "bench", "fuzz"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.DOTALL)
LINE_COMMENT = re.compile(r"//[^\n]*")


def source_files(root, take_all):
    """Yields the sources' paths relative to root, with '/' separators."""
    for top in sorted(os.listdir(root)):
        top_path = os.path.join(root, top)
        if not os.path.isdir(top_path) or top.startswith("."):
            continue
        if top.startswith("build"):
            continue
        if not take_all and top in SKIPPED_WITHOUT_ALL:
            continue
        for folder, subfolders, files in os.walk(top_path):
            subfolders[:] = sorted(s for s in subfolders if not s.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/")


def includes_of(root, path):
    """The quoted includes of one file that name files of the tree."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    # Comments go first, so that an include written in one (an example in a
    # contract comment) is not taken for one.
    text = BLOCK_COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    text = LINE_COMMENT.sub("", text)
    found = []
    for spelled in INCLUDE.findall(text):
        for base in ("", os.path.dirname(path)):
            candidate = os.path.normpath(os.path.join(base, spelled)).replace(os.sep, "/")
            if os.path.isfile(os.path.join(root, candidate)):
                found.append(candidate)
                break
    return found


def folder_of(path):
    return os.path.dirname(path) or "."


def elementary_cycles(graph):
    """Every elementary cycle of a directed graph (Johnson's algorithm),
    each as a list of nodes starting at its least node, without the node
    that closes it."""
    nodes = sorted(set(graph) | {v for targets in graph.values() for v in targets})
    order = {v: i for i, v in enumerate(nodes)}
    cycles = []
    for start in nodes:
        # Only the nodes from start on, so that each cycle is found once,
        # from its least node.
        allowed = {v for v in nodes if order[v] >= order[start]}
        blocked = set()
        blocked_by = defaultdict(set)
        path = [start]

        def unblock(v):
            stack = [v]
            while stack:
                w = stack.pop()
                if w in blocked:
                    blocked.discard(w)
                    stack.extend(blocked_by.pop(w, ()))

        def circuit(v):
            closed = False
            blocked.add(v)
            for w in sorted(graph.get(v, ())):
                if w not in allowed:
                    continue
                if w == start:
                    cycles.append(list(path))
                    closed = True
                elif w not in blocked:
                    path.append(w)
                    if circuit(w):
                        closed = True
                    path.pop()
            if closed:
                unblock(v)
            else:
                for w in graph.get(v, ()):
                    if w in allowed:
                        blocked_by[w].add(v)
            return closed

        circuit(start)
    return cycles


def spelled(cycle):
    return " -> ".join(cycle + [cycle[0]])


def read_allow_list(path):
    """The allow-list's cycles, each with its reason and line number."""
    allowed = {}
    problems = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            cycle, sep, reason = text.partition(" # ")
            if not sep or not reason.strip():
                problems.append(f"{path}:{number}: no reason after ' # ': {text}")
                continue
            steps = [s.strip() for s in cycle.split("->")]
            if len(steps) < 3 or steps[0] != steps[-1]:
                problems.append(f"{path}:{number}: not a cycle 'a -> b -> a': {text}")
                continue
            # Written from any node, it is the same cycle.
            ring = steps[:-1]
            least = ring.index(min(ring))
            ring = ring[least:] + ring[:least]
            allowed[spelled(ring)] = (reason.strip(), number)
    return allowed, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the source tree (default: this script's tree)")
    parser.add_argument("--allow", metavar="FILE", help="cycles that may be there, one a line with its reason")
    parser.add_argument("--all", action="store_true", help="take tests/, bench/ and fuzz/ too")
    parser.add_argument("--includers-of", metavar="FILE",
                        help="list the files that include FILE directly and stop")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    file_graph = {}
    for path in source_files(root, args.all):
        file_graph[path] = sorted(set(includes_of(root, path)))

    if args.includers_of:
        for path, targets in sorted(file_graph.items()):
            if args.includers_of in targets:
                print(path)
        return 0

    folder_graph = defaultdict(set)
    # For each step of a folder cycle, the includes that make it.
    folder_steps = defaultdict(list)
    for path, targets in file_graph.items():
        for target in targets:
            a, b = folder_of(path), folder_of(target)
            if a != b:
                folder_graph[a].add(b)
                folder_steps[(a, b)].append(f"{path} includes {target}")

    found = []
    for cycle in elementary_cycles(folder_graph):
        lines = []
        for a, b in zip(cycle, cycle[1:] + cycle[:1]):
            lines.append(f"  {a} -> {b}:")
            lines.extend(f"    {step}" for step in sorted(folder_steps[(a, b)]))
        found.append(("folders", spelled(cycle), lines))
    for cycle in elementary_cycles(file_graph):
        lines = [f"  {a} includes {b}" for a, b in zip(cycle, cycle[1:] + cycle[:1])]
        found.append(("files", spelled(cycle), lines))

    allowed, problems = ({}, [])
    if args.allow:
        try:
            allowed, problems = read_allow_list(args.allow)
        except OSError as error:
            print(f"{args.allow}: {error.strerror}", file=sys.stderr)
            return 2
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 2

    failed = False
    for kind, name, lines in found:
        if name in allowed:
            reason, _ = allowed[name]
            print(f"allowed cycle of {kind}: {name} ({reason})")
        else:
            print(f"cycle of {kind}: {name}")
            failed = True
        for line in lines:
            print(line)
    names = {name for _, name, _ in found}
    for name, (reason, number) in sorted(allowed.items(), key=lambda item: item[1][1]):
        if name not in names:
            print(f"{args.allow}:{number}: no such cycle any more, delete the line: {name}")
            failed = True
    if not found:
        print(f"no include cycle among {len(file_graph)} files in {len(set(map(folder_of, file_graph)))} folders")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
