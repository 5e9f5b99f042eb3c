"""The simulated i.MX boot ROM, driven over its pty by Debian's imx_uart loader (imx-usb-loader):
what the real tool writes must land in the simulator's memory."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PEERS_DIR = os.environ.get("QM_PEERS_DIR",
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
SIMULATOR = os.path.join(PEERS_DIR, "imx_sdp_sim.py")
LOAD_ADDRESS = 0x00910000
REGISTER = 0x020E02A8


@unittest.skipUnless(shutil.which("imx_uart"), "imx_uart (imx-usb-loader) is not installed")
class ImxUartTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="qm-imxuart-")
        self.addCleanup(self.directory.cleanup)
        self.dump = self.path("memory.json")
        self.sim = subprocess.Popen([sys.executable, SIMULATOR, "--memory-dump", self.dump],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        words = self.sim.stdout.readline().split()
        self.assertEqual(words[:2], ["ready", "pty"])
        self.pty = words[2]

    def stop(self):
        self.sim.stdin.write("quit\n")
        self.sim.stdin.close()
        self.sim.wait(timeout=10)
        self.sim.stdout.close()

    def path(self, name):
        return os.path.join(self.directory.name, name)

    def run_imx_uart(self, jobs, *options):
        """imx_uart with a configuration of the ROM's memory layout and the given job lines."""
        config = self.path("sim.conf")
        with open(config, "w") as out:
            out.write("sim\nhid,1024,0x910000,0x10000000,1G,0x00900000,0x40000\n")
            out.write("".join(line + "\n" for line in jobs))
        return subprocess.run(["imx_uart", "-n", *options, self.pty, config],
                              capture_output=True, text=True, timeout=60)

    def memory(self):
        deadline = time.monotonic() + 5
        while not os.path.exists(self.dump) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(self.dump) as source:
            return json.load(source)

    def test_files_and_registers_written_by_imx_uart_land_in_memory(self):
        cases = [("one block", 600, []), ("several blocks", 3000, ["-v"])]
        for name, size, options in cases:
            with self.subTest(name):
                payload = bytes((i * 13 + size) & 0xFF for i in range(size))
                image = self.path("payload.bin")
                with open(image, "wb") as out:
                    out.write(payload)
                result = self.run_imx_uart([":modify,%08x,0,5a" % REGISTER,
                                            "%s:load 0x%08x" % (image, LOAD_ADDRESS)],
                                           *options)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                memory = self.memory()
                self.assertEqual(memory["writes"][-1]["address"], LOAD_ADDRESS)
                self.assertEqual(bytes.fromhex(memory["writes"][-1]["hex"]), payload)
                self.assertEqual(memory["registers"][-1], [REGISTER, 0x5A])
                if "-v" in options:  # verification reads the memory back
                    self.assertGreater(memory["commands"]["READ_REGISTER"], 0)


if __name__ == "__main__":
    unittest.main()
