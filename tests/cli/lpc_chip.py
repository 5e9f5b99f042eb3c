"""lpc_isp_sim.py, the simulated LPC boot ROM, run as a child process for a test."""

import json
import pathlib

from sim_chip import SimChip

FLASH_SIZE = 0x80000


class LpcChip(SimChip):
    """lpc_isp_sim.py in a child process; its flash is dumped when it quits."""

    def __init__(self, directory, options=()):
        self.dump_path = pathlib.Path(directory) / "flash.bin"
        super().__init__("lpc_isp_sim.py", ["--dump", str(self.dump_path), *options])
        self.path = self.ready[-1]
        start = pathlib.Path(directory) / "initial-flash.bin"
        self.command("dump %s" % start)
        self.initial_flash = start.read_bytes()

    def state(self):
        return json.loads(self.command("state"))

    def flash(self):
        self.quit()
        return self.dump_path.read_bytes()
