"""-U -t RECOVER and -N through the real binary against the simulated LPC boot ROM on a
pseudo-terminal and the reference update server: what the chip's flash holds, what the server
was asked, and what the user saw. Each Updater run happens inside scripts/netns-run, together
with the server it talks to."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

from lpc_chip import FLASH_SIZE, LpcChip
from updater_cli import BANNER, Run, UpdaterTestCase

PEERS_DIR = pathlib.Path(os.environ["QM_PEERS_DIR"]).resolve()
sys.path.insert(0, str(PEERS_DIR))
import birdfile  # noqa: E402

SERIAL = "40F5849A"
WORDS = (0x1A2B3C4D, 0x00112233, 0x44556677, 0x8899AABB)
FINGERPRINT = " ".join("%08X" % w for w in WORDS)
UPDATE_TIME = "Update time: "
NO_IDENTIFIER = "Could not get Device Identifier\n"
NO_RECOVERY_INFO = "Failed to retrieve recovery information from Veltrona server\n"

# Starts the server inside the namespace, runs Updater with the server's URL added, stops the
# server, and exits with Updater's code.
SERVE_AND_RUN = r"""
port_file=$2
python3 "$QM_PEERS_DIR/update_server.py" --catalogue "$1" --port-file "$port_file" --log "$3" \
    >/dev/null &
server=$!
shift 3
for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
"$UPDATER_BIN" "$@" -u "http://127.0.0.1:$(tr -d '\n' <"$port_file")/cgi/u"
code=$?
kill "$server"
wait "$server" 2>/dev/null
exit $code
"""


def scrambled(image, words):
    """The image as a recovery writes it: XOR-chained with the chip's serial words."""
    key = b"".join(w.to_bytes(4, "big") for w in words)
    out, prev = bytearray(), 0
    for i, byte in enumerate(image):
        prev = byte ^ key[i % 16] ^ prev
        out.append(prev)
    return bytes(out)


def lpc_build(seed, images=((0x0, 5000), (0x10000, 301)), offsets=False, loader=False):
    objects = [birdfile.firmware(address, birdfile.image_pattern(size, seed=seed + n))
               for n, (address, size) in enumerate(images)]
    if loader:
        objects.insert(0, birdfile.loader(0x10000000, birdfile.image_pattern(512, seed=seed)))
    objects.append(birdfile.descriptor("Recovery", "2.0.%d" % seed, SERIAL, "Alder"))
    if offsets:
        objects.append(birdfile.offsets(0x40, 0x100))
    return birdfile.make_bird(objects)


def flash_image(bird, words=WORDS):
    """The whole flash after recovering with bird on a chip with these serial words."""
    flash = bytearray(b"\xFF" * FLASH_SIZE)
    for _, address, image in birdfile.images_of(bird, birdfile.FIRMWARE):
        flash[address:address + len(image)] = scrambled(image, words)
    return bytes(flash)


class RecoveryCase(UpdaterTestCase):

    def setUp(self):
        super().setUp()
        served = tempfile.TemporaryDirectory(prefix="qm-recovery-")
        self.addCleanup(served.cleanup)
        self.served = pathlib.Path(served.name)
        self.birds = {"1000": lpc_build(1), "1001": lpc_build(2)}
        for build, data in self.birds.items():
            (self.served / ("%s.bird" % build)).write_bytes(data)
        self.catalogue = {
            "devices": {SERIAL: {"current": "1001", "fw": "FW-1",
                                 "builds": {"1000": "2.0.1", "1001": "2.0.2"},
                                 "birds": {b: {"path": "%s.bird" % b} for b in self.birds}}},
            "fingerprints": {FINGERPRINT: {"serial": SERIAL, "build": "1001"}},
        }
        self.log = self.served / "requests.log"

    def chip(self, *options):
        chip = LpcChip(self.served, options)
        self.addCleanup(chip.quit)
        return chip

    def chip_with_old_firmware(self, *options):
        """A chip whose flash holds build 1000, so that an erase shows in its dump."""
        old = self.served / "old-flash.bin"
        old.write_bytes(flash_image(self.birds["1000"]))
        return self.chip("--flash", str(old), *options)

    def updater(self, *args):
        """Runs Updater with args (and the server's -u) inside a private network namespace."""
        catalogue = self.served / "catalogue.json"
        catalogue.write_text(json.dumps(self.catalogue))
        port_file = self.served / "port"
        port_file.unlink(missing_ok=True)
        command = [os.environ["QM_NETNS_RUN"], "bash", "-c", SERVE_AND_RUN, "serve-and-run",
                   str(catalogue), str(port_file), str(self.log), *args]
        return self.run_updater_command(command)

    def run_updater_command(self, command):
        environment = dict(os.environ, HOME=str(self.home))
        done = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=240)
        return Run(done.returncode, done.stdout.decode(), done.stderr.decode())

    def recover(self, chip, *args):
        return self.updater("-U", "-t", "RECOVER", "-s", chip.path, *args)

    def requests(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def operations(self):
        """The server operations asked for, in order. When no LPC chip answers, the i.MX attempt
        looks up the default live loader (serial DEADDEAD) before it tries the port."""
        return [r.split("op=")[1].split("&")[0] for r in self.requests()]

    def assert_recovered(self, run, chip, bird):
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        self.assertIn(UPDATE_TIME, run.stdout)
        self.assertTrue(run.stdout.rstrip("\n").endswith(" sec"), run.stdout)
        self.assertEqual(run.stderr, "")
        state = chip.state()
        self.assertEqual(state["go"], 0)
        self.assertEqual(chip.flash(), flash_image(bird))

    def assert_untouched(self, chip):
        """The chip was identified at most: nothing was unlocked, erased or written."""
        state = chip.state()
        self.assertTrue(all(c == "N" for c in state["commands"]), state["commands"])
        self.assertEqual(chip.flash(), chip.initial_flash)


class RecoveryWrites(RecoveryCase):

    def test_the_server_names_device_and_build_and_the_flash_holds_the_scrambled_images(self):
        chip = self.chip()
        run = self.recover(chip)
        self.assert_recovered(run, chip, self.birds["1001"])
        self.assertEqual(self.operations()[0], "fix")
        self.assertIn("fp=%s&op=fix&" % FINGERPRINT.replace(" ", "%20"), self.requests()[0])
        self.assertIn("bld=1001&", self.requests()[-1])
        self.assertIn("Recovering firmware with build: 1001\n", run.stdout)
        self.assertTrue((self.store_root / SERIAL / "1001.bird").exists())

    def test_a_build_given_wins_over_the_servers(self):
        chip = self.chip()
        run = self.recover(chip, "-b", "1000")
        self.assert_recovered(run, chip, self.birds["1000"])
        self.assertEqual(self.operations()[0], "fix")

    def test_a_file_given_is_written_without_asking_the_server(self):
        path = self.served / "given.bird"
        data = lpc_build(7, images=((0x0, 4096), (0x2000, 4099), (0xFF00, 200)))
        path.write_bytes(data)
        chip = self.chip()
        run = self.recover(chip, "-f", str(path), "-d", "12345678")
        self.assert_recovered(run, chip, data)
        self.assertEqual(self.requests(), [])
        self.assertIn("Recovering from Birdfile: %s\n" % path, run.stdout)

    def test_the_chip_may_ask_for_data_again(self):
        chip = self.chip("--resend", "2")
        run = self.recover(chip)
        self.assert_recovered(run, chip, self.birds["1001"])


class RecoveryRefusals(RecoveryCase):
    """Failures before the chip is touched: each with its one message, exit 1."""

    def test_failures_before_the_flash_leave_the_chip_untouched(self):
        offsets_file = self.served / "generic.bird"
        offsets_file.write_bytes(lpc_build(3, offsets=True))
        broken_file = self.served / "broken.bird"
        broken_file.write_bytes(b"bird\x01\x01not zlib")
        cases = [
            # (chip options, catalogue change, extra arguments, message, server asked)
            ((), None, ("-f", str(offsets_file)),
             "Updater does not support offline recovery\n", False),
            ((), None, ("-f", str(broken_file)), "Failed to load bird file\n", False),
            ((), {"fingerprints": {}}, (), NO_RECOVERY_INFO, True),
            ((), {"faults": {"fix": {"mode": "status", "status": 500}}}, (), NO_RECOVERY_INFO,
             True),
            ((), {"faults": {"fix": {"mode": "garbled"}}}, (), NO_RECOVERY_INFO, True),
            ((), {"faults": {"bird": {"mode": "status"}}}, (), "Failed to load bird file\n",
             True),
            (("--ignore-sync", "1"), None, (), NO_IDENTIFIER, False),
            (("--mute",), None, (), NO_IDENTIFIER, False),
            (("--crp", "3"), None, (), NO_IDENTIFIER, False),
        ]
        for options, change, extra, message, asked in cases:
            with self.subTest(options=options, change=change, extra=extra):
                saved = dict(self.catalogue)
                self.catalogue.update(change or {})
                self.log.unlink(missing_ok=True)
                chip = self.chip(*options)
                run = self.recover(chip, *extra)
                self.catalogue = saved
                self.assertEqual(run.code, 1, run.stdout + run.stderr)
                self.assertTrue(run.stderr.endswith(message), run.stderr)
                self.assertEqual("fix" in self.operations(), asked, self.requests())
                self.assertNotIn(UPDATE_TIME, run.stdout)
                self.assert_untouched(chip)

    def test_ports_that_are_no_chip(self):
        regular = self.served / "plain-file"
        regular.write_text("not a terminal\n")
        for port in (str(regular), str(self.served / "missing"), "/dev/null"):
            with self.subTest(port=port):
                run = self.updater("-U", "-t", "RECOVER", "-s", port)
                self.assertEqual(run.code, 1, run.stdout + run.stderr)
                self.assertEqual(run.stderr, NO_IDENTIFIER)
                self.assertNotIn("fix", self.operations())


class RecoveryFlashFailures(RecoveryCase):
    """The chip refuses a step of the flash: the flow stops there and says why on standard
    error; no update time is shown, and the chip is not started."""

    def test_refused_steps_fail_the_recovery_and_say_why(self):
        partly = "The chip's flash was erased and is only partly written: run the recovery again\n"
        cases = [
            # (chip options, the end of standard error, flash erased)
            (("--fail", "U:16"),
             "Could not unlock the chip: INVALID_CODE; its flash was not changed\n", False),
            (("--fail", "P:9"), "Could not prepare the chip's flash for erasing: "
             "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION; its flash was not changed\n", False),
            (("--fail", "E:11"), "Could not erase the chip's flash: BUSY; it may be partly "
             "erased, run the recovery again\n", False),
            (("--fail", "C:11"),
             "Could not write 0x00000000: the copy to flash failed: BUSY\n" + partly, True),
            (("--resend", "-1"), "Could not write 0x00000000: the write to the chip's RAM "
             "failed: the chip asked for the data again too often\n" + partly, True),
            (("--crp", "1"), "Could not write 0x00000000: the copy to flash failed: "
             "CODE_READ_PROTECTION_ENABLED\n" + partly, True),
            (("--crp", "2"), "Could not write 0x00000000: the write to the chip's RAM failed: "
             "CODE_READ_PROTECTION_ENABLED\n" + partly, True),
        ]
        for options, message, erased in cases:
            with self.subTest(options=options):
                chip = self.chip_with_old_firmware(*options)
                run = self.recover(chip)
                self.assertEqual(run.code, 1, run.stdout + run.stderr)
                self.assertEqual(run.stderr, message)
                self.assertNotIn(UPDATE_TIME, run.stdout)
                self.assertNotIn("Rebooting Device", run.stdout)
                self.assertFalse(chip.state()["running"])
                flash = chip.flash()
                if not erased:
                    self.assertEqual(flash, chip.initial_flash)
                else:
                    self.assertNotEqual(flash, chip.initial_flash)
                    self.assertNotEqual(flash, flash_image(self.birds["1001"]))


class RecoveryPlans(RecoveryCase):
    """A file the flash cannot take is refused, naming the file and the reason, before any
    command that changes the chip: its flash keeps the old firmware."""

    def plan_cases(self):
        return [
            # (file, the reason in the message)
            (lpc_build(20, images=(), loader=True), "it holds no firmware image"),
            (lpc_build(21, images=((0x0, 4), (0x0, 5000))),
             "its first firmware image is the 4-byte end marker, so it has nothing to write"),
            (lpc_build(22, images=((0x0, 5000), (0x10080, 300))),
             "firmware image 2 at 0x00010080 is not on a 256-byte boundary"),
            (lpc_build(23, images=((0x0, 5000), (0x7F000, 8192))),
             "firmware image 2 (8192 bytes at 0x0007F000) reaches past the end of the flash at "
             "0x00080000"),
            # Fits, but its copy, rounded up to 1024 bytes, would not.
            (lpc_build(24, images=((0x7FD00, 0x300),)),
             "firmware image 1 (768 bytes at 0x0007FD00) reaches past the end of the flash at "
             "0x00080000"),
            (lpc_build(25, images=((0x0, 5000), (0x1000, 256))), "firmware images 1 and 2 overlap"),
        ]

    def test_a_file_given_that_cannot_be_written_leaves_the_chip_as_it_was(self):
        for n, (data, reason) in enumerate(self.plan_cases()):
            with self.subTest(reason=reason):
                path = self.served / ("plan-%d.bird" % n)
                path.write_bytes(data)
                chip = self.chip_with_old_firmware()
                run = self.recover(chip, "-f", str(path), "-d", SERIAL)
                self.assertEqual(run.code, 1, run.stdout + run.stderr)
                self.assertEqual(run.stderr, "Cannot recover from %s: %s; the chip was not "
                                 "changed\n" % (path, reason))
                self.assertNotIn(UPDATE_TIME, run.stdout)
                self.assertNotIn("Transferring", run.stdout)
                self.assert_untouched(chip)

    def test_a_build_from_the_server_that_cannot_be_written_is_stored_but_not_written(self):
        data, reason = self.plan_cases()[1]
        (self.served / "1001.bird").write_bytes(data)
        chip = self.chip_with_old_firmware()
        run = self.recover(chip)
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        stored = self.store_root / SERIAL / "1001.bird"
        self.assertTrue(run.stderr.endswith("Cannot recover from %s: %s; the chip was not "
                                            "changed\n" % (stored, reason)), run.stderr)
        self.assertEqual(stored.read_bytes(), data)
        self.assert_untouched(chip)


class RecoveryRates(RecoveryCase):
    """The ISP boot ROM measures the line rate from the first "?" and keeps it: identification
    and flash run at the one rate "-o" names."""

    def test_a_rate_given_is_used_from_the_first_byte_to_the_last(self):
        for rate in ("57600", "9600"):
            with self.subTest(rate=rate):
                chip = self.chip()
                run = self.recover(chip, "-o", rate)
                state = chip.state()
                self.assertEqual(state["rate"], int(rate))
                self.assertEqual(state["garbled"], 0)
                self.assert_recovered(run, chip, self.birds["1001"])

    def test_a_chip_an_earlier_run_synchronised_at_another_rate_is_not_touched(self):
        chip = self.chip("--synced", "115200")
        run = self.recover(chip, "-o", "57600")
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr, NO_IDENTIFIER)
        self.assertNotIn(UPDATE_TIME, run.stdout)
        self.assertGreater(chip.state()["garbled"], 0)
        self.assert_untouched(chip)


class RecoveryOfASynchronisedChip(RecoveryCase):
    """A chip nobody reset stays in command mode between runs: it is recognised and used."""

    def test_a_fingerprint_then_a_recovery(self):
        chip = self.chip()
        first = self.updater("-N", "-s", chip.path)
        self.assertEqual(first.code, 0, first.stdout + first.stderr)
        self.assertIn("[ %s ]\n" % FINGERPRINT, first.stdout)
        self.assertTrue(chip.state()["synced"])
        run = self.recover(chip)
        self.assert_recovered(run, chip, self.birds["1001"])

    def test_chips_left_in_command_mode_with_echo_on_or_off(self):
        for options in (("--synced", "115200"), ("--synced", "115200", "--echo-off")):
            with self.subTest(options=options):
                chip = self.chip(*options)
                run = self.recover(chip)
                self.assert_recovered(run, chip, self.birds["1001"])

    def test_the_chip_is_started_only_when_it_switched_its_echo_back_on(self):
        chip = self.chip_with_old_firmware("--fail", "A 1:11")
        run = self.recover(chip)
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "Flash complete, but the chip was not started: it did not "
                         "switch its echo back on (BUSY)\n")
        self.assertNotIn(UPDATE_TIME, run.stdout)
        self.assertNotIn("Rebooting Device", run.stdout)
        state = chip.state()
        self.assertFalse(state["running"])
        self.assertFalse(state["echo"])
        self.assertEqual(state["commands"][-1], "A 1")
        self.assertTrue((self.store_root / SERIAL / "1001.bird").exists())
        # The run stopped with the chip's echo off; the next one recognises it and starts it.
        self.assertEqual(chip.command("clear"), "ok")
        again = self.recover(chip)
        self.assert_recovered(again, chip, self.birds["1001"])


class Fingerprint(UpdaterTestCase):

    def run_fingerprint(self, port, *args):
        command = [os.environ["QM_NETNS_RUN"], os.environ["UPDATER_BIN"], "-N", "-s", port, *args]
        environment = dict(os.environ, HOME=str(self.home))
        return subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)

    def test_the_chips_words_are_printed(self):
        chip = LpcChip(self.home, ("--serial", "0x0000ABCD,1,4294967295,0x80000000"))
        self.addCleanup(chip.quit)
        run = self.run_fingerprint(chip.path)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, BANNER + "[ 0000ABCD 00000001 FFFFFFFF 80000000 ]\n")
        self.assertEqual(run.stderr, "")
        self.assertEqual(chip.state()["commands"], ["N"])

    def test_a_chip_still_synchronised_from_an_earlier_run_answers_again(self):
        chip = LpcChip(self.home, ("--serial", "0x0000ABCD,1,4294967295,0x80000000"))
        self.addCleanup(chip.quit)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run = self.run_fingerprint(chip.path)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(run.stdout, BANNER + "[ 0000ABCD 00000001 FFFFFFFF 80000000 ]\n")
                self.assertEqual(run.stderr, "")
        # Each later run's "?" began a command line that ended as an unknown command.
        self.assertEqual(chip.state()["commands"], ["N", "?", "N", "?", "N"])

    def test_a_rate_given_is_the_rate_the_chip_locks_to(self):
        chip = LpcChip(self.home, ())
        self.addCleanup(chip.quit)
        run = self.run_fingerprint(chip.path, "-o", "57600")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(chip.state()["rate"], 57600)

    def test_no_words_without_an_answering_chip(self):
        regular = self.home / "plain-file"
        regular.write_text("x")
        cases = [("--mute",), ("--ignore-sync", "1"), ("--crp", "3"), str(regular),
                 str(self.home / "missing")]
        for case in cases:
            with self.subTest(case=case):
                if isinstance(case, tuple):
                    chip = LpcChip(self.home, case)
                    self.addCleanup(chip.quit)
                    port = chip.path
                else:
                    port = case
                run = self.run_fingerprint(port)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertEqual(run.stdout, BANNER)
                self.assertEqual(run.stderr, "Got no response from chip\n")
