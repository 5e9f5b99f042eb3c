#!/usr/bin/env python3
"""Runs the Windows build's Updater.exe under Wine as if it were the Linux binary, for the tests.

usage: updater_under_wine.py UPDATER.exe [WORDS...]

Words and texts are translated between the two systems as a Windows user would type and read
them: a path goes through Wine's drive Z: (the Linux root), a terminal device becomes the COM
port that the Wine prefix maps to it (COM10 and up, after the pseudo-terminal's number, so
parallel tests never share one); on the way back, lines ending in CR LF end in LF and Z: paths
are Linux paths again. Output is passed on line by line as it comes, and the program dies with
this wrapper.
"""

import ctypes
import os
import pathlib
import re
import signal
import stat
import subprocess
import sys
import threading

WINE_RUN = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "wine-run"
WINE_PATH = re.compile(rb"Z:(\\[^\s'\"\]]*)")
PR_SET_PDEATHSIG = 1


def com_port_for(device):
    number = 10 + int(pathlib.Path(device).name) if "/pts/" in device else 9
    link = pathlib.Path(os.environ["WINEPREFIX"]) / "dosdevices" / f"com{number}"
    link.parent.mkdir(parents=True, exist_ok=True)
    staged = link.with_name(f"{link.name}.{os.getpid()}")
    staged.unlink(missing_ok=True)
    staged.symlink_to(device)
    staged.replace(link)
    return f"COM{number}"


def windows_word(word):
    option, equals, value = word.partition("=")
    if equals and option.startswith("-") and value.startswith("/"):
        return option + equals + windows_word(value)
    if not word.startswith("/"):
        return word
    if os.path.exists(word) and stat.S_ISCHR(os.stat(word).st_mode):
        return com_port_for(word)
    return "Z:" + word.replace("/", "\\")


def linux_line(line):
    if line.endswith(b"\r\n"):
        line = line[:-2] + b"\n"
    return WINE_PATH.sub(lambda match: match.group(1).replace(b"\\", b"/"), line)


def pass_on(source, target):
    for line in iter(source.readline, b""):
        target.write(linux_line(line))
        target.flush()


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def main():
    program, *words = sys.argv[1:]
    child = subprocess.Popen([str(WINE_RUN), program, *map(windows_word, words)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=die_with_parent, restore_signals=False)
    for sent in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sent, lambda number, frame: child.send_signal(number))
    threads = [threading.Thread(target=pass_on, args=(child.stdout, sys.stdout.buffer)),
               threading.Thread(target=pass_on, args=(child.stderr, sys.stderr.buffer))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    code = child.wait()
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
