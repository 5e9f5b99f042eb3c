"""The device's side of the firmware upgrade sequence (command 95), for the simulated device.

Host requests and device replies (data bytes; numbers big-endian):
    00 INIT               -> 5F 00, 32-bit load base          the loader protocol starts
    01 DATA b1..bn        -> 5F 01, count of bytes accepted   n is 1 to 26
    02 LOAD               -> 5F 02                            loader images done, loader runs
    03 PREPARE t, addr    -> 5F 07, status, 16-bit block size an image starts at addr
    04 SUM                -> 5F 07, status, 32-bit byte sum   of the bytes since the last check
    05 WRITE n            -> 5F 07, status                    the last n checked bytes are kept
    06 REBOOT             -> (none)                           the link drops, the device restarts
Before LOAD every prepared image is a loader image, after it a firmware image. A loader image
keeps its bytes at each sum check; a firmware image at each write. Preparing an image at an
address already received starts that image again (the host's retry).

After a reboot the device comes back, a moment later, as the firmware it received: when its
firmware images equal those of a BIRD file it knows (with its own serial number written in), it
takes that file's descriptor version and the build number of the file's name (NNNN.bird).

Faults, each armed for a number of occurrences (default 1; "always" for every one) after
skipping some ("NAME[:COUNT][@SKIP]"):
    drop-init drop-data drop-load drop-prepare drop-sum drop-write
                     the link drops instead of the reply (TCP: the connection closes; USB: the
                     device is unplugged); the device comes back after the restart delay
    mute-init mute-data mute-load mute-prepare mute-sum mute-write
                     no reply at all
    late-init late-data late-load late-prepare late-sum late-write
                     the reply comes late, past the host's wait of 1000 ms (a device busy
                     writing its flash): the requests that arrive meanwhile wait their turn
    short-count      a data packet is answered with one byte fewer than sent, its bytes dropped
    bad-sum          the sum check answers a sum one higher than the bytes received
    prepare-error    the prepare reply carries status 1
    prepare-zero     the prepare reply offers a block size of 0
    write-error      the write reply carries status 1
    load-restart     the loader start restarts the link without answering
    load-drop        the loader start is answered, then the link restarts
    reboot-ignore    the reboot request is ignored: the link stays up
    reboot-keep-link the device restarts without dropping its link (TCP: the connection stays
                     open): it answers nothing while away, then answers as its new firmware
    no-return        after a reboot the device never comes back
    wrong-build      after a reboot the device comes back still running its old firmware
"""

import json
import os
import re
import struct
import threading
import time
import zlib

import birdfile

CMD_UPGRADE = 95
INIT, DATA, LOAD, PREPARE, SUM, WRITE, REBOOT, STATUS = range(8)
PHASE_NAMES = {INIT: "init", DATA: "data", LOAD: "load", PREPARE: "prepare", SUM: "sum",
               WRITE: "write"}
FAULTS = frozenset(["drop-" + n for n in PHASE_NAMES.values()] +
                   ["mute-" + n for n in PHASE_NAMES.values()] +
                   ["late-" + n for n in PHASE_NAMES.values()] +
                   ["short-count", "bad-sum", "prepare-error", "prepare-zero", "write-error",
                    "load-restart", "load-drop", "reboot-ignore", "reboot-keep-link",
                    "no-return", "wrong-build"])
CMD_SYSTEM = 3
VERSION_OPTION, BUILD_OPTION = 7, 43
MAX_IMAGE_BYTES = 26
LOAD_BASE = 0x20000000
ALWAYS = -1
LATE_S = 1.5  # a late reply: past the host's 1000 ms wait


class Image:
    """One image as received: its prepare type byte, load address and kept bytes."""

    def __init__(self, kind, type_byte, address):
        self.kind = kind
        self.type_byte = type_byte
        self.address = address
        self.data = bytearray()
        self.attempts = 1

    def as_dict(self):
        return {"kind": self.kind, "type": self.type_byte, "address": self.address,
                "attempts": self.attempts, "hex": bytes(self.data).hex()}


class Fault:
    def __init__(self, count, skip):
        self.count = count
        self.skip = skip

    def fires(self):
        if self.skip > 0:
            self.skip -= 1
            return False
        if self.count == 0:
            return False
        if self.count > 0:
            self.count -= 1
        return True


def version_word(major, minor, patch):
    """A version word in the current layout: mark 0x2F, then major, minor and patch."""
    return 0x2F << 24 | major << 16 | minor << 8 | patch


def parse_fault(text):
    """NAME[:COUNT][@SKIP] -> (name, Fault)."""
    match = re.fullmatch(r"([a-z-]+)(?::(\d+|always))?(?:@(\d+))?", text)
    if match is None or match.group(1) not in FAULTS:
        raise ValueError("unknown upgrade fault " + text)
    count = match.group(2)
    count = ALWAYS if count == "always" else int(count or 1)
    return match.group(1), Fault(count, int(match.group(3) or 0))


class SimUpgrade:
    """The upgrade sequence of one SimDevice. answer() runs under the device's lock; whatever
    touches the transport (drops, restarts) runs on a timer thread of its own."""

    def __init__(self, device, block_size=512, restart_ms=300, reboot_ms=1000):
        self.device = device
        self.block_size = block_size
        self.restart_s = restart_ms / 1000.0
        self.reboot_s = reboot_ms / 1000.0
        self.data_delay_s = 0.0
        self.slow_while = None  # a file: data are answered late only while it exists
        self._lock = threading.Lock()
        self._faults = {}
        self._known_birds = []
        # A live loader (started from RAM by a boot ROM) is the loader already: every image it
        # is given is a firmware image.
        self.live_loader = False
        self._reset_session()
        self.sessions = 0
        self.reboots = 0
        self.counts = {name: 0 for name in PHASE_NAMES.values()}
        self.counts["reboot"] = 0
        self.timers = []
        self.dump_path = None

    def _reset_session(self):
        self.loader_running = self.live_loader
        self.images = []
        self.current = None
        self.pending = bytearray()

    # ---- configuration ----

    def arm(self, text):
        name, fault = parse_fault(text)
        with self._lock:
            self._faults[name] = fault

    def disarm(self):
        with self._lock:
            self._faults.clear()

    def know_bird(self, path):
        """A BIRD file the device may be given; it becomes that firmware after a reboot. The
        file is read then, so it may be written after the device starts; environment variables
        in the path are expanded."""
        with self._lock:
            self._known_birds.append(path)

    def _read_known_birds(self):
        """(file bytes, build number of its name or None) of each known file that exists."""
        with self._lock:
            paths = [os.path.expandvars(p) for p in self._known_birds]
        known = []
        for path in paths:
            try:
                with open(path, "rb") as source:
                    data = source.read()
            except OSError:
                continue
            build = re.match(r"(\d+)", os.path.basename(path))
            known.append((data, int(build.group(1)) if build else None))
        return known

    def _fires(self, name):
        with self._lock:
            fault = self._faults.get(name)
            return fault is not None and fault.fires()

    # ---- the protocol, under the device's lock ----

    def answer(self, data):
        """Replies (lists of data bytes) to one command-95 packet from the host; None for
        another command."""
        if not data or data[0] != CMD_UPGRADE:
            return None
        if len(data) < 2:
            return []
        sub = data[1]
        name = PHASE_NAMES.get(sub)
        if name is not None:
            self.counts[name] += 1
            if self._fires("drop-" + name):
                self._later(0, self._restart_link)
                return []
            if self._fires("mute-" + name):
                return []
            if self._fires("late-" + name):
                # Under the device's lock: it reads nothing more until it has answered.
                time.sleep(LATE_S)
        handler = {INIT: self._init, DATA: self._data, LOAD: self._load,
                   PREPARE: self._prepare, SUM: self._sum, WRITE: self._write,
                   REBOOT: self._reboot}.get(sub)
        return handler(data[2:]) if handler else []

    def _init(self, _):
        self.sessions += 1
        self._reset_session()
        return [bytes([CMD_UPGRADE, INIT]) + struct.pack(">I", LOAD_BASE)]

    def _data(self, payload):
        count = len(payload)
        if count == 0 or count > MAX_IMAGE_BYTES or self.current is None:
            return [bytes([CMD_UPGRADE, DATA, 0])]
        if self.data_delay_s and (self.slow_while is None or os.path.exists(self.slow_while)):
            time.sleep(self.data_delay_s)  # a slow device: the transfer takes a while
        if self._fires("short-count"):
            return [bytes([CMD_UPGRADE, DATA, count - 1])]
        self.pending += payload
        return [bytes([CMD_UPGRADE, DATA, count])]

    def _load(self, _):
        self.loader_running = True
        self.current = None
        self.pending = bytearray()
        if self._fires("load-restart"):
            self._later(0, self._restart_link)
            return []
        if self._fires("load-drop"):
            # From here on the device answers nothing; its link goes just after the reply. The
            # flag is the device's own, set here because its lock is held already.
            self.device._silent = True
            self._later(0.05, self._restart_link)
        return [bytes([CMD_UPGRADE, LOAD])]

    def _prepare(self, payload):
        if len(payload) < 5:
            return [self._status(1) + b"\x00\x00"]
        type_byte, address = payload[0], struct.unpack(">I", payload[1:5])[0]
        kind = "firmware" if self.loader_running else "loader"
        again = [i for i in self.images if i.kind == kind and i.address == address]
        if again:
            again[0].data = bytearray()
            again[0].attempts += 1
            self.current = again[0]
        else:
            self.current = Image(kind, type_byte, address)
            self.images.append(self.current)
        self.pending = bytearray()
        if self._fires("prepare-error"):
            return [self._status(1) + struct.pack(">H", self.block_size)]
        size = 0 if self._fires("prepare-zero") else self.block_size
        return [self._status(0) + struct.pack(">H", size)]

    def _sum(self, _):
        total = sum(self.pending) & 0xFFFFFFFF
        if self._fires("bad-sum"):
            total = (total + 1) & 0xFFFFFFFF
        if self.current is not None and self.current.kind == "loader":
            self.current.data += self.pending
            self.pending = bytearray()
        return [self._status(0) + struct.pack(">I", total)]

    def _write(self, payload):
        count = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else -1
        ok = self.current is not None and count == len(self.pending)
        if ok and not self._fires("write-error"):
            self.current.data += self.pending
            self.pending = bytearray()
            return [self._status(0)]
        self.pending = bytearray()
        return [self._status(1)]

    def _reboot(self, _):
        self.counts["reboot"] += 1
        if self._fires("reboot-ignore"):
            return []
        self.reboots += 1
        never = self._fires("no-return")
        becomes = None if self._fires("wrong-build") else self._become_new_firmware
        keep_link = self._fires("reboot-keep-link")
        self._later(0.05, lambda: self._restart(self.reboot_s, becomes, never, keep_link))
        return []

    @staticmethod
    def _status(code):
        return bytes([CMD_UPGRADE, STATUS, code])

    # ---- restarts, on timer threads ----

    def _later(self, seconds, action):
        timer = threading.Timer(seconds, action)
        timer.daemon = True
        self.timers.append(timer)
        timer.start()

    def _restart_link(self):
        self._restart(self.restart_s, None, False)

    def _restart(self, offline_s, on_return, never, keep_link=False):
        device = self.device
        device.silent()
        if not keep_link:  # one that keeps its link only stops answering
            self._take_link_down()
        if never:
            return
        threading.Event().wait(offline_s)
        try:
            if on_return is not None:
                on_return()
        finally:
            device.resume()

    def _take_link_down(self):
        device = self.device
        power_off = getattr(device.transport, "power_off", None)
        if power_off is not None:
            power_off()  # a restarting device refuses connections until it is back
        else:
            device.drop()

    def _become_new_firmware(self):
        received = [(i.type_byte, i.address, bytes(i.data))
                    for i in self.images if i.kind == "firmware"]
        for data, build in self._read_known_birds():
            try:
                images = birdfile.images_of(data, birdfile.FIRMWARE, self.device.serial)
            except (zlib.error, struct.error):
                continue  # not a file the device could have been given
            if images != received:
                continue
            self._become(birdfile.descriptor_fields(data)[1], build)
            return

    def _become(self, version_text, build):
        """Takes the identity of the firmware it now runs: its version and build number."""
        device = self.device
        numbers = [int(part) for part in re.findall(r"\d+", version_text)[:3]]
        if len(numbers) == 3:
            device.define(CMD_SYSTEM, 0, VERSION_OPTION, "int", version_word(*numbers))
        if build is not None:
            device.build = build
            if device.build_option:
                device.define(CMD_SYSTEM, 0, BUILD_OPTION, "int", build)

    # ---- observation ----

    def summary(self):
        with self.device._lock:
            return {"connections": self.device.connections,
                    "sessions": self.sessions, "reboots": self.reboots,
                    "counts": dict(self.counts),
                    "images": [i.as_dict() for i in self.images]}

    def dump(self, path):
        with open(path, "w") as out:
            json.dump(self.summary(), out)

    def stop(self):
        """Writes the dump the configuration asked for."""
        if self.dump_path:
            self.dump(self.dump_path)

    # ---- standard-input commands ----

    def command(self, verb, args):
        """upgrade-fault NAME[:COUNT][@SKIP]   arm a fault ("upgrade-fault none" disarms all)
        upgrade-bird PATH                  a BIRD file the device may become
        upgrade-dump PATH                  write what was received as JSON
        upgrade                            "upgrade sessions=N reboots=N images=N"
        None for another verb."""
        if verb == "upgrade-fault":
            if args == ["none"]:
                self.disarm()
            else:
                self.arm(args[0])
        elif verb == "upgrade-bird":
            self.know_bird(args[0])
        elif verb == "upgrade-dump":
            self.dump(args[0])
        elif verb == "upgrade":
            summary = self.summary()
            return "upgrade sessions=%d reboots=%d images=%d" % (
                summary["sessions"], summary["reboots"], len(summary["images"]))
        else:
            return None
        return "ok"


# ---- hooks for the command lines of sim_device and fleet files ----

def add_arguments(parser):
    parser.add_argument("--bird", action="append", default=[],
                        help="a BIRD file the device becomes when it receives its images")
    parser.add_argument("--upgrade-fault", action="append", default=[],
                        help="NAME[:COUNT][@SKIP], see sim_upgrade.py")
    parser.add_argument("--block-size", type=int, default=512,
                        help="block size the device offers for firmware images")
    parser.add_argument("--restart-ms", type=int, default=300,
                        help="how long a restarted link stays away")
    parser.add_argument("--reboot-ms", type=int, default=1000,
                        help="how long a reboot keeps the device away")


def configure(upgrade, options):
    """Applies the options of add_arguments."""
    upgrade.block_size = options.block_size
    upgrade.restart_s = options.restart_ms / 1000.0
    upgrade.reboot_s = options.reboot_ms / 1000.0
    for path in options.bird:
        upgrade.know_bird(path)
    for text in options.upgrade_fault:
        upgrade.arm(text)


def configure_section(upgrade, section):
    """Applies the upgrade keys of a fleet-file section:
        bird = PATH ...            BIRD files the device may become
        upgrade_fault = FAULT ...  faults armed at start
        block_size, restart_ms, reboot_ms
        data_delay_ms = N          each data packet is answered N ms late
        slow_while = PATH          ... only while the file PATH exists: a test holds an update
                                   in its transfer, and lets it go on by removing the file
        live_loader = 1            the device is a live loader: no loader images, only firmware
        dump = PATH                what was received, written as JSON when the fleet stops
    """
    upgrade.block_size = int(section.get("block_size", upgrade.block_size))
    upgrade.restart_s = int(section.get("restart_ms", upgrade.restart_s * 1000)) / 1000.0
    upgrade.reboot_s = int(section.get("reboot_ms", upgrade.reboot_s * 1000)) / 1000.0
    upgrade.data_delay_s = int(section.get("data_delay_ms", 0)) / 1000.0
    upgrade.slow_while = section.get("slow_while")
    upgrade.live_loader = section.get("live_loader", "0") == "1"
    upgrade.loader_running = upgrade.live_loader
    for path in section.get("bird", "").split():
        upgrade.know_bird(path)
    for text in section.get("upgrade_fault", "").split():
        upgrade.arm(text)
    upgrade.dump_path = section.get("dump")


