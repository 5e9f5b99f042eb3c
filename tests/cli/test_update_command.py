"""-U, -G -U and -U -r through the real binary against the simulated fleet: what the device
received, what the user saw, and what the store recorded."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

from updater_cli import UNDER_WINE, Run, UpdaterTestCase, as_on_linux, held_by_another

PEERS_DIR = pathlib.Path(os.environ.get("QM_PEERS_DIR", pathlib.Path(__file__).resolve().parent
                                        / ".." / "peers")).resolve()
sys.path.insert(0, str(PEERS_DIR))
import birdfile  # noqa: E402
import update_server  # noqa: E402

SERIAL = 0x40F5849A
ROUTER = 0x11110001
MODEL_ALDER = 4  # the fleet's default model
UPDATE_TIME = "Update time: "
IN_USE = "Device 40F5849A is in use by another Updater; try again when it has finished"


def make_build(path, version="1.10.0", model="Alder", serial=SERIAL, image_size=3000,
               loader_size=100, offsets=True):
    data = birdfile.make_bird(version=version, model=model, serial=serial, image_size=image_size,
                              loader_size=loader_size,
                              serial_offset=64 if offsets else None,
                              descriptor_offset=256 if offsets else None)
    pathlib.Path(path).write_bytes(data)
    return data


def started(argv, case, **kwargs):
    """A process running argv, stopped at the end of the test case if it still runs."""
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, **kwargs)
    case.addCleanup(process.communicate)
    case.addCleanup(process.kill)
    return process


class FleetRun:
    """One fleet (fleet.py) running a command; the device's dump is read after it stopped."""

    def __init__(self, code, stdout, stderr, dump_path):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self._dump_path = dump_path

    @property
    def dump(self):
        return json.loads(pathlib.Path(self._dump_path).read_text())

    def images(self, kind):
        return [(i["type"], i["address"], bytes.fromhex(i["hex"]))
                for i in self.dump["images"] if i["kind"] == kind]


class UpdateCase(UpdaterTestCase):
    """Runs Updater inside a fleet described by a section template."""

    transport = "usb"

    def setUp(self):
        super().setUp()
        self.work = self.home / "work"
        self.work.mkdir()
        self.dump_path = self.work / "dump.json"
        self.bird_path = self.work / "1001.bird"
        self.bird = make_build(self.bird_path)

    def device_section(self, extra=""):
        """The device's fleet section; lines of extra replace the keys they name."""
        keys = {"bird": str(self.bird_path), "dump": str(self.dump_path), "block_size": "512",
                "restart_ms": "200", "reboot_ms": "400"}
        if self.transport == "usb":
            keys["transport"] = "usb"
        else:
            keys["ip"] = "10.213.0.2"
        for line in extra.splitlines():
            key, value = (part.strip() for part in line.split("=", 1))
            keys[key] = value
        return "[%08X]\n" % SERIAL + "".join("%s = %s\n" % item for item in keys.items())

    def run_fleet(self, fleet_text, command, netns=None):
        return self.finish_fleet(self.start_fleet(fleet_text, command, netns))

    def start_fleet(self, fleet_text, command, netns=None):
        """The fleet running command, left to run; finish_fleet waits for it."""
        fleet = self.work / "fleet.ini"
        fleet.write_text(fleet_text)
        argv = [sys.executable, str(PEERS_DIR / "fleet.py"), str(fleet), "--", *command]
        if netns if netns is not None else self.transport != "usb":
            argv = [os.environ["QM_NETNS_RUN"], *argv]
        environment = dict(os.environ, HOME=str(self.home))
        return started(argv, self, env=environment, cwd=self.work)

    def finish_fleet(self, process):
        stdout, stderr = process.communicate(timeout=240)
        return FleetRun(process.returncode, stdout.decode(), stderr.decode(), self.dump_path)

    def update(self, *args, extra="", fleet_extra=""):
        command = [os.environ["UPDATER_BIN"], "-U", "-d", "%08X" % SERIAL, *args]
        return self.run_fleet(self.device_section(extra) + fleet_extra, command)

    def device_settings(self):
        path = self.store_root / ("%08X" % SERIAL) / ".settings"
        return as_on_linux(path.read_text()) if path.exists() else ""

    def assert_installed(self, run, bird=None):
        bird = self.bird if bird is None else bird
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        self.assertIn(UPDATE_TIME, run.stdout)
        self.assertEqual(run.images("loader"), birdfile.images_of(bird, birdfile.LOADER))
        self.assertEqual(run.images("firmware"),
                         birdfile.images_of(bird, birdfile.FIRMWARE, SERIAL))
        self.assertEqual(run.dump["reboots"], 1)

    def assert_failed(self, run):
        self.assertEqual(run.code, 1, run.stdout + run.stderr)
        self.assertNotIn(UPDATE_TIME, run.stdout)
        self.assertNotIn("LATEST_TRANSFER", self.device_settings())


class DirectUsbUpdate(UpdateCase):

    def test_file_goes_in_with_the_serial_number_and_is_recorded_in_the_device_directory(self):
        run = self.update("-f", str(self.bird_path))
        self.assert_installed(run)
        self.assertIn("Updating from Birdfile: %s" % self.bird_path, run.stdout)
        self.assertIn("LATEST_TRANSFER=%s\n" % self.bird_path, self.device_settings())
        self.assertIn("LAST_TRANSFER_DATE=", self.device_settings())
        self.assertFalse((self.work / ".settings").exists())

    def test_stored_build_by_number(self):
        directory = self.store_root / ("%08X" % SERIAL)
        directory.mkdir(parents=True)
        (directory / "1001.bird").write_bytes(self.bird)
        run = self.update("-b", "1001")
        self.assert_installed(run)
        self.assertIn("Updating firmware with build: 1001", run.stdout)
        self.assertIn("LATEST_TRANSFER=1001.bird\n", self.device_settings())

    def test_missing_stored_build(self):
        run = self.update("-b", "1234")
        self.assert_failed(run)
        self.assertIn("Failed to load bird file", run.stderr)
        self.assertEqual(run.dump["sessions"], 0)

    def test_model_mismatch_refused_unless_overridden(self):
        other = self.work / "other.bird"
        data = make_build(other, model="Poplar")
        run = self.update("-f", str(other))
        self.assert_failed(run)
        self.assertIn("Connected device model and Bird file model do not match [Alder]",
                      run.stderr)
        self.assertIn("Birdfile failed validation", run.stderr)
        self.assertEqual(run.dump["sessions"], 0)
        run = self.update("-f", str(other), "-OVERRIDE", extra="bird = %s" % other)
        self.assert_installed(run, data)

    def test_file_for_another_device_refused(self):
        other = self.work / "other.bird"
        make_build(other, serial=0x12345678, offsets=False)
        run = self.update("-f", str(other))
        self.assert_failed(run)
        self.assertIn("Birdfile failed validation", run.stderr)
        self.assertEqual(run.dump["sessions"], 0)

    def test_device_not_present(self):
        fleet = "[22220001]\ntransport = usb\n"
        run = self.run_fleet(fleet, [os.environ["UPDATER_BIN"], "-U", "-d", "%08X" % SERIAL,
                                     "-f", str(self.bird_path)], netns=True)
        self.assertEqual(run.code, 1)
        self.assertIn("Failed to connect to module [40F5849A]", run.stderr)
        self.assertNotIn(UPDATE_TIME, run.stdout)


class BuildChoice(UpdateCase):
    """Which build -U installs when none is named, with the reference server on loopback."""

    def setUp(self):
        super().setUp()
        catalogue = update_server.Catalogue({"devices": {"%08X" % SERIAL: {
            "current": "1001", "fw": "FW-1", "builds": {"1000": "1.2.3", "1001": "1.10.0"},
            "birds": {"1001": {"path": str(self.bird_path)}}}}}, str(self.work))
        server = update_server.UpdateServer(0, catalogue, str(self.work / "requests.log"))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.url = "http://127.0.0.1:%d/cgi/u" % server.server_address[1]
        self.device_dir = self.store_root / ("%08X" % SERIAL)

    def store(self, name, data, settings):
        self.device_dir.mkdir(parents=True, exist_ok=True)
        (self.device_dir / name).write_bytes(data)
        (self.device_dir / ".settings").write_text(settings)

    def test_get_and_update_installs_the_build_just_fetched(self):
        command = [os.environ["UPDATER_BIN"], "-G", "-U", "-d", "%08X" % SERIAL, "-u", self.url]
        run = self.run_fleet(self.device_section(), command)
        self.assert_installed(run)
        settings = self.device_settings()
        self.assertIn("LATEST_DOWNLOAD=1001.bird\n", settings)
        self.assertIn("LATEST_TRANSFER=1001.bird\n", settings)

    def test_current_build_not_stored_falls_back_to_the_latest_download(self):
        older = make_build(self.work / "older.bird", version="1.2.3", image_size=1000)
        self.store("1000.bird", older, "LATEST_DOWNLOAD=1000.bird\n")
        run = self.update("-u", self.url, extra="bird = %s" % (self.device_dir / "1000.bird"))
        self.assertIn("New firmware is available.  Updater will proceed if valid firmware is "
                      "found locally.\nUpdating with the Latest Download\n", run.stdout)
        self.assert_installed(run, older)
        self.assertIn("LATEST_TRANSFER=1000.bird\n", self.device_settings())

    def test_current_build_stored_is_taken(self):
        self.store("1001.bird", self.bird, "LATEST_DOWNLOAD=1000.bird\n")
        run = self.update("-u", self.url)
        self.assert_installed(run)
        self.assertIn("Updating firmware with build: 1001", run.stdout)

    def test_nothing_to_install(self):
        for settings in ("", "LATEST_TRANSFER=/fw.bird\n"):
            with self.subTest(settings=settings):
                self.store("notes.txt", b"", settings)
                run = self.update("-u", self.url)
                self.assertEqual(run.code, 1)
                self.assertIn("Could not find valid build for this device.", run.stderr)
                self.assertEqual(run.dump["sessions"], 0)


# Each fault of the device, the outcome the user must see, and whether the device ends with the
# new firmware. A retried image shows "  Retry N"; a failure never shows the update time.
FAULT_CASES = [
    ("short-count", 0, "", True),
    ("short-count:always", 1, "", False),
    ("bad-sum", 1, "", False),  # the loader image's check: the loader is never started
    ("bad-sum@1", 0, "  Retry 1", True),
    ("bad-sum:always", 1, "", False),
    ("prepare-zero@1", 0, "  Retry 1", True),
    ("prepare-zero:always", 1, "  Retry 4", False),
    ("write-error@2", 0, "  Retry 1", True),
    ("write-error:always", 1, "  Retry 4", False),
    ("mute-sum@1", 0, "  Retry 1", True),
    ("prepare-error@1", 1, "", False),
    ("load-restart", 0, "", True),
    ("load-drop", 0, "", True),
    ("mute-load", 1, "", False),  # the loader never started: its images go nowhere
    # The link drops in each phase, and the device stays away longer than the retries wait.
    ("drop-init", 1, "", False),
    ("drop-prepare@1", 1, "", False),
    ("drop-data@40", 1, "  Retry 1", False),
    ("drop-sum@1", 1, "  Retry 1", False),
    ("drop-write", 1, "  Retry 1", False),
]


class DeviceFaults(UpdateCase):

    def test_each_fault_has_its_outcome(self):
        for fault, code, shown, installed in FAULT_CASES:
            with self.subTest(fault=fault):
                self.dump_path.unlink(missing_ok=True)
                shutil.rmtree(self.store_root, ignore_errors=True)
                away = "restart_ms = 8000\n" if fault.startswith("drop-") else ""
                run = self.update("-f", str(self.bird_path),
                                  extra="upgrade_fault = %s\n%s" % (fault, away))
                if installed:
                    self.assert_installed(run)
                else:
                    self.assert_failed(run)
                    self.assertEqual(run.dump["reboots"], 0)
                    self.assertIn("Firmware transfer to device 40F5849A failed [", run.stderr)
                if shown:
                    self.assertIn(shown, run.stdout)
                if fault.startswith("prepare-error"):
                    self.assertNotIn("Retry", run.stdout)

    def test_device_that_keeps_its_link_after_the_reboot_fails_the_update(self):
        run = self.update("-f", str(self.bird_path), extra="upgrade_fault = reboot-ignore\n")
        self.assert_failed(run)


class RunsAtOnce(UpdateCase):
    """The first run holds the device for seconds (its device answers each data packet late);
    the second starts once the first holds the device's lock. Over TCP/IP, where a killed run's
    connection ends at once (the simulated USB bus takes a moment to notice a vanished client)."""

    transport = "tcp"
    slow = "data_delay_ms = 5\n"
    # $0: Updater, $1: the BIRD file, $2: the device's lock file, $3: this folder.
    locked = ('! flock -n "$2" true' if not UNDER_WINE else
              '"%s" -c "import sys; sys.path.insert(0, sys.argv[2]); import updater_cli; '
              'sys.exit(not updater_cli.held_by_another(sys.argv[1]))" "$2" "$3"' % sys.executable)
    start_first = ('"$0" -U -d 40F5849A -f "$1" > first.out 2>&1 & first=$!; '
                   'until ! kill -0 $first 2>/dev/null || { [ -e "$2" ] && %s; }; '
                   'do sleep 0.05; done; ' % locked)

    def setUp(self):
        super().setUp()
        self.bird = make_build(self.bird_path, image_size=20000, loader_size=0)

    def run_script(self, script):
        lock = self.store_root / ("%08X" % SERIAL) / ".lock"
        return self.run_fleet(self.device_section(self.slow),
                              ["sh", "-c", self.start_first + script, os.environ["UPDATER_BIN"],
                               str(self.bird_path), str(lock),
                               str(pathlib.Path(__file__).resolve().parent)])

    def test_second_run_on_the_same_device_is_refused(self):
        run = self.run_script('"$0" -U -d 40F5849A -f "$1" > second.out 2>&1; '
                              'echo $? > second.code; wait $first')
        self.assertEqual(run.code, 0, run.stderr)
        self.assertIn(IN_USE, (self.work / "second.out").read_text())
        self.assertEqual((self.work / "second.code").read_text().strip(), "1")
        self.assertIn(UPDATE_TIME, (self.work / "first.out").read_text())
        self.assertEqual(run.dump["sessions"], 1)
        self.assertEqual(self.device_settings().count("LATEST_TRANSFER="), 1)

    def test_lock_of_a_killed_run_is_released(self):
        run = self.run_script('kill -9 $first; wait $first; "$0" -U -d 40F5849A -f "$1"')
        self.assertEqual(run.code, 0, run.stdout + run.stderr)
        self.assertNotIn(IN_USE, run.stderr)
        self.assertIn(UPDATE_TIME, run.stdout)
        self.assert_installed(run)


def wait_until_locked(path, process, bound_s=60):
    """True once another process holds the lock file at path, false when process ends first."""
    deadline = time.monotonic() + bound_s
    while process.poll() is None and time.monotonic() < deadline:
        if path.exists() and held_by_another(path):
            return True
        time.sleep(0.05)
    return False


class DownloadAndUpdateAtOnce(UpdateCase):
    """A download and an update of the same device at once, one held at a known point while the
    other runs whole: the server holds the download's BIRD file until released, and the device
    answers the update's data slowly until released. Either way the history keeps both
    records and what it held before."""

    def setUp(self):
        super().setUp()
        self.device_dir = self.store_root / ("%08X" % SERIAL)
        self.device_dir.mkdir(parents=True)
        self.stored = self.device_dir / "1000.bird"
        self.older = make_build(self.stored, version="1.2.3", image_size=40000)
        self.catalogue = update_server.Catalogue({"devices": {"%08X" % SERIAL: {
            "current": "1001", "fw": "FW-1", "builds": {"1000": "1.2.3", "1001": "1.10.0"},
            "birds": {"1001": {"path": str(self.bird_path)}}}}}, str(self.work))
        server = update_server.UpdateServer(0, self.catalogue, str(self.work / "requests.log"))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.url = "http://127.0.0.1:%d/cgi/u" % server.server_address[1]
        self.addCleanup(self.catalogue.release)
        self.slow = self.work / "slow"

    def run_download(self):
        return self.run_updater("-G", "-d", "%08X" % SERIAL, "-u", self.url)

    def update_section(self):
        return self.device_section("bird = %s\ndata_delay_ms = 100\nslow_while = %s"
                                   % (self.stored, self.slow))

    def run_update(self):
        return self.run_fleet(self.update_section(),
                              [os.environ["UPDATER_BIN"], "-U", "-d", "%08X" % SERIAL,
                               "-b", "1000"])

    def hold_download(self):
        """Starts a download that waits for its BIRD file; gives what lets it finish."""
        self.catalogue.held.clear()
        self.catalogue.released.clear()
        self.catalogue.set_fault("bird", {"mode": "hold"})
        process = started([os.environ["UPDATER_BIN"], "-G", "-d", "%08X" % SERIAL, "-u",
                           self.url], self,
                          env=dict(os.environ, HOME=str(self.home), UPDATER_STALL_SECONDS="600"))
        self.assertTrue(self.catalogue.held.wait(60), "the download never asked for its file")

        def finish():
            self.catalogue.release()
            stdout, stderr = process.communicate(timeout=120)
            return Run(process.returncode, stdout.decode(), stderr.decode())
        return finish

    def hold_update(self):
        """Starts an update whose device is slow until released; gives what releases it."""
        self.slow.touch()
        process = self.start_fleet(self.update_section(),
                                   [os.environ["UPDATER_BIN"], "-U", "-d", "%08X" % SERIAL,
                                    "-b", "1000"])
        self.assertTrue(wait_until_locked(self.device_dir / ".lock", process),
                        "the update never took the device")

        def finish():
            self.slow.unlink()
            return self.finish_fleet(process)
        return finish

    def test_either_held_while_the_other_runs_keeps_both_records(self):
        for held, other in (("update", "download"), ("download", "update")):
            with self.subTest(held=held):
                self.catalogue.clear_faults()
                (self.device_dir / "1001.bird").unlink(missing_ok=True)
                (self.device_dir / ".settings").write_text(
                    "CREATED_TIME=Wed Jan 02 02:03:55 1980\nLATEST_DOWNLOAD=1000.bird\n")
                finish = getattr(self, "hold_" + held)()
                runs = {other: getattr(self, "run_" + other)()}
                runs[held] = finish()
                self.assertEqual(runs["download"].code, 0,
                                 runs["download"].stdout + runs["download"].stderr)
                self.assert_installed(runs["update"], self.older)
                self.assertEqual((self.device_dir / "1001.bird").read_bytes(), self.bird)
                settings = self.device_settings()
                for line in ("CREATED_TIME=Wed Jan 02 02:03:55 1980\n",
                             "LATEST_DOWNLOAD=1001.bird\n", "LAST_DOWNLOAD_DATE=",
                             "LATEST_TRANSFER=1000.bird\n", "LAST_TRANSFER_DATE="):
                    self.assertIn(line, settings)


class NetworkUpdate(UpdateCase):
    """Over TCP/IP, found by the discovery probe inside a private network namespace."""

    transport = "tcp"

    def test_direct_over_tcp(self):
        run = self.update("-f", str(self.bird_path))
        self.assert_installed(run)

    def test_loader_that_restarts_the_link(self):
        for fault in ("load-restart", "load-drop"):
            with self.subTest(fault=fault):
                run = self.update("-f", str(self.bird_path), extra="upgrade_fault = %s" % fault)
                self.assert_installed(run)

    def test_routed_through_a_router(self):
        router = "[%08X]\nip = 10.213.0.3\naddress = 2\n" % ROUTER
        module = self.device_section().replace("ip = 10.213.0.2\n", "") + \
            "router = %08X\naddress = 16\n" % ROUTER
        command = [os.environ["UPDATER_BIN"], "-U", "-d", "%08X" % SERIAL, "-r", "%08X" % ROUTER,
                   "-f", str(self.bird_path)]
        run = self.run_fleet(router + module, command)
        self.assert_installed(run)

    def test_router_without_the_device(self):
        router = "[%08X]\nip = 10.213.0.3\naddress = 2\n" % ROUTER
        other = "[22220001]\nrouter = %08X\naddress = 16\n" % ROUTER
        command = [os.environ["UPDATER_BIN"], "-U", "-d", "%08X" % SERIAL, "-r", "%08X" % ROUTER,
                   "-f", str(self.bird_path)]
        run = self.run_fleet(router + other, command)
        self.assertEqual(run.code, 1)
        self.assertIn("Module address required for indirect firmware update, could not find "
                      "serial number [0x40F5849A] on network", run.stderr)
