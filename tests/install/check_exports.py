#!/usr/bin/env python3
"""usage: check_exports.py LIBRARY HEADER_DIR...

Fails when the shared library exports anything but its public interface: the functions that a
public header declares with V_API, and members of the class layer's namespace."""

import pathlib
import re
import subprocess
import sys

V_API_NAME = re.compile(r"\bV_API\b[^;{]*?\b(\w+)\s*\(", re.S)
CLASS_LAYER = re.compile(
    r"^(?:(?:typeinfo|typeinfo name|vtable|VTT|(?:non-)?virtual thunk|covariant return thunk)"
    r" (?:for|to) )?Veltrona::Quillmark::")


def declared_functions(header_dirs):
    names = set()
    for directory in header_dirs:
        for header in pathlib.Path(directory).glob("*.h"):
            names.update(V_API_NAME.findall(header.read_text()))
    return names


def exported_symbols(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    return [line.split()[-1] for line in listing.splitlines() if line.strip()]


def demangled(names):
    if not names:
        return []
    return subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                          text=True).stdout.splitlines()


def main(library, *header_dirs):
    declared = declared_functions(header_dirs)
    exported = exported_symbols(library)
    plain = [n for n in exported if not n.startswith("_Z")]
    mangled = [n for n in exported if n.startswith("_Z")]
    stray = [n for n in plain if n not in declared]
    stray += [n for n in demangled(mangled) if not CLASS_LAYER.match(n)]
    print(f"{library}: {len(exported)} exported symbols ({len(plain)} flat functions, "
          f"{len(mangled)} class-layer symbols)")
    if not declared:
        print("no V_API declarations found in", header_dirs)
        return 1
    for name in stray:
        print("exported but not public:", name)
    return 1 if stray else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
