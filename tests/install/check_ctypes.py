#!/usr/bin/env python3
"""usage: check_ctypes.py LIBRARY

Uses the shared library from Python through ctypes, as a foreign-function binding would: plain
C names and C types only."""

import ctypes
import sys


def main(library):
    lib = ctypes.CDLL(library)
    lib.vVersion_GetString.restype = ctypes.c_char_p
    lib.vError_GetErrorText.restype = ctypes.c_char_p
    lib.vError_GetErrorText.argtypes = [ctypes.c_int32]
    lib.vDefs_GetModelName.restype = ctypes.c_char_p
    lib.vDefs_GetModelName.argtypes = [ctypes.c_uint32]
    lib.vVersion_Pack.restype = ctypes.c_uint32
    lib.vVersion_Pack.argtypes = [ctypes.c_uint8] * 3
    answers = {
        "vError_GetErrorText(18)": (lib.vError_GetErrorText(18), b"vErrTimeout"),
        "vDefs_GetModelName(4)": (lib.vDefs_GetModelName(4), b"Alder"),
        "vVersion_Pack(2, 11, 1)": (lib.vVersion_Pack(2, 11, 1), 0x2B000001),
    }
    wrong = [f"{call} gave {got!r}, not {want!r}" for call, (got, want) in answers.items()
             if got != want]
    print("libquillmark", lib.vVersion_GetString().decode(), "through ctypes")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
