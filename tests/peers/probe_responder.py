"""The devices' answer to the network discovery probe.

A host looking for devices sends a 16-byte datagram (byte 0 is 1) to the multicast group
232.2.2.2, UDP port 9888, once through each of its interface addresses. Every device answers,
from its own address to UDP port 9889 of the probe's sender, with 16 bytes:
  1      module address
  2..3   TCP port, least significant byte first
  4..7   serial number, least significant byte first
  12     model code
the other bytes 0. A host with several addresses on one network sends several probes at once; a
device answers one probe per round (probes within ROUND_S of an answered one are ignored).

Only run this inside a private network namespace (scripts/netns-run): it joins a multicast group.
"""

import socket
import struct
import threading
import time

PROBE_GROUP = "232.2.2.2"
PROBE_PORT = 9888
REPLY_PORT = 9889
PROBE_SIZE = 16
ROUND_S = 0.25


def probe_reply(address, port, serial, model):
    reply = bytearray(PROBE_SIZE)
    reply[1] = address
    reply[2:4] = struct.pack("<H", port)
    reply[4:8] = struct.pack("<I", serial)
    reply[12] = model
    return bytes(reply)


class ProbeResponder:
    """Answers probes for a set of devices, each (host address, module address, TCP port,
    serial number, model), from one listening socket on the interface `interface`."""

    def __init__(self, devices, interface):
        self.devices = list(devices)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("", PROBE_PORT))
        membership = socket.inet_aton(PROBE_GROUP) + socket.inet_aton(interface)
        self._listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self._listener.settimeout(0.1)
        self._stop = threading.Event()
        self._last_round = {}
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(2.0)
        self._listener.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, sender = self._listener.recvfrom(64)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) >= 1 and data[0] == 1:
                for device in self.devices:
                    self._answer(device, sender[0])

    def _answer(self, device, prober):
        host, address, port, serial, model = device
        now = time.monotonic()
        if now - self._last_round.get(serial, -ROUND_S) < ROUND_S:
            return
        self._last_round[serial] = now
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            out.bind((host, 0))
            out.sendto(probe_reply(address, port, serial, model), (prober, REPLY_PORT))
