#!/usr/bin/env python3
"""A simulated i.MX boot ROM: the chip's side of the Serial Download Protocol (SDP).

The ROM listens on a pseudo-terminal (the serial download mode) and, on a simulated USB bus
(usb_bus_sim.py), as a USB HID device with vendor 0x1FC9 and product 0x0130. When told to jump,
it starts the live loader: the HID device leaves the bus and a simulated device (sim_device.py,
through a fleet, fleet.py) takes its place, by default one with serial number DEADDEAD that
answers the fingerprint query (system entity option 39, subindexes 0 to 3), reset and the
firmware upgrade sequence. The chip's identifier words are its fuses: the fuse controller's
shadow registers at 0x401F4410, 0x401F4420, 0x401F4430 and 0x401F4440, which READ_REGISTER
reads, and the words the chip's own live loader gives for subindexes 0 to 3.

Commands, each 16 bytes, numbers big-endian: type (2), address (4), format (1), data count (4),
data (4), reserved (1). Over HID they come as report 1 (the id, then the 16 bytes), file data as
report 2 (the id, then up to 1024 bytes); over serial both come as bare bytes.
    0x0101 READ_REGISTER   -> HAB word, then count bytes of memory
    0x0202 WRITE_REGISTER  -> HAB word, then 0x128A8A12 (format: 8, 16 or 32 bits)
    0x0404 WRITE_FILE      -> after count data bytes: HAB word, then 0x88888888
    0x0505 ERROR_STATUS    -> HAB word, then the status of the last command
    0x0A0A DCD_WRITE       -> after count data bytes: HAB word, then 0x128A8A12
    0x0B0B JUMP_ADDRESS    -> HAB word; the live loader starts
    any other type         -> HAB word only: the ROM answers every command it takes, and does
                              nothing else for one it does not know (counted as INVALID)
Over serial the ROM takes every 16 bytes as one command, whatever sent them: a stray byte (line
noise, another boot loader's probe) shifts every command after it until a frame completes. At a
frame boundary a host may send the association bytes 23 45 45 23 instead, which the ROM echoes.
Replies are little-endian words. Over HID, the HAB word comes as report 3 (id + 4 bytes), what
follows as report 4 (id + 64 bytes, zero-filled); over serial, as the bare bytes.

Faults ("NAME[:COUNT]", COUNT a number of occurrences or "always"; default 1):
    no-ack             ERROR_STATUS gets no reply
    wrong-status       WRITE_FILE completes with 0x12345678 instead of 0x88888888
    reply-during-data  a reply comes after the first part of a WRITE_FILE's data
    silent             nothing is ever answered
    short-reply        (HID) a status reply's report 4 is one byte short: 69 bytes in all
    long-reply         (HID) a status reply is followed by a further one-byte report: 71 bytes
    stall              (serial) the ROM stops reading the line, whose buffer then fills up
    stall-in-data      (serial) once the first part of a WRITE_FILE's data came, the ROM stops
                       reading and the line takes no more bytes, as a held flow control does
    dead-loader        JUMP_ADDRESS is answered and the ROM leaves the bus, but no live loader
                       comes up

Command line:
    imx_sdp_sim.py [--pty-file PATH] [--usb-socket PATH] [--memory-dump PATH]
                   [--loader-fleet FLEET] [--loader-serial HEX] [--loader-dump PATH]
                   [--fingerprint W0,W1,W2,W3] [--fault NAME[:COUNT]]... [--no-pty]
                   [--line-noise N] [--other-loader W0,W1,W2,W3] [--other-loader-dump PATH]
prints one line, "ready pty PATH usb SOCKET" (the parts it serves: a pty unless --no-pty, the
bus when --usb-socket is given), writes the pty's path to --pty-file, and writes the memory
record as JSON to --memory-dump after every command that changed it:
    {"writes": [{"address": N, "hex": "..."}], "registers": [[address, value]],
     "jumps": [address], "commands": {"ERROR_STATUS": N, ...}}
The live loader is the fleet file's devices when --loader-fleet is given (USB devices join the
ROM's bus), else one device on the bus with serial number --loader-serial (default DEADDEAD)
and the --fingerprint words (default 1,2,3,4, in hex: the chip's fuses, which the ROM holds in
any case), that writes what it received to --loader-dump when the simulator ends. --line-noise
leaves N bytes of noise on the serial line before any host comes, the start of a frame when N is
not a multiple of 16. --other-loader puts another board's live loader on the bus from the start,
as an earlier run left it: serial number DEADDEAD and those identifier words; it writes what it
received to --other-loader-dump when the simulator ends. Standard input takes one command per
line, each answered with one line:
    fault NAME[:COUNT] | fault none     arm or disarm faults
    stats                               "stats ERROR_STATUS=N WRITE_FILE=N ... jumps=N"
    writes                              "writes ADDRESS:HEX ..." each WRITE_FILE, in order
    jumps                               "jumps ADDRESS ..." each JUMP_ADDRESS, in order
    dump PATH                           write the memory record to PATH
    loader COMMAND ...                  a sim_device.py command for the default live loader
    other COMMAND ...                   the same for the other board's live loader
    quit                                answers "bye" and ends (so does the end of the input)
For an end-to-end recovery: start it with --usb-socket, --memory-dump and --loader-dump, point
QM_USB_SIM at that socket, and run "Updater -U -t RECOVER -s USB -d SERIAL -f FILE" (or -s with
the pty's path). The identification reaches the started loader under the "-d" serial number, so
give the same one as --loader-serial; the fingerprint command "-N" (serial DEADDEAD) needs the
default. Then compare the memory dump with the file's loader images, and the loader's dump
("loader upgrade-dump PATH", or --loader-dump after "quit") with its firmware images.
"""

import argparse
import fcntl
import json
import os
import select
import struct
import sys
import termios
import threading
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
import sim_device  # noqa: E402
import usb_bus_sim  # noqa: E402

VENDOR_ID, PRODUCT_ID = 0x1FC9, 0x0130
READ_REGISTER, WRITE_REGISTER, WRITE_FILE = 0x0101, 0x0202, 0x0404
ERROR_STATUS, DCD_WRITE, JUMP_ADDRESS = 0x0505, 0x0A0A, 0x0B0B
NAMES = {READ_REGISTER: "READ_REGISTER", WRITE_REGISTER: "WRITE_REGISTER",
         WRITE_FILE: "WRITE_FILE", ERROR_STATUS: "ERROR_STATUS", DCD_WRITE: "DCD_WRITE",
         JUMP_ADDRESS: "JUMP_ADDRESS"}
HAB_OPEN = 0x56787856
STATUS_OK = 0xF0F0F0F0
WRITE_COMPLETE = 0x128A8A12
FILE_COMPLETE = 0x88888888
WRONG_STATUS = 0x12345678
COMMAND_SIZE = 16
FUSE_ADDRESS = 0x401F4410
FUSE_STRIDE = 0x10
NOISE = 0xFF
# A serial host may open with these bytes, repeated until the ROM echoes them.
ASSOCIATE = bytes.fromhex("23454523")
COMMAND_REPORT, DATA_REPORT, HAB_REPORT, STATUS_REPORT = 1, 2, 3, 4
STATUS_REPORT_SIZE = 64
FAULTS = ("no-ack", "wrong-status", "reply-during-data", "silent", "short-reply", "long-reply",
          "stall", "stall-in-data", "dead-loader")
INVALID = "INVALID"
ALWAYS = -1
LIVE_LOADER_SERIAL = "DEADDEAD"


def word(value):
    return struct.pack("<I", value)


class BootRom:
    """The ROM's logic: takes commands and data, gives replies as lists of parts (the HAB word,
    then what follows), and records the memory it was given."""

    def __init__(self, fuses, on_jump=None, dump_path=None):
        self.lock = threading.RLock()
        self.on_jump = on_jump
        self.dump_path = dump_path
        self.memory = {}
        for index, fuse in enumerate(fuses):
            self._store(FUSE_ADDRESS + FUSE_STRIDE * index, word(fuse))
        self.writes = []
        self.registers = []
        self.jumps = []
        self.counts = {name: 0 for name in list(NAMES.values()) + [INVALID]}
        self.status = STATUS_OK
        self.faults = {}
        self.pending = None  # [kind, address, count, received bytes] while data comes in
        self.replied_during_data = False

    # ---- faults ----

    def arm(self, text):
        name, _, count = text.partition(":")
        if name not in FAULTS:
            raise ValueError("unknown fault " + name)
        with self.lock:
            self.faults[name] = ALWAYS if count == "always" else int(count or 1)

    def disarm(self):
        with self.lock:
            self.faults.clear()

    def fires(self, name):
        left = self.faults.get(name, 0)
        if left == 0:
            return False
        if left > 0:
            self.faults[name] = left - 1
        return True

    # ---- the protocol ----

    @property
    def wants_data(self):
        return self.pending is not None

    @property
    def data_left(self):
        """How many bytes of the file being written are still to come."""
        with self.lock:
            return 0 if self.pending is None else self.pending[2] - len(self.pending[3])

    def command(self, raw):
        """One 16-byte command; the reply parts (empty: no reply now)."""
        with self.lock:
            kind, address, fmt, count, data = struct.unpack(">HIBII", raw[:15])
            name = NAMES.get(kind, INVALID)
            self.counts[name] += 1
            if self.fires("silent"):
                return []
            if name == INVALID:
                return [word(HAB_OPEN)]
            if kind == ERROR_STATUS:
                return [] if self.fires("no-ack") else [word(HAB_OPEN), word(self.status)]
            if kind in (WRITE_FILE, DCD_WRITE):
                self.pending = [kind, address, count, bytearray()]
                self.replied_during_data = False
                return [] if count else self._data_complete()
            if kind == WRITE_REGISTER:
                size = {8: 1, 16: 2, 32: 4}.get(fmt, 4)
                self._store(address, (data & ((1 << 8 * size) - 1)).to_bytes(size, "little"))
                self.registers.append([address, data])
                self._dump()
                return [word(HAB_OPEN), word(WRITE_COMPLETE)]
            if kind == READ_REGISTER:
                return [word(HAB_OPEN), bytes(self.memory.get(address + i, 0)
                                              for i in range(count))]
            self.jumps.append(address)
            self._dump()
            if self.on_jump is not None:
                starts = not self.fires("dead-loader")
                threading.Thread(target=self.on_jump, args=(starts,), daemon=True).start()
            return [word(HAB_OPEN)]

    def data(self, chunk):
        """Bytes of the file being written; the reply parts."""
        with self.lock:
            if self.pending is None or self.faults.get("silent"):
                return []
            kind, address, count, received = self.pending
            received += chunk[:count - len(received)]
            if len(received) < count:
                if not self.replied_during_data and self.fires("reply-during-data"):
                    self.replied_during_data = True
                    return [word(HAB_OPEN), word(WRONG_STATUS)]
                return []
            return self._data_complete()

    def _data_complete(self):
        kind, address, _, received = self.pending
        self.pending = None
        self._store(address, received)
        if kind == WRITE_FILE:
            self.writes.append({"address": address, "hex": bytes(received).hex()})
        self._dump()
        done = WRITE_COMPLETE if kind == DCD_WRITE else FILE_COMPLETE
        if kind == WRITE_FILE and self.fires("wrong-status"):
            done = WRONG_STATUS
        return [word(HAB_OPEN), word(done)]

    def _store(self, address, data):
        for offset, byte in enumerate(data):
            self.memory[address + offset] = byte

    # ---- observation ----

    def record(self):
        with self.lock:
            return {"writes": list(self.writes), "registers": list(self.registers),
                    "jumps": list(self.jumps), "commands": dict(self.counts)}

    def dump(self, path):
        with open(path + ".part", "w") as out:
            json.dump(self.record(), out)
        os.replace(path + ".part", path)

    def _dump(self):
        if self.dump_path:
            self.dump(self.dump_path)


class SerialRom:
    """The ROM on a pseudo-terminal: commands and data as bare bytes."""

    def __init__(self, rom, noise=0):
        self.rom = rom
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.buffer = bytearray([NOISE] * noise)
        self.stalled = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        with self.rom.lock:
            stall = self.rom.fires("stall")
        if stall:  # stalled before any host comes
            self._fill_line()
        self._take()
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)

    def _loop(self):
        while not self._stop.is_set():
            with self.rom.lock:
                stall = not self.stalled and self.rom.fires("stall")
            if stall:
                self._fill_line()
            if self.stalled:
                self._stop.wait(0.05)
                continue
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue
            self.buffer += data
            self._take()

    def _take(self):
        while self.buffer and not self.stalled:
            if self.rom.wants_data:
                left = self.rom.data_left
                chunk, self.buffer = bytes(self.buffer[:left]), self.buffer[left:]
                self._send(self.rom.data(chunk))
                with self.rom.lock:
                    stall = self.rom.wants_data and self.rom.fires("stall-in-data")
                if stall:
                    self.stalled = True
                    termios.tcflow(self.slave, termios.TCOOFF)
            elif self.buffer[:len(ASSOCIATE)] == ASSOCIATE:
                del self.buffer[:len(ASSOCIATE)]
                self._send([ASSOCIATE])
            elif len(self.buffer) >= COMMAND_SIZE:
                raw, self.buffer = bytes(self.buffer[:COMMAND_SIZE]), self.buffer[COMMAND_SIZE:]
                self._send(self.rom.command(raw))
            else:
                return

    def _send(self, parts):
        if parts:
            os.write(self.master, b"".join(parts))

    def _fill_line(self):
        """Stops reading and fills the line towards the ROM, as a ROM that hangs would leave it:
        the host's next write finds no room."""
        self.stalled = True
        flags = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        fcntl.fcntl(self.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            # The kernel moves the line's bytes on a moment later, which frees room again: the
            # line is full once a round a while after the last one takes nothing.
            while self._fill_round():
                self._stop.wait(0.1)
        finally:
            fcntl.fcntl(self.slave, fcntl.F_SETFL, flags)

    def _fill_round(self):
        """Writes until the line takes no more; whether it took anything."""
        took = 0
        try:
            while True:
                took += os.write(self.slave, bytes(4096))
        except BlockingIOError:
            return took > 0


class HidRom(usb_bus_sim.VirtualDevice):
    """The ROM as a HID device on the simulated bus: reports on interrupt pipes."""

    def __init__(self, rom):
        super().__init__("", product_id=PRODUCT_ID, vendor_id=VENDOR_ID, max_packet=1025)
        self.interfaces = [usb_bus_sim.Interface(0, (3, 0, 0), [
            (0x81, usb_bus_sim.INTERRUPT, 1025), (0x01, usb_bus_sim.INTERRUPT, 1025)])]
        self.rom = rom

    def on_bulk_out(self, data):
        if not data:
            return
        if data[0] == COMMAND_REPORT and not self.rom.wants_data:
            self._send(self.rom.command(data[1:1 + COMMAND_SIZE]))
        elif data[0] == DATA_REPORT:
            self._send(self.rom.data(data[1:]))

    def _send(self, parts):
        if not parts:
            return
        with self.rom.lock:
            short = self.rom.fires("short-reply")
            extra = self.rom.fires("long-reply")
        self.send_in(bytes([HAB_REPORT]) + parts[0])
        for part in parts[1:]:
            for start in range(0, max(len(part), 1), STATUS_REPORT_SIZE):
                piece = part[start:start + STATUS_REPORT_SIZE]
                report = bytes([STATUS_REPORT]) + piece.ljust(STATUS_REPORT_SIZE, b"\0")
                self.send_in(report[:-1] if short else report)
        if extra:
            self.send_in(bytes([5]))


class LiveLoader:
    """The devices that run once the ROM has jumped (or, for another board, from the start)."""

    def __init__(self, bus, fleet_path, serial, fingerprint, dump_path):
        self.serial = int(serial, 16)
        if fleet_path:
            self.specs = fleet.read_fleet(fleet_path)
        else:
            section = {"transport": "usb", "fingerprint": " ".join("%#x" % w for w in fingerprint),
                       "live_loader": "1"}
            if dump_path:
                section["dump"] = dump_path
            self.specs = [fleet.DeviceSpec(serial, section)]
        self.bus = bus
        self.fleet = None
        self.lock = threading.Lock()

    def start(self):
        with self.lock:
            if self.fleet is None:
                self.fleet = fleet.Fleet(self.specs, bus=self.bus).start()

    def stop(self):
        with self.lock:
            if self.fleet is not None:
                self.fleet.stop()

    def device(self):
        with self.lock:
            return None if self.fleet is None else self.fleet.devices.get(self.serial)


def _parse(argv):
    parser = argparse.ArgumentParser(description="Simulated i.MX boot ROM (serial download)")
    parser.add_argument("--pty-file", help="where to write the pseudo-terminal's path")
    parser.add_argument("--no-pty", action="store_true", help="serve no pseudo-terminal")
    parser.add_argument("--usb-socket", help="serve a simulated USB bus there, with the ROM on it")
    parser.add_argument("--memory-dump", help="where to write the memory record")
    parser.add_argument("--loader-fleet", help="fleet file of the started live loader")
    parser.add_argument("--loader-serial", default=LIVE_LOADER_SERIAL,
                        help="serial number of the default live loader, in hex")
    parser.add_argument("--loader-dump", help="where the default live loader writes what it got")
    parser.add_argument("--fingerprint", default="1,2,3,4", type=_words,
                        help="the chip's identifier words (its fuses), in hex")
    parser.add_argument("--fault", action="append", default=[], help="NAME[:COUNT]")
    parser.add_argument("--line-noise", type=int, default=0,
                        help="bytes of noise on the serial line before any host comes")
    parser.add_argument("--other-loader", type=_words,
                        help="identifier words of another board's live loader, in hex")
    parser.add_argument("--other-loader-dump",
                        help="where the other board's live loader writes what it got")
    return parser.parse_args(argv)


def _words(text):
    return [int(w, 16) for w in text.split(",")]


class Simulator:
    def __init__(self, options):
        self.rom = BootRom(options.fingerprint, on_jump=self._jump,
                           dump_path=options.memory_dump)
        for text in options.fault:
            self.rom.arm(text)
        self.serial = None if options.no_pty else SerialRom(self.rom, options.line_noise)
        self.bus = None
        self.hid = None
        if options.usb_socket:
            self.bus = usb_bus_sim.UsbBusSimulator(options.usb_socket)
            self.hid = HidRom(self.rom)
        self.loader = LiveLoader(self.bus, options.loader_fleet, options.loader_serial,
                                 options.fingerprint, options.loader_dump)
        self.other = None
        if options.other_loader and self.bus is not None:
            self.other = LiveLoader(self.bus, None, LIVE_LOADER_SERIAL, options.other_loader,
                                    options.other_loader_dump)

    def start(self):
        parts = ["ready"]
        if self.serial is not None:
            self.serial.start()
            parts += ["pty", self.serial.path]
        if self.bus is not None:
            self.bus.start()
            if self.other is not None:
                self.other.start()
            self.bus.add_device(self.hid)
            parts += ["usb", self.bus.socket_path]
        return " ".join(parts)

    def stop(self):
        self.loader.stop()
        if self.other is not None:
            self.other.stop()
        if self.serial is not None:
            self.serial.stop()
        if self.bus is not None:
            self.bus.stop()
        self.rom._dump()

    def _jump(self, loader_starts):
        """The ROM hands over to the live loader, which takes the ROM's place on USB."""
        if self.bus is not None:
            self.bus.unplug(self.hid)
            if loader_starts:
                self.loader.start()

    def answer(self, words):
        verb, args = words[0], words[1:]
        if verb == "fault":
            if args == ["none"]:
                self.rom.disarm()
            else:
                self.rom.arm(args[0])
            return "ok"
        if verb == "stats":
            record = self.rom.record()
            counts = " ".join("%s=%d" % item for item in sorted(record["commands"].items()))
            return "stats %s jumps=%d" % (counts, len(record["jumps"]))
        if verb == "writes":
            return " ".join(["writes"] + ["%08X:%s" % (w["address"], w["hex"].upper())
                                          for w in self.rom.record()["writes"]])
        if verb == "jumps":
            return " ".join(["jumps"] + ["%08X" % a for a in self.rom.record()["jumps"]])
        if verb == "dump":
            self.rom.dump(args[0])
            return "ok"
        if verb in ("loader", "other"):
            loader = self.loader if verb == "loader" else self.other
            device = None if loader is None else loader.device()
            if device is None:
                return "error no live loader running"
            return sim_device._command(device, args)
        raise ValueError("unknown command " + verb)


def main(argv=None):
    options = _parse(argv)
    simulator = Simulator(options)
    line = simulator.start()
    if options.pty_file and simulator.serial is not None:
        with open(options.pty_file, "w") as out:
            out.write(simulator.serial.path + "\n")
    print(line, flush=True)
    try:
        usb_bus_sim.serve_commands(simulator.answer)
    finally:
        simulator.stop()
        print("bye", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
