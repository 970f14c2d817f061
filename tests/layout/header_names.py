#!/usr/bin/env python3
"""No two headers that one compilation can reach share a file name.

A quoted include is looked up in the including file's directory and then in
every -I directory in order, so two headers of one name make the first
directory win silently. Reads the build's compile_commands.json; for each
compiled file, gathers the headers under its own directory and under every
include directory inside the source or build tree, and reports each name held
by two different files.

Usage: header_names.py COMPILE_COMMANDS SOURCE_DIR
"""
import json
import os
import shlex
import sys

HEADER_ENDINGS = (".hpp", ".h")


def include_dirs(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    source = os.path.join(entry["directory"], entry["file"])
    dirs = [os.path.dirname(source)]
    for i, arg in enumerate(args):
        for flag in ("-I", "-iquote"):
            if arg == flag and i + 1 < len(args):
                dirs.append(args[i + 1])
            elif arg.startswith(flag) and len(arg) > len(flag):
                dirs.append(arg[len(flag):])
    return source, [os.path.realpath(os.path.join(entry["directory"], d)) for d in dirs]


def headers_under(directory, cache):
    if directory not in cache:
        found = set()
        for root, subdirs, files in os.walk(directory):
            subdirs[:] = [d for d in subdirs if not d.startswith(".") and d != "build"]
            found.update(os.path.realpath(os.path.join(root, f))
                         for f in files if f.endswith(HEADER_ENDINGS))
        cache[directory] = found
    return cache[directory]


def main():
    commands_path, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
    build_dir = os.path.realpath(os.path.dirname(commands_path))
    with open(commands_path) as f:
        entries = json.load(f)
    cache = {}
    clashes = {}
    for entry in entries:
        source, dirs = include_dirs(entry)
        # Only our own trees: the system's headers are not ours to rename.
        ours = sorted({d for d in dirs if d.startswith((source_dir + os.sep, build_dir + os.sep))})
        by_name = {}
        for d in ours:
            for header in headers_under(d, cache):
                by_name.setdefault(os.path.basename(header), set()).add(header)
        for name, files in by_name.items():
            if len(files) > 1:
                clashes.setdefault((name, tuple(sorted(files))), source)
    for (name, files), source in sorted(clashes.items()):
        shown = ", ".join(os.path.relpath(f, source_dir) for f in files)
        print(f"{name}: {shown} (seen from {os.path.relpath(source, source_dir)})")
    if not entries:
        print(f"{commands_path}: no compiled files", file=sys.stderr)
        return 1
    print(f"{len(entries)} compiled files, {len(cache)} include directories checked")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
