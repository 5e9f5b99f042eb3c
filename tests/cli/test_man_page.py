"""The man page and the bash completion offer exactly the options the usage text lists."""

import pathlib
import re
import shutil
import subprocess
import unittest

from updater_cli import EXPECTED_DIR

PACKAGING = pathlib.Path(__file__).resolve().parents[2] / "packaging"
MAN_PAGE = PACKAGING / "Updater.1"
COMPLETION = PACKAGING / "Updater.bash-completion"
USAGE_TEXTS = ("brief_usage", "parameters", "extended")


def usage_options():
    """Every option the usage texts describe: the words that open an entry ("-X <...> - ..."),
    the alternatives in "-H or -h", and the long --help."""
    options = set()
    for name in USAGE_TEXTS:
        for line in (EXPECTED_DIR / f"{name}.txt").read_text().splitlines():
            entry = re.match(r"\s+(-\S+(?: or -\S+)?)\s", line)
            if entry and " - " in line:
                options.update(entry.group(1).split(" or "))
            options.update(re.findall(r"--\w+", line))
    return options


def man_page_options():
    """The options named in the tag line of each .TP entry."""
    lines = MAN_PAGE.read_text().splitlines()
    options = set()
    for tag, line in zip(lines, lines[1:]):
        if tag == ".TP" and line.startswith((".B", ".BI", ".BR")):
            first = line.split()[1].replace("\\-", "-")
            if first.startswith("-"):
                options.add(first)
                options.update(w.replace("\\-", "-") for w in line.split()[2:]
                               if w.startswith("\\-"))
    return options


def completed(words):
    script = (f". {COMPLETION}; COMP_WORDS=({' '.join(words)}); "
              f"COMP_CWORD={len(words) - 1}; _Updater; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    run = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
    return set(run.stdout.split())


class ManPage(unittest.TestCase):
    def test_usage_lists_the_options_this_test_expects(self):
        expected = {"-B", "-d", "-u", "-CAFILE", "-OVERRIDE", "-X", "-C", "-h", "-H", "--help"}
        self.assertTrue(expected <= usage_options(), usage_options())

    def test_man_page_describes_every_option_of_the_usage_and_no_other(self):
        self.assertEqual(man_page_options(), usage_options())

    def test_man_page_renders_without_warnings(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        run = subprocess.run(["groff", "-man", "-ww", "-z", str(MAN_PAGE)], capture_output=True,
                             text=True)
        self.assertEqual((run.returncode, run.stderr), (0, ""))


class BashCompletion(unittest.TestCase):
    def test_offers_every_option_of_the_usage(self):
        self.assertEqual(completed(["Updater", "-"]), usage_options())

    def test_values_of_the_transport_and_baud_rate(self):
        self.assertEqual(completed(["Updater", "-t", ""]), {"USB", "TCPIP", "RECOVER"})
        self.assertEqual(completed(["Updater", "-t", "R"]), {"RECOVER"})
        self.assertIn("115200", completed(["Updater", "-o", ""]))


if __name__ == "__main__":
    unittest.main()
