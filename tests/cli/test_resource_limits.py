"""Peers that send without end: an update server whose reply never ends, a BIRD file far larger
than any firmware, and one whose stream inflates to gigabytes. Each is cut off at its bound with a
clear error, and the process's memory stays within an address-space limit far below what the
input asks for (checked on builds without a sanitizer, whose shadow memory needs more)."""

import os
import pathlib
import resource
import subprocess
import sys
import threading
import zlib

from updater_cli import UNDER_WINE, UpdaterTestCase

PEERS_DIR = pathlib.Path(os.environ.get("QM_PEERS_DIR", pathlib.Path(__file__).resolve().parent
                                        / ".." / "peers")).resolve()
sys.path.insert(0, str(PEERS_DIR))
import update_server  # noqa: E402

SERIAL = "40F5849A"
MIB = 1 << 20
# ServerCommClass::kMaxReplyBytes, and what the kernel's socket buffers may hold beyond it.
MAX_REPLY = 32 * MIB
SOCKET_SLACK = 16 * MIB
# BirdFile's kMaxBirdFileBytes.
MAX_BIRD_FILE = 16 * MIB
ADDRESS_SPACE_LIMIT = 1024 * MIB


def sanitized():
    linked = subprocess.run(["ldd", os.environ["UPDATER_BIN"]], capture_output=True, text=True)
    return any(name in linked.stdout for name in ("libasan", "libtsan", "libubsan"))


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


class Bounds(UpdaterTestCase):

    def run_bounded(self, *args):
        """Updater with args, its address space limited unless a sanitizer needs more, or Wine,
        which reserves the whole Windows address space before the program starts."""
        command = [os.environ["UPDATER_BIN"], *args]
        environment = dict(os.environ, HOME=str(self.home))
        done = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120,
                              preexec_fn=None if UNDER_WINE or sanitized() else limit_address_space)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_endless_server_reply_is_cut_off(self):
        fault = {"mode": "endless"}
        catalogue = update_server.Catalogue({"devices": {SERIAL: {
            "current": "1001", "fw": "FW-1", "builds": {"1001": "1.10.0"}}},
            "faults": {"bird": fault}}, str(self.home))
        server = update_server.UpdateServer(0, catalogue)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d/cgi/u" % server.server_address[1]
        code, stdout, stderr = self.run_bounded("-G", "-d", SERIAL, "-u", url)
        self.assertEqual(code, 1, stdout + stderr)
        self.assertIn("Failed to retrieve a valid BIRD file", stderr)
        self.assertLess(fault.get("sent", 0), MAX_REPLY + SOCKET_SLACK)
        self.assertEqual(list((self.store_root / SERIAL).glob("*.bird")), [])

    def test_bird_files_beyond_the_bounds_are_refused(self):
        oversized = self.home / "oversized.bird"
        with open(oversized, "wb") as out:
            out.write(b"bird\x01\x01")
            out.truncate(MAX_BIRD_FILE + 1)
        # A gigabyte of zeros squeezes into about a megabyte of zlib stream.
        bomb = self.home / "bomb.bird"
        compressor = zlib.compressobj()
        with open(bomb, "wb") as out:
            out.write(b"bird\x01\x01")
            zeros = bytes(64 * MIB)
            for _ in range(16):
                out.write(compressor.compress(zeros))
            out.write(compressor.flush())
        for path in (oversized, bomb):
            with self.subTest(file=path.name):
                code, stdout, stderr = self.run_bounded("-C", "-f", str(path))
                self.assertEqual(code, 1, stdout + stderr)
                self.assertIn("Failed to load bird file %s" % path, stderr)
