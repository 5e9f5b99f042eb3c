"""Faults at every step of an update, through the real binary against the simulated fleet: the
device's link at each step of the upgrade sequence, the update server at each request of
"-G -U", and the store's file system at each write. Whatever fails, the user is told, the exit
code is 1, the update time and the transfer record are not written, and the store keeps every
file it held, unchanged, with no partial file beside them.

Each table row: (step, fault, expected outcome). "failed" rows get the checks above; rows whose
fault the updater rides out ("installed") must end with the new firmware in the device and the
transfer recorded, "retried once" rows at the cost of one retry at most; "old firmware" rows
fail at the check of what the device runs after its reboot."""

import os
import pathlib
import shutil
import sys
import threading

from test_update_command import ROUTER, SERIAL, UPDATE_TIME, UpdateCase

PEERS_DIR = pathlib.Path(os.environ.get("QM_PEERS_DIR", pathlib.Path(__file__).resolve().parent
                                        / ".." / "peers")).resolve()
sys.path.insert(0, str(PEERS_DIR))
import birdfile  # noqa: E402
import update_server  # noqa: E402

DEVICE = "%08X" % SERIAL
TRANSFER_FAILED = "Firmware transfer to device %s failed [" % DEVICE
OLD_SETTINGS = ("CREATED_TIME=Wed Jan 02 02:03:55 1980\nLAST_DOWNLOAD_DATE=Wed Jan 02 02:03:55 "
                "1980\nLATEST_DOWNLOAD=1000.bird\n")
# The device's lock and its history's lock: they stay once made and hold no data.
LOCK_FILES = (".lock", ".settings.lock")
BLOCK = 512
# Two loader images and two firmware images, so that a fault can strike between any two.
LOADERS = [(0x20000000, 100), (0x20001000, 60)]
FIRMWARE = [(0x8000, 1200), (0x10000, 700)]
LOADER_DATA_PACKETS = sum(-(-size // 26) for _, size in LOADERS)  # 26 bytes per data packet
LOADER_SUMS = sum(-(-size // BLOCK) for _, size in LOADERS)
FIRMWARE_BLOCKS = sum(-(-size // BLOCK) for _, size in FIRMWARE)


def two_image_build(version="1.10.0"):
    first = bytearray(birdfile.image_pattern(FIRMWARE[0][1]))
    objects = [birdfile.loader(address, birdfile.image_pattern(size, seed=1 + i))
               for i, (address, size) in enumerate(LOADERS)]
    objects += [birdfile.firmware(FIRMWARE[0][0], bytes(first)),
                birdfile.firmware(FIRMWARE[1][0], birdfile.image_pattern(FIRMWARE[1][1], 9)),
                birdfile.descriptor("Updater build", version, SERIAL, "Alder"),
                birdfile.offsets(FIRMWARE[0][0] + 64, FIRMWARE[0][0] + 256)]
    return birdfile.make_bird(objects)


# The device's faults (sim_upgrade.py), by the step they strike. A dropped link stays away
# (restart_ms) longer than the updater's retries wait.
DEVICE_CASES = [
    ("link dropped before the loader", "drop-init", "failed"),
    ("link dropped during loader image 1", "drop-data@2", "failed"),
    ("link dropped after loader image 1", "drop-prepare@1", "failed"),
    ("link dropped after loader image 2 (loader start)", "drop-load", "failed"),
    ("loader start answered, then the link restarts", "load-drop", "installed"),
    ("link dropped before firmware image 1", "drop-prepare@2", "failed"),
    ("link dropped during firmware block 1", "drop-data@%d" % (LOADER_DATA_PACKETS + 3),
     "failed"),
    ("link dropped at block 1's sum check", "drop-sum@%d" % LOADER_SUMS, "failed"),
    ("link dropped after firmware block 1 (write)", "drop-write", "failed"),
    ("link dropped after firmware image 1", "drop-prepare@3", "failed"),
    ("link dropped after the last firmware block", "drop-write@%d" % (FIRMWARE_BLOCKS - 1),
     "failed"),
    ("device silent during a firmware block", "mute-data@%d" % (LOADER_DATA_PACKETS + 3),
     "installed"),
    ("device silent at every write", "mute-write:always", "failed"),
    # A reply that comes after the wait for it answers no later request.
    ("late reply to a loader image's sum check", "late-sum", "failed"),
    ("late reply to firmware image 1's prepare", "late-prepare@2", "retried once"),
    ("late reply to firmware block 1's data packet",
     "late-data@%d" % (LOADER_DATA_PACKETS + 3), "retried once"),
    ("late reply to firmware block 1's sum check", "late-sum@%d" % LOADER_SUMS, "retried once"),
    ("late reply to firmware block 1's write", "late-write", "retried once"),
    ("late reply to the last firmware block's write", "late-write@%d" % (FIRMWARE_BLOCKS - 1),
     "retried once"),
    ("reboot ignored: the link never drops", "reboot-ignore", "old firmware"),
]
# Over TCP/IP only: a device whose connection outlives its restart.
TCP_DEVICE_CASES = [
    ("device restarts without dropping its connection", "reboot-keep-link", "installed"),
]


def file_size_limit(limit, killed):
    """A command prefix that runs the rest with every file it writes limited to `limit` bytes,
    for the Updater alone: with SIGXFSZ ignored a write past the limit fails as on a full disk;
    by default the process is killed at that write."""
    code = ("import os, resource, signal, sys\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d))\n"
            "signal.signal(signal.SIGXFSZ, signal.%s)\n"
            "os.execv(sys.argv[1], sys.argv[1:])\n"
            % (limit, limit, "SIG_DFL" if killed else "SIG_IGN"))
    return [sys.executable, "-c", code]


def serve_builds(case):
    """The reference server on loopback for the test case, offering builds 1000 and 1001 of
    the device (1001 is its current one, served from the case's BIRD file): its catalogue and
    URL."""
    catalogue = update_server.Catalogue({"devices": {DEVICE: {
        "current": "1001", "fw": "FW-1", "builds": {"1000": "1.2.3", "1001": "1.10.0"},
        "birds": {"1001": {"path": str(case.bird_path)}}}}}, str(case.work))
    server = update_server.UpdateServer(0, catalogue, str(case.work / "requests.log"))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    case.addCleanup(server.server_close)
    case.addCleanup(server.shutdown)
    return catalogue, "http://127.0.0.1:%d/cgi/u" % server.server_address[1]


class StoreCase(UpdateCase):
    """A store holding two builds and a history, and the checks that it came through whole."""

    def setUp(self):
        super().setUp()
        self.bird = two_image_build()
        self.bird_path.write_bytes(self.bird)
        self.device_dir = self.store_root / DEVICE
        self.device_dir.mkdir(parents=True)
        self.older = two_image_build("1.2.3")
        (self.device_dir / "1000.bird").write_bytes(self.older)
        (self.device_dir / ".settings").write_text(OLD_SETTINGS)
        self.before = self.store_files()

    def store_files(self):
        """Every file of the store but the locks, with its bytes."""
        return {str(path.relative_to(self.store_root)): path.read_bytes()
                for path in self.store_root.rglob("*")
                if path.is_file() and path.name not in LOCK_FILES}

    def assert_failed_cleanly(self, run, message):
        """Exit 1 with the message, nothing recorded, and the store as it was."""
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertIn(message, run.stderr)
        self.assertNotIn(UPDATE_TIME, run.stdout)
        self.assert_store_unchanged()

    def assert_store_unchanged(self):
        after = self.store_files()
        self.assertEqual(sorted(after), sorted(self.before), "files added to or lost")
        for name, data in self.before.items():
            self.assertEqual(after[name], data, "%s changed" % name)


class DeviceFaultsAtEachStep(StoreCase):

    def assert_outcome(self, run, outcome):
        if outcome in ("installed", "retried once"):
            self.assert_installed(run)
            self.assertIn("LATEST_TRANSFER=1001.bird\n", self.device_settings())
            if outcome == "retried once":
                self.assertIn("  Retry 1\n", run.stdout)
                self.assertNotIn("  Retry 2\n", run.stdout)
            return
        message = {"failed": TRANSFER_FAILED,
                   "old firmware": "Device %s came back running build 1234, not the build 1001 "
                                   "it was sent" % DEVICE}[outcome]
        self.assert_failed_cleanly(run, message)
        self.assertEqual(run.dump["reboots"], 0)

    def test_fault_matrix(self):
        (self.device_dir / "1001.bird").write_bytes(self.bird)
        self.before = self.store_files()
        for transport, cases in (("usb", DEVICE_CASES), ("tcp", TCP_DEVICE_CASES)):
            self.transport = transport
            for step, fault, outcome in cases:
                with self.subTest(transport=transport, step=step, fault=fault):
                    self.dump_path.unlink(missing_ok=True)
                    (self.device_dir / ".settings").write_text(OLD_SETTINGS)
                    away = "\nrestart_ms = 20000" if fault.startswith("drop-") else ""
                    run = self.update("-b", "1001", extra="upgrade_fault = %s%s" % (fault, away))
                    self.assert_outcome(run, outcome)

    def test_device_that_never_comes_back_after_the_reboot(self):
        # Every block went in and was checked, but nothing tells that the device runs it: the
        # update waits its whole bound for the device's return, once.
        (self.device_dir / "1001.bird").write_bytes(self.bird)
        self.before = self.store_files()
        run = self.update("-b", "1001", extra="upgrade_fault = no-return")
        self.assert_failed_cleanly(run, "Device %s did not come back after its reboot" % DEVICE)
        self.assertEqual(run.dump["reboots"], 1)

    def test_what_the_device_runs_after_its_reboot(self):
        """A device that comes back running its old firmware fails the update, told by build
        number for a stored build and by version for a file given by its path; firmware that
        tells its build only the way discovery asks for it (older builds, so downgrades above
        all) is seen back running what it was sent."""
        (self.device_dir / "1001.bird").write_bytes(self.bird)
        self.before = self.store_files()
        router = "[%08X]\nip = 10.213.0.3\naddress = 2\n" % ROUTER
        wrong = "upgrade_fault = wrong-build"
        by_build = ("-b", "1001"), "build 1234, not the build 1001"
        by_version = ("-f", str(self.bird_path)), "version 1.2.3, not the version 1.10.0"
        downgrade = "build_option = 0\nbird = %s" % (self.device_dir / "1000.bird")
        for transport, routed, device, (chosen, told) in (
                ("usb", False, wrong, by_build), ("tcp", False, wrong, by_build),
                ("tcp", True, wrong, by_build), ("usb", False, wrong, by_version),
                ("usb", False, downgrade, (("-b", "1000"), None)),
                ("tcp", False, downgrade, (("-b", "1000"), None)),
                ("tcp", True, downgrade, (("-b", "1000"), None))):
            with self.subTest(transport=transport, routed=routed, device=device, chosen=chosen):
                self.transport = transport
                self.dump_path.unlink(missing_ok=True)
                (self.device_dir / ".settings").write_text(OLD_SETTINGS)
                section = self.device_section(device)
                if routed:
                    section = section.replace("ip = 10.213.0.2\n", "") + \
                        "router = %08X\naddress = 16\n" % ROUTER
                command = [os.environ["UPDATER_BIN"], "-U", "-d", DEVICE, *chosen,
                           *(("-r", "%08X" % ROUTER) if routed else ())]
                run = self.run_fleet((router if routed else "") + section, command)
                if told is None:
                    self.assert_installed(run, self.older)
                    self.assertIn("LATEST_TRANSFER=1000.bird\n", self.device_settings())
                else:
                    self.assert_failed_cleanly(
                        run, "Device %s came back running %s it was sent" % (DEVICE, told))
                    self.assertEqual(run.dump["reboots"], 1)


# The server's faults (update_server.py), for each request "-G -U" makes, in order.
SERVER_CASES = [
    ("ping", "hi", {"mode": "status", "status": "500"}, "Server request failed for"),
    ("ping", "hi", {"mode": "drop"}, "Server request failed for"),
    ("current build", "qu", {"mode": "status", "status": "503"},
     "No build information for device"),
    ("current build", "qu", {"mode": "drop"}, "No build information for device"),
    ("current build", "qu", {"mode": "notok"}, "No build information for device"),
    ("build list", "builds", {"mode": "status", "status": "500"}, "No valid build 1001"),
    ("build list", "builds", {"mode": "drop"}, "No valid build 1001"),
    ("build list", "builds", {"mode": "garbled"}, "No valid build 1001"),
    ("build file", "bird", {"mode": "status", "status": "500"},
     "Failed to retrieve a valid BIRD file"),
    ("build file", "bird", {"mode": "drop"}, "Failed to retrieve a valid BIRD file"),
    ("build file", "bird", {"mode": "garbled"}, "Failed to retrieve a valid BIRD file"),
    ("build file", "bird", {"mode": "empty"}, "Failed to retrieve a valid BIRD file"),
    ("build file", "bird", {"mode": "body", "body": "ok\nYmly\n"},
     "Failed to retrieve a valid BIRD file"),
]


class GetAndUpdateFaults(StoreCase):
    """-G -U with the reference server on loopback: its faults at each request, and the
    store's file system failing while the fetched build is written."""

    def setUp(self):
        super().setUp()
        self.catalogue, self.url = serve_builds(self)

    def get_and_update(self, wrapper=()):
        command = [*wrapper, os.environ["UPDATER_BIN"], "-G", "-U", "-d", DEVICE, "-u", self.url]
        return self.run_fleet(self.device_section(), command)

    def test_fault_matrix(self):
        for step, op, fault, message in SERVER_CASES:
            with self.subTest(step=step, fault=fault["mode"]):
                self.catalogue.clear_faults()
                self.catalogue.set_fault(op, dict(fault))
                self.dump_path.unlink(missing_ok=True)
                run = self.get_and_update()
                self.assert_failed_cleanly(run, message)
                self.assertEqual(run.dump["sessions"], 0)

    def test_disk_full_while_the_build_is_stored(self):
        run = self.get_and_update(file_size_limit(1024, killed=False))
        self.assert_failed_cleanly(run, "Failed to write file with")
        self.assertEqual(run.dump["sessions"], 0)

    def test_killed_while_the_build_is_stored(self):
        run = self.get_and_update(file_size_limit(1024, killed=True))
        self.assertNotEqual(run.code, 0)
        self.assertNotIn(UPDATE_TIME, run.stdout)
        self.assert_store_unchanged()
        self.assertEqual(run.dump["sessions"], 0)

    def test_disk_full_or_killed_while_the_download_is_recorded(self):
        # A history longer than the limit, so that the fetched build is stored whole and the
        # record is what the full disk refuses: the download then fails, the history stays as
        # it was, and the one new file is the complete build.
        history = OLD_SETTINGS + "".join("HISTORY_%03d=%s\n" % (i, "x" * 40) for i in range(80))
        (self.device_dir / ".settings").write_text(history)
        self.before = self.store_files()
        limit = len(self.bird) + 512
        self.assertGreater(len(history), limit)
        for killed in (False, True):
            with self.subTest(killed=killed):
                (self.device_dir / "1001.bird").unlink(missing_ok=True)
                run = self.get_and_update(file_size_limit(limit, killed))
                if killed:
                    self.assertNotEqual(run.code, 0)
                else:
                    self.assertEqual(run.code, 1, run.stdout + run.stderr)
                    self.assertIn("Could not record the download in", run.stderr)
                self.assertNotIn(UPDATE_TIME, run.stdout)
                self.assertEqual(run.dump["sessions"], 0)
                stored = self.store_files()
                self.assertEqual(stored.pop("%s/1001.bird" % DEVICE), self.bird)
                self.assertEqual(stored, self.before)


# Commands for a device the store does not know yet that fail, or list nothing, before they
# have anything to keep: (what, arguments, server fault (operation, fault) or None, exit code,
# message). "{loaders_only}" stands for a BIRD file that holds loader images only.
NOTHING_TO_KEEP_CASES = [
    ("update with nothing stored", ["-U"], None, 1,
     "Could not find valid build for this device."),
    ("update with a build that is not stored", ["-U", "-b", "1001"], None, 1,
     "Failed to load bird file"),
    ("update with a file without firmware", ["-U", "-f", "{loaders_only}"], None, 1,
     "{loaders_only} holds no firmware image to install"),
    ("download of a build the server does not list", ["-G", "-b", "999"], None, 1,
     "No valid build 999"),
    ("download the server cannot send", ["-G"], ("bird", {"mode": "status", "status": "500"}),
     1, "Failed to retrieve a valid BIRD file"),
    ("download that is no BIRD file", ["-G"], ("bird", {"mode": "garbled"}), 1,
     "Failed to retrieve a valid BIRD file"),
    ("download and update without a current build", ["-G", "-U"], ("qu", {"mode": "notok"}), 1,
     "No build information for device"),
    ("server list that fails", ["-B"], ("builds", {"mode": "status", "status": "500"}), 1,
     "Failed to retrieve builds for %s" % DEVICE),
    ("local list", ["-L"], None, 0, "No builds found for device [%s]" % DEVICE),
]


class NothingToKeep(UpdateCase):
    """Each command of NOTHING_TO_KEEP_CASES, inside a fleet with the device: it says why, makes
    no directory for the device, and an update among them never reaches the device."""

    def test_store_stays_without_the_device(self):
        catalogue, url = serve_builds(self)
        loaders_only = self.work / "loaders.bird"
        loaders_only.write_bytes(birdfile.make_bird([
            birdfile.loader(LOADERS[0][0], birdfile.image_pattern(LOADERS[0][1])),
            birdfile.descriptor("Updater build", "1.10.0", SERIAL, "Alder")]))
        for what, arguments, fault, code, message in NOTHING_TO_KEEP_CASES:
            with self.subTest(what):
                shutil.rmtree(self.store_root, ignore_errors=True)
                catalogue.clear_faults()
                if fault is not None:
                    catalogue.set_fault(*fault)
                self.dump_path.unlink(missing_ok=True)
                arguments = [a.format(loaders_only=loaders_only) for a in arguments]
                run = self.run_fleet(self.device_section(),
                                     [os.environ["UPDATER_BIN"], *arguments, "-d", DEVICE,
                                      "-u", url])
                self.assertEqual(run.code, code, run.stdout + run.stderr)
                self.assertIn(message.format(loaders_only=loaders_only), run.stdout + run.stderr)
                self.assertNotIn(UPDATE_TIME, run.stdout)
                self.assertEqual(list(self.store_root.glob("*")), [])
                self.assertEqual(run.dump["connections"], 0)


class StoreFaultsAtTheRecord(StoreCase):
    """-U from the store: the only write is the transfer's record, after the transfer."""

    def limited_update(self, killed):
        command = [*file_size_limit(0, killed), os.environ["UPDATER_BIN"], "-U", "-d", DEVICE,
                   "-b", "1000"]
        stored = "bird = %s" % (self.device_dir / "1000.bird")
        return self.run_fleet(self.device_section(stored), command)

    def test_disk_full_at_the_record(self):
        run = self.limited_update(killed=False)
        self.assert_failed_cleanly(run, "the transfer could not be recorded in")

    def test_killed_at_the_record(self):
        run = self.limited_update(killed=True)
        self.assertNotEqual(run.code, 0)
        self.assertNotIn(UPDATE_TIME, run.stdout)
        self.assert_store_unchanged()
