"""A boot-ROM simulator of tests/peers run as a child process, driven by one control command per
line on its standard input, each answered with one line."""

import os
import pathlib
import subprocess
import sys

PEERS_DIR = pathlib.Path(os.environ["QM_PEERS_DIR"]).resolve()


class SimChip:

    def __init__(self, script, arguments):
        self.process = subprocess.Popen(
            [sys.executable, str(PEERS_DIR / script), *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = self.process.stdout.readline().split()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def quit(self):
        """Ends the simulator, which writes its records as it goes."""
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=30)
            self.process.stdout.close()
