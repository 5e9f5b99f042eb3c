"""imx_sdp_sim.py, the simulated i.MX boot ROM, run as a child process for a test: on a
pseudo-terminal and on a simulated USB bus of its own, where the live loader appears after the
jump."""

import json
import os
import pathlib
import subprocess
import sys

PEERS_DIR = pathlib.Path(os.environ["QM_PEERS_DIR"]).resolve()


class ImxChip:

    def __init__(self, directory, options=()):
        directory = pathlib.Path(directory)
        self.socket = str(directory / "usb.sock")
        self.memory_path = directory / "memory.json"
        self.loader_path = directory / "loader.json"
        self.process = subprocess.Popen(
            [sys.executable, str(PEERS_DIR / "imx_sdp_sim.py"), "--usb-socket", self.socket,
             "--memory-dump", str(self.memory_path), "--loader-dump", str(self.loader_path),
             *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        self.path = ready[ready.index("pty") + 1]

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def quit(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=30)
            self.process.stdout.close()

    def memory(self):
        """What the ROM was given: file writes, register writes and jumps."""
        self.quit()
        return json.loads(self.memory_path.read_text())

    def loader_images(self):
        """The images the live loader received over the link: (kind, address, bytes)."""
        self.quit()
        record = json.loads(self.loader_path.read_text())
        return [(i["kind"], i["address"], bytes.fromhex(i["hex"])) for i in record["images"]]
