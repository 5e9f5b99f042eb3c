"""-D: discovery through the real binary against a simulated fleet, over TCP/IP inside a
private network namespace and over the simulated USB bus."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

from updater_cli import BANNER, UpdaterTestCase

PEERS = pathlib.Path(os.environ.get("QM_PEERS_DIR",
                                    pathlib.Path(__file__).resolve().parents[1] / "peers"))
NETNS_RUN = os.environ.get("QM_NETNS_RUN",
                           str(pathlib.Path(__file__).resolve().parents[2] / "scripts/netns-run"))

USB_HEADER = "    Device    Module   Router  Model          Firmware Version (Build)\n"
IP_HEADER = ("    Device    Module   Router  Model          Firmware Version (Build)   "
             "[IP address]\n")
SEARCHING = "Searching for Quillmark devices\n"


def row(serial, module, router, model, version, build, address=None):
    """One table row as the discover command formats it."""
    major, minor, patch = (int(part) for part in version.split("."))
    text = "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)" % (
        serial, module, router, model, major, minor, patch, build)
    return text + (" [%s]" % address if address else "")


def unanswered(serial):
    """The row of a USB device that could not be queried."""
    return "    %08X  [Error (25): Is someone else connected to this device?]" % serial


# Two devices on the network, one of a model the tool does not know, and a router with three
# modules behind it: one that answers, one that acknowledges its bus address but stays silent,
# and one at the router's own address, which the scan must skip.
NETWORK_FLEET = """
[40F5849A]
ip = 10.213.0.2
model = 4
version = 1.2.3
build = 1234
[7000000B]
ip = 10.213.0.4
model = 99
version = 4.0.12
build = 9
address = 12
[11110001]
ip = 10.213.0.3
address = 2
model = 13
version = 2.7.0
build = 501
[22220001]
router = 11110001
address = 0x10
model = 14
version = 2.0.1
build = 77
[22220002]
router = 11110001
address = 0x12
fault = silent
[22220003]
router = 11110001
address = 2
"""

# Two working devices and one another program holds.
USB_FLEET = """
[40F5849A]
transport = usb
model = 4
[51F5849B]
transport = usb
model = 19
version = 3.10.7
build = 4321
address = 8
[62F5849C]
transport = usb
fault = held
"""

# Eight devices on USB, queried alongside each other: the first never answers, so it is the last
# to be done with, and one in the middle is held by another program. The table lists them in the
# order the bus does, each with its own answers.
USB_CROWD = """
[70000001]
transport = usb
fault = silent
[70000002]
transport = usb
model = 4
version = 1.0.2
build = 102
address = 4
[70000003]
transport = usb
model = 19
version = 1.0.3
build = 103
address = 6
[70000004]
transport = usb
model = 13
version = 1.0.4
build = 104
address = 8
[70000005]
transport = usb
fault = held
[70000006]
transport = usb
version = 2.0.6
build = 6
[70000007]
transport = usb
version = 2.0.7
build = 7
[70000008]
transport = usb
version = 2.0.8
build = 8
"""

# A router on USB with one module behind it.
USB_ROUTER_FLEET = """
[11110001]
transport = usb
address = 2
model = 13
[22220001]
router = 11110001
address = 0x14
model = 15
version = 1.0.9
build = 12
"""

# A router on USB with two modules behind it; the first answers its build query late, after the
# tool has stopped waiting and moved on.
LATE_MODULE_FLEET = """
[11110001]
transport = usb
address = 2
model = 13
[22220001]
router = 11110001
address = 0x10
model = 14
build = 55
fault = late
[22220002]
router = 11110001
address = 0x12
model = 15
version = 1.0.9
build = 77
"""


class DiscoverTest(UpdaterTestCase):
    def run_with_fleet(self, fleet, *args, usb_socket=False):
        """Runs Updater with args while the fleet described by `fleet` is up, inside a private
        network namespace: a search that reaches the network stays there."""
        directory = tempfile.TemporaryDirectory(prefix="qm-fleet-test-")
        self.addCleanup(directory.cleanup)
        fleet_file = pathlib.Path(directory.name) / "fleet.ini"
        fleet_file.write_text(fleet)
        command = [sys.executable, str(PEERS / "fleet.py"), str(fleet_file)]
        if usb_socket:
            command += ["--usb-socket", str(pathlib.Path(directory.name) / "usb.sock")]
        command = [NETNS_RUN] + command + ["--", os.environ["UPDATER_BIN"], *args]
        environment = dict(os.environ, HOME=str(self.home))
        completed = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
        return completed.returncode, completed.stdout.decode(), completed.stderr.decode()

    def test_network_devices_each_have_a_row_with_their_address(self):
        code, out, _ = self.run_with_fleet(NETWORK_FLEET, "-D", "-t", "TCPIP")
        self.assertEqual(code, 0)
        head = BANNER + SEARCHING + "Discovered Devices: (TCPIP)\n" + IP_HEADER
        self.assertTrue(out.startswith(head), out)
        # Replies come in the order the network delivers them.
        self.assertEqual(sorted(out[len(head):].splitlines()), [
            row(0x11110001, 0x02, 0x00, "Cedar", "2.7.0", 501, "10.213.0.3"),
            row(0x40F5849A, 0x06, 0x00, "Alder", "1.2.3", 1234, "10.213.0.2"),
            row(0x7000000B, 0x0C, 0x00, "Unknown", "4.0.12", 9, "10.213.0.4"),
        ])

    def test_no_network_device(self):
        code, out, _ = self.run_with_fleet("", "-D", "-t", "TCP")
        self.assertEqual(code, 0)
        self.assertEqual(out, BANNER + SEARCHING + "Discovered Devices: (TCPIP)\n"
                         "    No devices found.\n")

    def test_usb_devices_and_one_held_by_another_program(self):
        for args in (["-D"], ["-D", "-t", "USB"], ["-D", "-d", "51F5849B"]):
            with self.subTest(args=args):
                code, out, _ = self.run_with_fleet(USB_FLEET, *args)
                self.assertEqual(code, 0)
                self.assertEqual(out, BANNER + SEARCHING + "Discovered Devices: (USB)\n"
                                 + USB_HEADER +
                                 row(0x40F5849A, 0x06, 0x00, "Alder", "1.2.3", 1234) + "\n" +
                                 row(0x51F5849B, 0x08, 0x00, "Ironwood", "3.10.7", 4321) + "\n" +
                                 "    62F5849C  [Error (25): Is someone else connected to this"
                                 " device?]\n")

    def test_usb_devices_queried_together_keep_the_bus_order_and_their_own_answers(self):
        for args in (["-D"], ["-D", "-t", "USB"]):
            with self.subTest(args=args):
                code, out, _ = self.run_with_fleet(USB_CROWD, *args)
                self.assertEqual(code, 0)
                self.assertEqual(out, BANNER + SEARCHING + "Discovered Devices: (USB)\n" +
                                 USB_HEADER + "".join(line + "\n" for line in [
                                     unanswered(0x70000001),
                                     row(0x70000002, 0x04, 0x00, "Alder", "1.0.2", 102),
                                     row(0x70000003, 0x06, 0x00, "Ironwood", "1.0.3", 103),
                                     row(0x70000004, 0x08, 0x00, "Cedar", "1.0.4", 104),
                                     unanswered(0x70000005),
                                     row(0x70000006, 0x06, 0x00, "Alder", "2.0.6", 6),
                                     row(0x70000007, 0x06, 0x00, "Alder", "2.0.7", 7),
                                     row(0x70000008, 0x06, 0x00, "Alder", "2.0.8", 8),
                                 ]))

    def test_no_usb_device(self):
        # -D goes before -U, and ends with 0 even after a failed -G.
        for args in (["-D"], ["-D", "-U", "-d", "1"]):
            with self.subTest(args=args):
                code, out, _ = self.run_with_fleet("", *args, usb_socket=True)
                self.assertEqual(code, 0)
                self.assertEqual(out, BANNER + SEARCHING + "Discovered Devices: (USB)\n"
                                 "    No devices found.\n")
        code, out, _ = self.run_with_fleet("", "-G", "-d", "1", "-u", "http://127.0.0.1:9/cgi/u",
                                           "-D", usb_socket=True)
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith(SEARCHING + "Discovered Devices: (USB)\n"
                                     "    No devices found.\n"), out)

    def test_modules_behind_a_network_router(self):
        code, out, err = self.run_with_fleet(NETWORK_FLEET, "-D", "-r", "11110001", "-X", "1")
        self.assertEqual(code, 0)
        self.assertEqual(out, BANNER +
                         "Searching for Quillmark Network devices connected to 11110001\n"
                         "Discovered Devices: (Unknown)\n" + IP_HEADER +
                         row(0x22220001, 0x10, 0x02, "Dogwood", "2.0.1", 77, "10.213.0.3") + "\n")
        # The silent module was tried; the router's own address never was.
        self.assertIn("Attempt Connect on address: 0x12\n", err)
        self.assertIn("Searching Address 0x04\n", err)
        self.assertNotIn("Searching Address 0x02\n", err)

    def test_modules_behind_a_usb_router_have_no_address(self):
        code, out, _ = self.run_with_fleet(USB_ROUTER_FLEET, "-D", "-r", "11110001")
        self.assertEqual(code, 0)
        self.assertEqual(out, BANNER +
                         "Searching for Quillmark Network devices connected to 11110001\n"
                         "Discovered Devices: (Unknown)\n" + IP_HEADER +
                         row(0x22220001, 0x14, 0x02, "Elm", "1.0.9", 12) + "\n")

    def test_a_late_answer_is_not_taken_for_the_next_modules_build(self):
        code, out, _ = self.run_with_fleet(LATE_MODULE_FLEET, "-D", "-r", "11110001")
        self.assertEqual(code, 0)
        self.assertEqual(out, BANNER +
                         "Searching for Quillmark Network devices connected to 11110001\n"
                         "Discovered Devices: (Unknown)\n" + IP_HEADER +
                         row(0x22220001, 0x10, 0x02, "Dogwood", "1.2.3", 0) + "\n" +
                         row(0x22220002, 0x12, 0x02, "Elm", "1.0.9", 77) + "\n")

    def test_an_unknown_router_finds_nothing(self):
        code, out, _ = self.run_with_fleet(USB_ROUTER_FLEET, "-D", "-r", "0BADBEEF", "-t", "USB")
        self.assertEqual(code, 0)
        self.assertEqual(out, BANNER +
                         "Searching for Quillmark Network devices connected to 0BADBEEF\n"
                         "Discovered Devices: (USB)\n    No devices found.\n")


if __name__ == "__main__":
    unittest.main()
