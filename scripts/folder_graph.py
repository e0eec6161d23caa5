#!/usr/bin/env python3
"""Draws the graph of the source tree's top-level folders from their #include lines and fails
when it has a cycle.

An include names a folder when its path starts with one of the tree's top-level folders
("buckets/convert.h", <standin/host.h>); includes of a file's own folder and of anything
outside the tree (<ai.h>, <Python.h>, the standard library) draw no edge.

    scripts/folder_graph.py [ROOT]     prints "folder -> folder, ..." per folder; exit 1 on a cycle
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
SKIPPED = {".git", "docs", "python", "cmake", "scripts"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def folders_of(root):
    return sorted(
        name
        for name in os.listdir(root)
        if os.path.isdir(os.path.join(root, name))
        and not name.startswith((".", "build"))
        and name not in SKIPPED
    )


def draw(root):
    """{folder: {folder it includes: first file that does}}"""
    folders = folders_of(root)
    graph = {folder: {} for folder in folders}
    for folder in folders:
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for line in source:
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1).split("/", 1)[0]
                        if "/" in match.group(1) and target in graph and target != folder:
                            graph[folder].setdefault(target, os.path.relpath(path, root))
    return graph


def find_cycle(graph):
    """One cycle as a list of folders (first == last), or None."""
    state = {}  # folder -> "open" while on the path, "done" after
    path = []

    def visit(folder):
        state[folder] = "open"
        path.append(folder)
        for target in sorted(graph[folder]):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                cycle = visit(target)
                if cycle:
                    return cycle
        path.pop()
        state[folder] = "done"
        return None

    for folder in sorted(graph):
        if folder not in state:
            cycle = visit(folder)
            if cycle:
                return cycle
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    graph = draw(root)
    for folder in sorted(graph):
        print(f"{folder} -> {', '.join(sorted(graph[folder])) or '(nothing)'}")
    cycle = find_cycle(graph)
    if cycle:
        print("cycle: " + " -> ".join(cycle), file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {graph[a][b]}", file=sys.stderr)
        return 1
    print("no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
