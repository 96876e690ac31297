#!/usr/bin/env python3
"""Print how the core's folders include each other and every include that runs against the
building order; then every forward declaration of a class from a floor above, the places where a
lower folder still names an upper class without including it (a pointer it holds or passes on
for an upper caller).

The core is built in floors: a folder may include its own files and the folders below it, never a
folder above it. The order, lowest first, is FLOORS below; CONTRIBUTING.md says why each folder
sits where it does. Run it from anywhere:

    scripts/layers.py            the folder-to-folder counts and every include against the order
    scripts/layers.py --check    the same, and exit 1 if an include runs against the order
"""

import os
import re
import sys
from collections import Counter

FLOORS = [
    "platform",
    "runtime",
    "streams",
    "database",
    "webservices",
    "supernode",
    "watch",
    "locations",
    "network",
    "cloud",
    "archive",
    "backup",
    "root",
]

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "core")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')
DEFINITION = re.compile(r"^\s*(?:class|struct)\s+(\w+)\s*(?:final\s*)?[:{]", re.M)
DECLARATION = re.compile(r"^\s*(?:class|struct)\s+(\w+)\s*;", re.M)


def sources():
    """Yield (file relative to src/core, its folder, its text) for every header and source."""
    for folder in sorted(os.listdir(ROOT)):
        base = os.path.join(ROOT, folder)
        if not os.path.isdir(base):
            continue
        for dirpath, _, names in os.walk(base):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as source:
                        yield os.path.relpath(path, ROOT), folder, source.read()


def includes():
    """Yield (file relative to src/core, its folder, the included core folder, line number)."""
    folders = {name for name in os.listdir(ROOT) if os.path.isdir(os.path.join(ROOT, name))}
    for path, folder, text in sources():
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if match and match.group(1) in folders:
                yield path, folder, match.group(1), number


def upward_declarations(floor):
    """Yield (file, line, its folder, the class, the class's folder) for each forward declaration
    of a class that only floors above the declaring file define."""
    defined = {}
    declared = []
    for path, folder, text in sources():
        for match in DEFINITION.finditer(text):
            defined.setdefault(match.group(1), set()).add(folder)
        for match in DECLARATION.finditer(text):
            number = text.count("\n", 0, match.start()) + 1
            declared.append((path, number, folder, match.group(1)))
    for path, number, folder, name in declared:
        homes = [home for home in defined.get(name, ()) if home in floor]
        if folder in floor and homes and min(floor[home] for home in homes) > floor[folder]:
            home = min(homes, key=floor.get)
            yield path, number, folder, name, home


def print_list(title, lines):
    print("%s: %s" % (title, len(lines) if lines else "none"))
    for line in lines:
        print("  " + line)


def main():
    check = "--check" in sys.argv[1:]
    floor = {name: index for index, name in enumerate(FLOORS)}
    counts = Counter()
    against = []
    for path, folder, target, number in includes():
        if folder == target:
            continue
        counts[(folder, target)] += 1
        if folder not in floor or target not in floor:
            against.append((path, number, folder, target, "folder not in the order"))
        elif floor[target] > floor[folder]:
            against.append((path, number, folder, target, "includes a floor above"))

    print("Building order, lowest first: " + " < ".join(FLOORS))
    print()
    print("Includes, folder -> folder (lines):")
    for folder in FLOORS + sorted({f for f, _ in counts} - set(FLOORS)):
        row = [(t, n) for (f, t), n in counts.items() if f == folder]
        if row:
            row.sort(key=lambda item: floor.get(item[0], len(FLOORS)))
            print("  %-12s %s" % (folder, ", ".join("%s %d" % item for item in row)))
    print()
    print_list(
        "Includes against the order",
        ["src/core/%s:%d  %s -> %s  (%s)" % entry for entry in against],
    )
    print()
    print_list(
        "Forward declarations of classes from a floor above (names only)",
        ["src/core/%s:%d  %s declares %s of %s" % entry for entry in upward_declarations(floor)],
    )
    return 1 if check and against else 0


if __name__ == "__main__":
    sys.exit(main())
