"""lpc_isp_sim.py, the simulated LPC boot ROM, run as a child process for a test."""

import json
import os
import pathlib
import subprocess
import sys

PEERS_DIR = pathlib.Path(os.environ["QM_PEERS_DIR"]).resolve()
FLASH_SIZE = 0x80000


class LpcChip:
    """lpc_isp_sim.py in a child process; its flash is dumped when it quits."""

    def __init__(self, directory, options=()):
        self.dump_path = pathlib.Path(directory) / "flash.bin"
        self.process = subprocess.Popen(
            [sys.executable, str(PEERS_DIR / "lpc_isp_sim.py"), "--dump", str(self.dump_path),
             *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().split()[-1]
        start = pathlib.Path(directory) / "initial-flash.bin"
        self.command("dump %s" % start)
        self.initial_flash = start.read_bytes()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def state(self):
        return json.loads(self.command("state"))

    def quit(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=30)
            self.process.stdout.close()

    def flash(self):
        self.quit()
        return self.dump_path.read_bytes()
