"""-U -t RECOVER and -N on an i.MX chip through the real binary: the simulated boot ROM takes
the live loader over the serial download protocol (its HID device on a simulated USB bus, or its
pseudo-terminal), the started loader answers on the bus, and the firmware goes over the link."""

import os
import pathlib
import sys

from imx_chip import ImxChip
from test_recovery import BANNER, SERIAL, UPDATE_TIME, RecoveryCase

PEERS_DIR = pathlib.Path(os.environ["QM_PEERS_DIR"]).resolve()
sys.path.insert(0, str(PEERS_DIR))
import birdfile  # noqa: E402

LOADER_SERIAL = "DEADDEAD"
LOADER_ADDRESS = 0x00910000
ENTRY_ADDRESS = 0x00910400
WORDS = (0x11111111, 0x22222222, 0x33333333, 0x44444444)
# The loader reports its identifier words last first.
FINGERPRINT = " ".join("%08X" % w for w in reversed(WORDS))


def live_loader_build():
    return birdfile.make_bird([
        birdfile.loader(LOADER_ADDRESS, birdfile.image_pattern(2500, seed=40)),
        birdfile.entry(ENTRY_ADDRESS),
        birdfile.descriptor("Live loader", "1.0.0", LOADER_SERIAL, "Alder")])


def firmware_build(seed, with_loader=False):
    objects = [birdfile.loader(LOADER_ADDRESS, birdfile.image_pattern(1200, seed=seed))] \
        if with_loader else []
    objects += [birdfile.firmware(0x1000, birdfile.image_pattern(3000, seed=seed + 1)),
                birdfile.firmware(0x20000, birdfile.image_pattern(700, seed=seed + 2)),
                birdfile.descriptor("Recovered", "3.0.%d" % seed, SERIAL, "Alder")]
    return birdfile.make_bird(objects)


class ImxRecoveryCase(RecoveryCase):

    def setUp(self):
        super().setUp()
        self.birds = {"1001": firmware_build(5), "1": live_loader_build()}
        for build, data in self.birds.items():
            (self.served / ("%s.bird" % build)).write_bytes(data)
        self.catalogue = {
            "devices": {
                SERIAL: {"current": "1001", "fw": "FW-1", "builds": {"1001": "3.0.5"},
                         "birds": {"1001": {"path": "1001.bird"}}},
                LOADER_SERIAL: {"current": "1", "fw": "FW-L", "builds": {"1": "1.0.0"},
                                "birds": {"1": {"path": "1.bird"}}}},
            "fingerprints": {FINGERPRINT: {"serial": SERIAL, "build": "1001"}},
        }

    def imx_chip(self, *options):
        chip = ImxChip(self.served, ("--fingerprint", ",".join("%x" % w for w in WORDS),
                                     *options))
        self.addCleanup(chip.quit)
        os.environ["QM_USB_SIM"] = chip.socket
        self.addCleanup(os.environ.pop, "QM_USB_SIM", None)
        return chip

    def assert_loader_started(self, chip, loader_bird):
        memory = chip.memory()
        written = [(w["address"], bytes.fromhex(w["hex"])) for w in memory["writes"]]
        loaders = [(address, image) for _, address, image
                   in birdfile.images_of(loader_bird, birdfile.LOADER)]
        self.assertEqual(written, loaders)
        self.assertEqual(memory["jumps"], [ENTRY_ADDRESS] if loader_bird is self.birds["1"]
                         else [0x20000400])

    def assert_firmware_received(self, chip, bird):
        expected = [("firmware", address, image) for _, address, image
                    in birdfile.images_of(bird, birdfile.FIRMWARE)]
        self.assertEqual([i for i in chip.loader_images() if i[0] == "firmware"], expected)


class ImxRecovery(ImxRecoveryCase):

    def test_the_server_names_loader_device_and_build_and_the_loader_gets_the_firmware(self):
        chip = self.imx_chip()
        run = self.updater("-U", "-t", "RECOVER", "-s", "USB")
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        self.assertIn(UPDATE_TIME, run.stdout)
        self.assertIn("fix", self.operations())
        self.assertTrue((self.store_root / LOADER_SERIAL / "1.bird").exists())
        self.assertTrue((self.store_root / SERIAL / "1001.bird").exists())
        self.assertEqual(self.operations()[-1], "bird")
        self.assertIn("sn=%s&" % SERIAL, self.requests()[-1])
        self.assert_loader_started(chip, self.birds["1"])
        self.assert_firmware_received(chip, self.birds["1001"])

    def test_a_file_with_its_serial_number_starts_its_own_loader_over_the_serial_port(self):
        path = self.served / "given.bird"
        data = firmware_build(9, with_loader=True)
        path.write_bytes(data)
        chip = self.imx_chip("--loader-serial", SERIAL)
        run = self.updater("-U", "-t", "RECOVER", "-s", chip.path, "-f", str(path), "-d", SERIAL)
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        self.assertNotIn("fix", self.operations())
        self.assert_loader_started(chip, data)
        self.assert_firmware_received(chip, data)

    def test_a_rom_that_does_not_answer_fails_the_identification(self):
        chip = self.imx_chip("--fault", "silent:always")
        run = self.updater("-U", "-t", "RECOVER", "-s", "USB")
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "Could not get Device Identifier\n")
        self.assertNotIn(UPDATE_TIME, run.stdout)
        self.assertNotIn("fix", self.operations())
        self.assertEqual(chip.memory()["jumps"], [])


class ImxFingerprint(ImxRecoveryCase):

    def test_the_loaders_words_are_printed_and_the_loader_reset(self):
        chip = self.imx_chip()
        run = self.updater("-N", "-s", "USB")
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout, BANNER + "[ %s ]\n" % FINGERPRINT)
        # The reset: the system entity's option 11, in a frame of its own.
        self.assertIn(" 0603038B", chip.command("loader frames"))

    def test_a_file_without_a_serial_number_is_refused(self):
        self.imx_chip()
        path = self.served / "given.bird"
        path.write_bytes(live_loader_build())
        run = self.updater("-N", "-s", "USB", "-f", str(path))
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "Add serial number or remove the bird filename to use a "
                         "default recovery image.\nGot no response from chip\n")
