"""The simulated LPC boot ROM speaks the real ISP protocol: Debian's lpc21isp, an independent
host, flashes images into it and finds them there."""

import pathlib
import random
import shutil
import struct
import subprocess
import tempfile
import unittest

from lpc_chip import LpcChip


def bootable_image(size, seed):
    """An image whose first eight vector words sum to 0, the checksum lpc21isp writes anyway."""
    generator = random.Random(seed)
    words = [generator.getrandbits(32) for _ in range(7)]
    words.append(-sum(words) & 0xFFFFFFFF)
    return struct.pack("<8I", *words) + generator.randbytes(size - 32)


@unittest.skipUnless(shutil.which("lpc21isp"), "lpc21isp is not installed")
class Lpc21ispFlashes(unittest.TestCase):

    def work_directory(self):
        """Removed after the chips started in it have quit (clean-ups run last first)."""
        work = tempfile.mkdtemp(prefix="qm-lpc-")
        self.addCleanup(shutil.rmtree, work, True)
        return work

    def test_images_flashed_by_lpc21isp_are_in_the_dump(self):
        # Sizes: within sector 0, across small sectors with an odd tail, into the large ones.
        cases = [(2048, ()), (6002, ("--baud", "115200")), (70000, ()), (3000, ("--resend", "2"))]
        for size, options in cases:
            with self.subTest(size=size, options=options):
                work = self.work_directory()
                image = bootable_image(size, size)
                binary = pathlib.Path(work) / "image.bin"
                binary.write_bytes(image)
                chip = LpcChip(work, options)
                self.addCleanup(chip.quit)
                done = subprocess.run(["lpc21isp", "-verify", "-bin", str(binary), chip.path,
                                       "115200", "14746"], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("Download Finished and Verified correct", done.stdout)
                state = chip.state()
                self.assertEqual(state["go"], 0)
                self.assertEqual(state["resends"], 2 if "--resend" in options else 0)
                flash = chip.flash()
                self.assertEqual(flash[:size], image)

    def test_protected_chips_are_refused_with_their_status(self):
        work = self.work_directory()
        binary = pathlib.Path(work) / "image.bin"
        binary.write_bytes(bootable_image(1024, 5))
        chip = LpcChip(work, ("--crp", "2"))
        self.addCleanup(chip.quit)
        done = subprocess.run(["lpc21isp", "-bin", str(binary), chip.path, "115200", "14746"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("CODE READ PROTECTION ENABLED", done.stdout + done.stderr)
        self.assertFalse(chip.state()["running"])
        flash = chip.flash()
        self.assertEqual(flash[0x2FC:0x300], struct.pack("<I", 0x87654321))
