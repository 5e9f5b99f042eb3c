"""-C -f FILE through the real binary: what a BIRD file holds, and failure for files that do not
load; the file itself is never changed."""

import os
import sys
import unittest

from updater_cli import BANNER, UpdaterTestCase

sys.path.insert(0, os.environ["QM_PEERS_DIR"])
import birdfile  # noqa: E402

ROW = "    %-3s %-10s %-10s %10s\n"
HEADER = ROW % ("#", "Type", "Address", "Length")


def summary(path, name, version, serial, model, takes_serial, rows):
    return (f"BIRD file [{path}]\n"
            f"  Name:                  {name}\n"
            f"  Version:               {version}\n"
            f"  Serial number:         {serial}\n"
            f"  Model:                 {model}\n"
            f"  Takes a serial number: {takes_serial}\n"
            f"  Objects:               {len(rows)}\n" + HEADER
            + "".join(ROW % (i, *row) for i, row in enumerate(rows)))


class CheckBirdFile(UpdaterTestCase):
    def write(self, name, data):
        path = self.home / name
        path.write_bytes(data)
        return path

    def check(self, path):
        before = path.read_bytes() if path.exists() else None
        run = self.run_updater("-C", "-f", str(path))
        after = path.read_bytes() if path.exists() else None
        self.assertEqual(before, after, "the checked file changed")
        return run

    def test_prints_what_a_complete_build_holds(self):
        path = self.write("1001.bird", birdfile.make_bird(
            version="1.10.0", serial=0x40F5849A, model="Alder", name="Build 1001",
            image_size=256, image_address=0x8000, loader_size=64, loader_address=0x20000000,
            serial_offset=16, descriptor_offset=32, entry_address=0x20000100))
        run = self.check(path)
        self.assertEqual((run.code, run.stderr), (0, ""))
        self.assertEqual(run.stdout, BANNER + summary(
            path, "Build 1001", "1.10.0", "40F5849A", "Alder", "yes",
            [("loader", "0x20000000", 68), ("firmware", "0x00008000", 260),
             ("descriptor", "-", 64), ("offsets", "-", 8), ("entry", "-", 4)]))
        self.assertEqual(sorted(p.name for p in self.store_root.iterdir()), [])

    def test_a_build_without_serial_number_addresses_says_so(self):
        unknown = birdfile.pack_object(9, b"\x01\x02\x03")
        path = self.write("plain.bird", birdfile.make_bird(
            [birdfile.firmware(0x100, b"\x00" * 8),
             birdfile.descriptor("N", "2.0.0", "0000ABCD", "Poplar"), unknown]))
        run = self.check(path)
        self.assertEqual((run.code, run.stderr), (0, ""))
        self.assertEqual(run.stdout, BANNER + summary(
            path, "N", "2.0.0", "0000ABCD", "Poplar", "no",
            [("firmware", "0x00000100", 12), ("descriptor", "-", 64), ("type 9", "-", 3)]))

    def test_files_that_do_not_load_fail(self):
        good = birdfile.make_bird(version="1.0.0", serial=0x40F5849A)
        cases = [
            ("missing.bird", None, "BIRD file not found: {}"),
            ("text.bird", b"not a bird file at all", "Not a BIRD file: {}"),
            ("cut.bird", good[:len(good) // 2], "Failed to load bird file {}"),
            ("empty-stream.bird", birdfile.MAGIC + birdfile.HEADER, "Failed to load bird file {}"),
        ]
        for name, data, message in cases:
            with self.subTest(name=name):
                path = self.home / name if data is None else self.write(name, data)
                run = self.check(path)
                self.assertEqual((run.code, run.stdout), (1, BANNER))
                self.assertEqual(run.stderr, message.format(path) + "\n")

    def test_a_damaged_object_stream_is_listed_and_fails(self):
        objects = [birdfile.descriptor("N", "1.0.0", "40F5849A", "Alder")]
        for name, data in (
                ("count.bird", birdfile.make_bird(objects, count=2)),
                ("trailer.bird", birdfile.make_bird(objects, trailer=b"\x00" * 6))):
            with self.subTest(name=name):
                path = self.write(name, data)
                run = self.check(path)
                self.assertEqual(run.code, 1)
                self.assertIn("  Objects:               1\n", run.stdout)
                self.assertEqual(run.stderr, "Damaged BIRD file: its objects do not match what "
                                 "it declares (-X 0x8 shows the details)\n")

    def test_check_without_a_file_stays_quiet(self):
        run = self.run_updater("-C")
        self.assertEqual((run.code, run.stdout, run.stderr), (0, BANNER, ""))


if __name__ == "__main__":
    unittest.main()
