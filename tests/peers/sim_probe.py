"""The simulated device's answer to the network discovery probe.

The host sends a 16-byte probe (byte 0 is 1) to the multicast group 232.2.2.2, UDP port 9888,
from each of its addresses. A device answers every probe it hears with one 16-byte datagram to
UDP port 9889 of the probe's sender, from the device's own address:
    byte 0       not used
    byte 1       module address
    bytes 2..3   TCP port of the device, least significant byte first
    bytes 4..7   serial number, least significant byte first
    bytes 8..11  not used
    byte 12      model code
    bytes 13..15 not used

Multicast leaves the machine unless confined, so the responder only takes the addresses that
scripts/netns-run gives simulated devices inside its private namespace (10.213.0.2 to 10.213.0.9).

    responder = ProbeResponder(device, "10.213.0.2", tcp_port=4000)
    responder.start()
    ...
    responder.stop()
"""

import ipaddress
import socket
import struct
import threading

PROBE_GROUP = "232.2.2.2"
PROBE_PORT = 9888
REPLY_PORT = 9889
PROBE_SIZE = 16
PROBE_MARK = 1
DEVICE_ADDRESSES = ipaddress.ip_network("10.213.0.0/28")
FIRST_DEVICE_HOST = 2
LAST_DEVICE_HOST = 9


def reply_bytes(module, tcp_port, serial, model):
    """The 16-byte answer to one probe."""
    return struct.pack("<BBHI4xB3x", 0, module, tcp_port, serial, model)


def check_device_address(text):
    """The address as given, when it is one of netns-run's addresses for simulated devices."""
    address = ipaddress.ip_address(text)
    host = int(address) - int(DEVICE_ADDRESSES.network_address)
    if address not in DEVICE_ADDRESSES or not FIRST_DEVICE_HOST <= host <= LAST_DEVICE_HOST:
        raise ValueError("probe answers only from 10.213.0.2 to 10.213.0.9 (inside netns-run)")
    return text


class ProbeResponder:
    """Answers every probe heard on the device's address until stopped."""

    def __init__(self, device, address, tcp_port=0):
        self.device = device
        self.address = check_device_address(address)
        self.tcp_port = tcp_port
        self.probes = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Every simulated device in the namespace hears the same group on the same port.
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("", PROBE_PORT))
        membership = socket.inet_aton(PROBE_GROUP) + socket.inet_aton(address)
        self._listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self._replier = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._replier.bind((address, 0))
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(2.0)
        self._listener.close()
        self._replier.close()

    def _serve(self):
        self._listener.settimeout(0.1)
        while not self._stop.is_set():
            try:
                probe, (sender, _) = self._listener.recvfrom(64)
            except socket.timeout:
                continue
            except OSError:
                return
            if not probe or probe[0] != PROBE_MARK:
                continue
            self.probes += 1
            answer = reply_bytes(self.device.address, self.tcp_port, self.device.serial,
                                 self.device.model)
            try:
                self._replier.sendto(answer, (sender, REPLY_PORT))
            except OSError:
                pass
