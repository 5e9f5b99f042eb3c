"""-U -t RECOVER and -N on an i.MX chip through the real binary: the simulated boot ROM takes
the live loader over the serial download protocol (its HID device on a simulated USB bus, or its
pseudo-terminal), the started loader answers on the bus, and the firmware goes over the link."""

import os
import pathlib
import sys

from imx_chip import ImxChip
from test_recovery import BANNER, NO_IDENTIFIER, SERIAL, UPDATE_TIME, RecoveryCase

PEERS_DIR = pathlib.Path(os.environ["QM_PEERS_DIR"]).resolve()
sys.path.insert(0, str(PEERS_DIR))
import birdfile  # noqa: E402

LOADER_SERIAL = "DEADDEAD"
LOADER_ADDRESS = 0x00910000
ENTRY_ADDRESS = 0x00910400
WORDS = (0x11111111, 0x22222222, 0x33333333, 0x44444444)
# The loader reports its identifier words last first.
FINGERPRINT = " ".join("%08X" % w for w in reversed(WORDS))
# Another board's live loader, left running by an earlier run.
OTHER_WORDS = (0x55555555, 0x66666666, 0x77777777, 0x88888888)
# The start of a frame calling the system entity's option 11, the reset.
RESET_FRAME = " 0603038B"
# The exit code of timeout(1) when the run outlasted its bound.
OUTLASTED = 124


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

    # Seconds a run may take, when a test bounds it.
    run_bound = None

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

    def run_updater_command(self, command):
        if self.run_bound is not None:
            command = ["timeout", str(self.run_bound), *command]
        return super().run_updater_command(command)

    def imx_chip(self, *options, directory=None):
        chip = ImxChip(self.served / (directory or "chip"),
                       ("--fingerprint", ",".join("%x" % w for w in WORDS), *options))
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

    def given_file(self, data):
        path = self.served / "given.bird"
        path.write_bytes(data)
        return str(path)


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
        data = firmware_build(9, with_loader=True)
        path = self.given_file(data)
        chip = self.imx_chip("--loader-serial", SERIAL)
        run = self.updater("-U", "-t", "RECOVER", "-s", chip.path, "-f", path, "-d", SERIAL)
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

    def test_a_loader_object_too_short_for_its_address_is_refused_before_anything_is_sent(self):
        # The objects stop at the 3-byte loader object: what follows it would be lost.
        data = birdfile.make_bird([
            birdfile.loader(LOADER_ADDRESS, birdfile.image_pattern(1200, seed=3)),
            birdfile.pack_object(birdfile.LOADER, b"\x00\x91\x00"),
            birdfile.loader(LOADER_ADDRESS + 0x1000, birdfile.image_pattern(300, seed=4)),
            birdfile.entry(ENTRY_ADDRESS),
            birdfile.firmware(0x1000, birdfile.image_pattern(300, seed=5)),
            birdfile.descriptor("Recovered", "3.0.1", SERIAL, "Alder")])
        path = self.given_file(data)
        chip = self.imx_chip("--loader-serial", SERIAL)
        run = self.updater("-U", "-t", "RECOVER", "-s", "USB", "-f", path, "-d", SERIAL)
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "Damaged BIRD file %s: its objects do not match what it "
                         "declares (-X 0x8 shows the details)\n%s" % (path, NO_IDENTIFIER))
        memory = chip.memory()
        self.assertEqual(memory["commands"], {name: 0 for name in memory["commands"]})
        self.assertEqual((memory["writes"], memory["jumps"]), ([], []))
        self.assertEqual(self.operations(), [])


class ImxFingerprint(ImxRecoveryCase):

    def test_the_loaders_words_are_printed_and_the_loader_reset(self):
        chip = self.imx_chip()
        run = self.updater("-N", "-s", "USB")
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout, BANNER + "[ %s ]\n" % FINGERPRINT)
        self.assertIn(RESET_FRAME, chip.command("loader frames"))

    def test_a_file_without_a_serial_number_is_refused(self):
        self.imx_chip()
        path = self.served / "given.bird"
        path.write_bytes(live_loader_build())
        run = self.updater("-N", "-s", "USB", "-f", str(path))
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "Add serial number or remove the bird filename to use a "
                         "default recovery image.\nGot no response from chip\n")


class ImxOtherBoardsLoader(ImxRecoveryCase):
    """A live loader that an earlier run left on another board sits on the same USB bus under the
    same serial number: only this chip's own loader may get its firmware or a reset."""

    def chip_beside_other_board(self, name, *options):
        return self.imx_chip("--other-loader", ",".join("%x" % w for w in OTHER_WORDS), *options,
                             directory=name)

    def assert_other_loader_untouched(self, chip):
        self.assertNotIn(RESET_FRAME, chip.command("other frames"))
        record = chip.other_loader_record()
        self.assertEqual(record["images"], [])
        self.assertEqual(record["counts"], {name: 0 for name in record["counts"]})

    def test_the_firmware_goes_to_this_chips_loader_only(self):
        with_loader = firmware_build(9, with_loader=True)
        cases = [
            ("the server names device and build, over USB", "DEADDEAD",
             lambda chip: ("-s", "USB"), self.birds["1001"]),
            ("a file with its serial number, over the serial port", SERIAL,
             lambda chip: ("-s", chip.path, "-f", self.given_file(with_loader), "-d", SERIAL),
             with_loader),
        ]
        for name, loader_serial, arguments, firmware in cases:
            with self.subTest(name):
                chip = self.chip_beside_other_board(name, "--loader-serial", loader_serial)
                run = self.updater("-U", "-t", "RECOVER", *arguments(chip))
                self.assertEqual(run.code, 0, run.stdout + run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertNotIn("sn=%s&" % "DEADDEAD", self.requests()[-1])
                self.assert_other_loader_untouched(chip)
                self.assert_firmware_received(chip, firmware)

    def test_the_fingerprint_is_this_chips_and_only_its_loader_is_reset(self):
        chip = self.chip_beside_other_board("fingerprint")
        run = self.updater("-N", "-s", "USB")
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout, BANNER + "[ %s ]\n" % FINGERPRINT)
        self.assertIn(RESET_FRAME, chip.command("loader frames"))
        self.assert_other_loader_untouched(chip)

    def test_only_another_boards_loader_is_refused(self):
        # This chip's loader does not come up after the jump; the other board's answers.
        chip = self.chip_beside_other_board("dead", "--fault", "dead-loader")
        run = self.updater("-U", "-t", "RECOVER", "-s", "USB")
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "Found only the live loader of another chip, not that of "
                         "[ %s ]; nothing was sent to it\n%s" % (FINGERPRINT, NO_IDENTIFIER))
        self.assertNotIn(UPDATE_TIME, run.stdout)
        self.assertNotIn("fix", self.operations())
        self.assertFalse((self.store_root / SERIAL).exists())
        self.assertEqual(chip.command("jumps"), "jumps %08X" % ENTRY_ADDRESS)
        self.assert_other_loader_untouched(chip)


class ImxSerialLine(ImxRecoveryCase):
    """The boot ROM on a serial line takes every 16 bytes as one command, whatever sent them."""

    def test_stray_bytes_before_the_first_command_shift_no_command(self):
        # Besides the noise, identification sends the LPC boot loader's probe first.
        for noise in (0, 7, 15, 20):
            with self.subTest(noise=noise):
                chip = self.imx_chip("--line-noise", str(noise), directory="noise%d" % noise)
                run = self.updater("-N", "-s", chip.path)
                self.assertEqual(run.code, 0, run.stdout + run.stderr)
                self.assertEqual(run.stdout, BANNER + "[ %s ]\n" % FINGERPRINT)
                self.assert_loader_started(chip, self.birds["1"])

    def test_a_line_that_stalls_within_a_report_fails_in_one_reports_time_out(self):
        # The first data report goes in, the line stalls before the second; the whole report
        # has about ten seconds, well within the run's bound.
        chip = self.imx_chip("--fault", "stall-in-data")
        self.run_bound = 30
        run = self.updater("-N", "-s", chip.path)
        self.assertNotEqual(run.code, OUTLASTED, "the stall held the run beyond its bound")
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "Got no response from chip\n")
        self.assertEqual(chip.memory()["jumps"], [])
