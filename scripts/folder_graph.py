#!/usr/bin/env python3
"""Draws the graph of the source tree's top-level folders from their #include lines and fails
when it has a cycle, or, given the layer map, when a layer's sources include what the map does
not allow them.

An include names a folder when its path starts with one of the tree's top-level folders
("buckets/convert.h", <standin/host.h>); includes of a file's own folder and of anything
outside the tree (<ai.h>, <Python.h>, the standard library) draw no edge.

The layer map (docs/layers.md) is a Markdown table whose rows give, from the bottom up, a layer
(its folder), the layers it uses ("Python" for <Python.h>) and its public headers. A layer's
sources may include their own folder's headers, the public headers of the layers the row names,
and <Python.h> only where the row names Python; no other folder of the tree.

    scripts/folder_graph.py [--layers MAP] [ROOT]
        prints "folder -> folder, ..." per folder and each include the map refuses;
        exit 1 on a cycle or a refused include, 2 for a map that cannot be read
"""
import argparse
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


ROW = re.compile(r"^\|\s*([a-z_]+)\s*\|([^|]*)\|([^|]*)\|")


def read_layer_map(path):
    """[(layer, {layers it uses}, uses Python, {public headers})], bottom up."""
    layers = []
    with open(path, encoding="utf-8") as text:
        for line in text:
            match = ROW.match(line)
            if not match or match.group(1) == "layer":
                continue
            layer, uses, public = match.group(1), match.group(2).split(), match.group(3).split()
            below = {name for name, *_ in layers}
            unknown = [used for used in uses if used != "Python" and used not in below]
            if unknown:
                raise ValueError(f"{path}: layer {layer} uses {', '.join(unknown)}, "
                                 "not a layer below it")
            layers.append((layer, set(uses) - {"Python"}, "Python" in uses, set(public)))
    if not layers:
        raise ValueError(f"{path}: no layer found in its table")
    return layers


def refused_includes(root, layers):
    """["file:line: includes X, which the map does not let layer L see"] for every layer."""
    folders = set(folders_of(root))
    public = {layer: headers for layer, _, _, headers in layers}
    refused = []
    for layer, uses, python, _ in layers:
        for base, _, files in os.walk(os.path.join(root, layer)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(base, name)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        header = match.group(1)
                        target = header.split("/", 1)[0]
                        if header == "Python.h":
                            allowed = python
                        elif "/" not in header or target == layer or target not in folders:
                            allowed = True
                        else:
                            allowed = target in uses and header in public.get(target, ())
                        if not allowed:
                            refused.append(f"{shown}:{number}: includes {header}, which the "
                                           f"map does not let layer {layer} see")
    return refused


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers", metavar="MAP", help="the layer map (docs/layers.md)")
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    args = parser.parse_args()
    root = args.root
    graph = draw(root)
    if not any(graph.values()):
        print(f"no include between the folders of {root}: nothing to check", file=sys.stderr)
        return 1
    for folder in sorted(graph):
        print(f"{folder} -> {', '.join(sorted(graph[folder])) or '(nothing)'}")
    failed = False
    cycle = find_cycle(graph)
    if cycle:
        print("cycle: " + " -> ".join(cycle), file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {graph[a][b]}", file=sys.stderr)
        failed = True
    else:
        print("no cycle")
    if args.layers:
        try:
            layers = read_layer_map(args.layers)
        except (OSError, ValueError) as error:
            print(error, file=sys.stderr)
            return 2
        missing = [layer for layer, *_ in layers if layer not in graph]
        if missing:
            print(f"{args.layers}: no folder for layer {', '.join(missing)}", file=sys.stderr)
            return 2
        refused = refused_includes(root, layers)
        for line in refused:
            print(line, file=sys.stderr)
        if refused:
            failed = True
        else:
            print(f"every include of the {len(layers)} layers follows the map")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
