"""Runs the Updater binary (UPDATER_BIN) with a private temporary HOME."""

import fcntl
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "helpers"))
import updater_under_wine  # noqa: E402

EXPECTED_DIR = pathlib.Path(__file__).resolve().parent / "expected"
BANNER = "Updater (Version: 2.11.1 Nov  8 2024)\n"


@dataclass
class Run:
    code: int
    stdout: str
    stderr: str


def expected_text(name):
    """A usage text as the user must see it, from tests/cli/expected/<name>.txt."""
    return (EXPECTED_DIR / f"{name}.txt").read_text()


def brief_usage():
    return expected_text("brief_usage")


def full_usage():
    return "".join(expected_text(n) for n in ("brief_usage", "parameters", "extended", "samples"))


def run_updater(args, home=None, env=None, timeout=30):
    """Runs Updater with args; home=None keeps HOME unset, env adds or (value None) removes
    variables."""
    environment = {k: v for k, v in os.environ.items() if k != "HOME"}
    if home is not None:
        environment["HOME"] = str(home)
    for key, value in (env or {}).items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    completed = subprocess.run(
        [os.environ["UPDATER_BIN"], *args],
        env=environment,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )
    return Run(completed.returncode, completed.stdout.decode(), completed.stderr.decode())


# The Windows build runs under Wine (UPDATER_UNDER_WINE set), through a wrapper that translates
# words and texts between the two systems; the program's own path and name are its Windows ones.
UNDER_WINE = bool(os.environ.get("UPDATER_UNDER_WINE"))
PROGRAM_PATH = os.environ["UPDATER_EXE"] if UNDER_WINE else os.environ.get("UPDATER_BIN", "")
PROGRAM_NAME = "Updater.exe" if UNDER_WINE else "Updater"


def as_on_linux(text):
    """A text the program wrote, with the paths a Windows build writes (Z:\\...) as Linux paths."""
    return updater_under_wine.linux_line(text.encode()).decode() if UNDER_WINE else text


def held_by_another(path):
    """Whether another process holds the lock of the file at path. The Linux build takes flock
    locks; Wine keeps a Windows program's locks as POSIX record locks of its server."""
    with open(path, "rb+") as file:
        try:
            (fcntl.lockf if UNDER_WINE else fcntl.flock)(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except (BlockingIOError, PermissionError):
            return True
    return False


class UpdaterTestCase(unittest.TestCase):
    """Gives every test its own HOME, and run() to call the binary with it."""

    def setUp(self):
        self._home = tempfile.TemporaryDirectory(prefix="qm-home-")
        self.home = pathlib.Path(self._home.name)
        self.addCleanup(self._home.cleanup)

    @property
    def store_root(self):
        return self.home / ".veltrona" / "updater"

    def run_updater(self, *args, **kwargs):
        kwargs.setdefault("home", self.home)
        return run_updater(list(args), **kwargs)
