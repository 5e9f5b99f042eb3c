"""imx_sdp_sim.py, the simulated i.MX boot ROM, run as a child process for a test: on a
pseudo-terminal and on a simulated USB bus of its own, where the live loader appears after the
jump."""

import json
import pathlib

from sim_chip import SimChip


class ImxChip(SimChip):

    def __init__(self, directory, options=()):
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        self.socket = str(directory / "usb.sock")
        self.memory_path = directory / "memory.json"
        self.loader_path = directory / "loader.json"
        self.other_loader_path = directory / "other-loader.json"
        super().__init__("imx_sdp_sim.py", [
            "--usb-socket", self.socket, "--memory-dump", str(self.memory_path),
            "--loader-dump", str(self.loader_path),
            "--other-loader-dump", str(self.other_loader_path), *options])
        self.path = self.ready[self.ready.index("pty") + 1]

    def memory(self):
        """What the ROM was given: file writes, register writes and jumps."""
        self.quit()
        return json.loads(self.memory_path.read_text())

    def loader_images(self):
        """The images the live loader received over the link: (kind, address, bytes)."""
        self.quit()
        record = json.loads(self.loader_path.read_text())
        return [(i["kind"], i["address"], bytes.fromhex(i["hex"])) for i in record["images"]]

    def other_loader_record(self):
        """What another board's live loader (--other-loader) received: upgrade command counts
        and images."""
        self.quit()
        return json.loads(self.other_loader_path.read_text())
