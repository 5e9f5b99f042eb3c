"""Runs the Updater binary (UPDATER_BIN) with a private temporary HOME."""

import os
import pathlib
import re
import stat
import subprocess
import tempfile
import unittest
from dataclasses import dataclass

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
        [os.environ["UPDATER_BIN"], *windows_words(args)],
        env=environment,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )
    return Run(completed.returncode, linux_text(completed.stdout.decode()),
               linux_text(completed.stderr.decode()))


# The Windows build runs under Wine (UPDATER_UNDER_WINE set): a test's words and the program's
# texts are translated between the two systems as a Windows user would write and read them.
# Paths go through Wine's drive Z: (the Linux root); a terminal device is the COM port that the
# Wine prefix maps to it; lines end in CR LF on Windows.
UNDER_WINE = bool(os.environ.get("UPDATER_UNDER_WINE"))
# The program's own path and name, as it sees them in its first argument.
PROGRAM_PATH = os.environ["UPDATER_EXE"] if UNDER_WINE else os.environ.get("UPDATER_BIN", "")
PROGRAM_NAME = "Updater.exe" if UNDER_WINE else "Updater"
WINE_PATH = re.compile(r"Z:(\\[^\s'\"\]]*)")


def com_port_for(device):
    """The COM port a Wine program opens to reach the terminal device: COM10 and up follow the
    pseudo-terminal's number, so parallel tests never share one."""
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


def windows_words(words):
    return [windows_word(word) for word in words] if UNDER_WINE else words


def linux_text(text):
    if not UNDER_WINE:
        return text
    text = text.replace("\r\n", "\n")
    return WINE_PATH.sub(lambda match: match.group(1).replace("\\", "/"), text)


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
