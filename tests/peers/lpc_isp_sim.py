#!/usr/bin/env python3
"""An NXP LPC boot ROM in in-system-programming (ISP) mode, on a pseudo-terminal.

The chip's side of the ISP text protocol, as the NXP user manuals describe it for a 512 KiB
Cortex-M3 part (sectors 0-15 of 4 KiB from 0x0, sectors 16-29 of 32 KiB from 0x10000):

  Synchronisation: "?" -> "Synchronized\\r\\n"; "Synchronized\\r\\n" -> its echo and "OK\\r\\n";
  the crystal frequency in kHz "NNNNN\\r\\n" -> its echo and "OK\\r\\n". Anything else starts
  the autobaud over without an answer.
  The chip is never reset: the simulator keeps the terminal open, so the chip keeps its state
  across the host's closes and reopens of the port, as a real chip whose reset line nobody
  pulls. It auto-bauds only on the "?" that synchronises it; after that a "?" is the start of a
  command line like any other byte (echoed while echo is on; the line ends as INVALID_COMMAND).
  The line rate: "?" locks the chip to the rate the host has set on the port (the terminal's
  speed); bytes the host sends at another rate are garbled on the way, and the chip drops them
  (counted in "garbled"). Only a B command moves a synchronised chip to another rate.
  --synced BAUD starts the chip that way already, in command mode at BAUD, as an earlier run
  left it (--echo-off: with its echo switched off, as a run stopped in its data phase leaves it).
  Commands (lines ended by CR LF, echoed character by character while echo is on), each
  answered by a decimal status code line "N\\r\\n":
    U 23130            unlock Erase, Copy and Go (INVALID_CODE otherwise)
    A 0|1              echo off/on
    B baud stop        baud rate (the throttle, when on, follows it)
    W addr count       write RAM: then UU-encoded lines, after every 20 lines (or the last
                       line) a decimal checksum line of the bytes since the last one, answered
                       "OK\\r\\n" or "RESEND\\r\\n" (the lines are then sent again)
    R addr count       read memory: status, then UU-encoded lines with a checksum line after
                       every 20 lines, which the host answers "OK\\r\\n" or "RESEND\\r\\n"
    P a b              prepare sectors a..b for erase or copy
    E a b              erase prepared sectors a..b (locked until U)
    I a b              blank check: status 0, or 8 followed by the offset and the word found
    C flash ram count  copy RAM to prepared flash (count 256, 512, 1024 or 4096; flash on a
                       256-byte boundary); flash bits are only ever cleared, as NOR flash does
    M a b count        compare
    G addr T|A         go: the status, then the chip runs user code and answers no more
    J / K / N          part id / boot code version / serial number (four decimal words)
  Every erase or copy un-prepares every sector, as the boot ROM does.
  Code read protection: the word at 0x2FC read when the chip starts. CRP1 (0x12345678) refuses
  R and M, copies to sector 0, erases touching sector 0 unless every sector is erased, and RAM
  writes below 0x10000200; CRP2 (0x87654321) also refuses W, C and G and every erase but that of
  all sectors; CRP3 (0x43218765) or NO_ISP (0x4E697370): the boot ROM never answers. A refusal
  is the status CODE_READ_PROTECTION_ENABLED (19).

Faults on demand (options, or control commands while running):
  ignore_sync N       the first N "?" go unanswered
  resend N            the next N checksums are answered "RESEND" (-1: every one)
  fail CMD CODE       command letter CMD answers status CODE (until cleared); CMD may also be a
                      whole command line ("A 1"), which then fails alone
  mute                the chip reads and answers nothing
  latency MS          every answer leaves MS milliseconds late (a USB adapter's latency timer)
  erase_ms MS         erasing takes MS milliseconds per sector, as on a real part (0: at once)
  throttle BAUD       each direction carries at most BAUD/10 bytes per second (0: no limit)

Usage: lpc_isp_sim.py [--dump FILE] [--flash FILE] [--crp 1|2|3] [--serial W0,W1,W2,W3]
                      [--baud N] [--ignore-sync N] [--resend N] [--fail CMD:CODE]... [--mute]
                      [--latency MS] [--erase-ms MS] [--synced BAUD [--echo-off]]
                      [--path-file FILE]
Prints "ready pty PATH" (and writes PATH to --path-file), then reads one control command per
line on standard input and answers one line each:
  dump FILE            write the 512 KiB flash to FILE -> "ok"
  state                -> one line of JSON: synced, echo, unlocked, running, go, commands
                          (the command lines in order), resends, checksums, rate (the rate
                          it locked to, or null), garbled (bytes dropped for a wrong rate)
  fault ...            as above -> "ok";   clear -> "ok" (every fault off)
  quit                 the flash is dumped to --dump (if given) and the simulator ends
End of input or SIGTERM also dumps and ends.
"""

import argparse
import json
import os
import queue
import select
import signal
import sys
import termios
import threading
import time
import tty

FLASH_SIZE = 0x80000
SMALL_SECTORS = 16
SMALL_SECTOR = 0x1000
LARGE_SECTOR = 0x8000
LAST_SECTOR = 29
RAM_REGIONS = ((0x10000000, 0x8000), (0x2007C000, 0x8000))
CRP_ADDRESS = 0x2FC
CRP1, CRP2, CRP3, NO_ISP = 0x12345678, 0x87654321, 0x43218765, 0x4E697370
CRP_WORDS = {1: CRP1, 2: CRP2, 3: CRP3}
CRP1_RAM_FLOOR = 0x10000200
UNLOCK_CODE = 23130
PART_ID = 0x26013F37
BOOT_VERSION = (4, 1)  # major, minor
COPY_SIZES = (256, 512, 1024, 4096)
LINES_PER_CHECKSUM = 20
UU_LINE_BYTES = 45
DEFAULT_SERIAL = (0x1A2B3C4D, 0x00112233, 0x44556677, 0x8899AABB)

(CMD_SUCCESS, INVALID_COMMAND, SRC_ADDR_ERROR, DST_ADDR_ERROR, SRC_ADDR_NOT_MAPPED,
 DST_ADDR_NOT_MAPPED, COUNT_ERROR, INVALID_SECTOR, SECTOR_NOT_BLANK,
 SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION, COMPARE_ERROR, BUSY, PARAM_ERROR, ADDR_ERROR,
 ADDR_NOT_MAPPED, CMD_LOCKED, INVALID_CODE, INVALID_BAUD_RATE, INVALID_STOP_BIT,
 CODE_READ_PROTECTION_ENABLED) = range(20)

# Bytes a throttled line hands the chip at once.
RECEIVE_STEP = 8

BAUD_RATES = (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)
# The terminal's speed codes and the rates they name.
TERMINAL_RATES = {getattr(termios, "B%d" % rate): rate
                  for rate in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
                               460800, 921600) if hasattr(termios, "B%d" % rate)}


def sector_start(sector):
    if sector < SMALL_SECTORS:
        return sector * SMALL_SECTOR
    return SMALL_SECTORS * SMALL_SECTOR + (sector - SMALL_SECTORS) * LARGE_SECTOR


def sector_of(address):
    if address < SMALL_SECTORS * SMALL_SECTOR:
        return address // SMALL_SECTOR
    return SMALL_SECTORS + (address - SMALL_SECTORS * SMALL_SECTOR) // LARGE_SECTOR


def uu_char(value):
    return 0x60 if value == 0 else value + 32


def uu_encode(data):
    line = bytearray([uu_char(len(data))])
    padded = bytes(data) + bytes((3 - len(data) % 3) % 3)
    for i in range(0, len(padded), 3):
        a, b, c = padded[i:i + 3]
        for value in (a >> 2, ((a & 3) << 4) | (b >> 4), ((b & 0xF) << 2) | (c >> 6), c & 0x3F):
            line.append(uu_char(value))
    return bytes(line)


def uu_decode(line):
    """The bytes of one UU line, or None when the line is malformed."""
    if not line:
        return None
    count = (line[0] - 32) & 0x3F
    body = line[1:]
    if len(body) < (count + 2) // 3 * 4:
        return None
    out = bytearray()
    for i in range(0, (count + 2) // 3 * 4, 4):
        values = [(ch - 32) & 0x3F for ch in body[i:i + 4]]
        out += bytes([(values[0] << 2 | values[1] >> 4) & 0xFF,
                      (values[1] << 4 | values[2] >> 2) & 0xFF,
                      (values[2] << 6 | values[3]) & 0xFF])
    return bytes(out[:count])


class Throttle:
    """Paces one direction of the line to baud/10 bytes per second. The two directions are
    paced apart (the line is full duplex: an echo travels while the next bytes come in)."""

    def __init__(self, baud=0):
        self.baud = baud
        self.free_at = 0.0

    def carry(self, count, since):
        """Sleeps until count bytes, ready to go at time since, would have crossed the line."""
        if self.baud <= 0:
            return
        self.free_at = max(self.free_at, since) + count * 10.0 / self.baud
        now = time.monotonic()
        if self.free_at > now:
            time.sleep(self.free_at - now)


class Chip:
    """The boot ROM's state; feed() takes received bytes and returns the bytes to send."""

    def __init__(self, flash, serial, faults):
        self.flash = flash
        self.ram = {base: bytearray(size) for base, size in RAM_REGIONS}
        self.serial = serial
        self.faults = faults
        crp = int.from_bytes(flash[CRP_ADDRESS:CRP_ADDRESS + 4], "little")
        self.crp = {CRP1: 1, CRP2: 2, CRP3: 3, NO_ISP: 3}.get(crp, 0)
        self.phase = "autobaud"
        self.echo = True
        self.unlocked = False
        self.prepared = set()
        self.running = False
        self.go = None
        self.line = bytearray()
        self.commands = []
        self.resends = 0
        self.checksums = 0
        self.write_job = None
        self.read_job = None
        self.baud_change = None
        # Work that answers late (an erase): its answer, queued by the line for later sending.
        self.busy_s = 0
        self.delayed = []
        # The rate "?" locked the chip to (None: not yet), the rate the bytes now being fed
        # came at, and the bytes dropped for coming at another rate.
        self.rate = None
        self.incoming_rate = None
        self.garbled = 0

    def start_synced(self, rate, echo):
        """In command mode already, as an earlier run left the chip."""
        self.phase = "command"
        self.rate = rate
        self.echo = echo

    # ---- byte level ----

    def feed(self, data, rate=None):
        """rate: the line rate the host sent data at (None: unknown, taken as right)."""
        out = bytearray()
        if self.faults["mute"] or self.crp == 3 or self.running:
            return bytes(out)
        self.incoming_rate = rate
        if (self.phase != "autobaud" and None not in (rate, self.rate) and rate != self.rate):
            self.garbled += len(data)
            return bytes(out)
        for byte in data:
            out += self.take(byte)
            if self.running:
                break
        return bytes(out)

    def take(self, byte):
        if self.phase == "autobaud":
            if byte != ord("?"):
                return b""
            if self.faults["ignore_sync"] > 0:
                self.faults["ignore_sync"] -= 1
                return b""
            self.phase = "sync"
            self.rate = self.incoming_rate
            self.line.clear()
            return b"Synchronized\r\n"
        echo = bytes([byte]) if self.echo else b""
        if byte != ord("\n"):
            self.line.append(byte)
            return echo
        text = bytes(self.line).rstrip(b"\r")
        self.line.clear()
        answer = self.line_done(text)
        if self.busy_s:
            # The echo has gone already; the answer waits for the work to be done.
            self.delayed.append((self.busy_s, answer))
            self.busy_s = 0
            return echo
        return echo + answer

    def line_done(self, text):
        if self.phase == "sync":
            if text == b"Synchronized":
                self.phase = "crystal"
                return b"OK\r\n"
            self.phase = "autobaud"
            return b""
        if self.phase == "crystal":
            if text.isdigit():
                self.phase = "command"
                return b"OK\r\n"
            self.phase = "autobaud"
            return b""
        if self.write_job is not None:
            return self.write_line(text)
        if self.read_job is not None:
            return self.read_answer(text)
        return self.command(text)

    # ---- commands ----

    def command(self, text):
        words = text.decode("ascii", "replace").split()
        if not words:
            return b""
        self.commands.append(" ".join(words))
        name, args = words[0], words[1:]
        handler = COMMANDS.get(name)
        if handler is None:
            return status(INVALID_COMMAND)
        forced = self.faults["fail"].get(" ".join(words), self.faults["fail"].get(name))
        if forced is not None:
            return status(forced)
        kinds = handler[1]
        if len(args) != len(kinds):
            return status(PARAM_ERROR)
        try:
            values = [a if kind == "s" else int(a) for a, kind in zip(args, kinds)]
        except ValueError:
            return status(PARAM_ERROR)
        return handler[0](self, *values)

    def cmd_unlock(self, code):
        if code != UNLOCK_CODE:
            return status(INVALID_CODE)
        self.unlocked = True
        return status(CMD_SUCCESS)

    def cmd_echo(self, setting):
        if setting not in (0, 1):
            return status(PARAM_ERROR)
        # The answer to A still goes out under the old setting's echo, which take() has sent.
        self.echo = setting == 1
        return status(CMD_SUCCESS)

    def cmd_baud(self, baud, stop):
        if baud not in BAUD_RATES:
            return status(INVALID_BAUD_RATE)
        if stop not in (1, 2):
            return status(INVALID_STOP_BIT)
        self.baud_change = baud
        # The status still goes out at the old rate; what follows comes at the new one.
        self.rate = baud
        return status(CMD_SUCCESS)

    def cmd_part_id(self):
        return status(CMD_SUCCESS) + b"%d\r\n" % PART_ID

    def cmd_boot_version(self):
        return status(CMD_SUCCESS) + b"%d\r\n%d\r\n" % (BOOT_VERSION[1], BOOT_VERSION[0])

    def cmd_serial(self):
        return status(CMD_SUCCESS) + b"".join(b"%d\r\n" % word for word in self.serial)

    def sectors_valid(self, first, last):
        return 0 <= first <= last <= LAST_SECTOR

    def cmd_prepare(self, first, last):
        if not self.sectors_valid(first, last):
            return status(INVALID_SECTOR)
        self.prepared.update(range(first, last + 1))
        return status(CMD_SUCCESS)

    def cmd_erase(self, first, last):
        if not self.unlocked:
            return status(CMD_LOCKED)
        if not self.sectors_valid(first, last):
            return status(INVALID_SECTOR)
        whole = first == 0 and last == LAST_SECTOR
        if (self.crp == 1 and first == 0 and not whole) or (self.crp == 2 and not whole):
            return status(CODE_READ_PROTECTION_ENABLED)
        if not set(range(first, last + 1)) <= self.prepared:
            return status(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION)
        start, end = sector_start(first), sector_start(last + 1)
        self.busy_s = self.faults["erase_ms"] * (last - first + 1) / 1000.0
        self.flash[start:end] = b"\xFF" * (end - start)
        self.prepared.clear()
        return status(CMD_SUCCESS)

    def cmd_blank_check(self, first, last):
        if not self.sectors_valid(first, last):
            return status(INVALID_SECTOR)
        start, end = sector_start(first), sector_start(last + 1)
        for offset in range(start, end, 4):
            word = self.flash[offset:offset + 4]
            if word != b"\xFF\xFF\xFF\xFF":
                if self.crp and first == 0:
                    return status(SECTOR_NOT_BLANK) + b"0\r\n0\r\n"
                return status(SECTOR_NOT_BLANK) + b"%d\r\n%d\r\n" % (
                    offset, int.from_bytes(word, "little"))
        return status(CMD_SUCCESS)

    def ram_region(self, address, count):
        for base, size in RAM_REGIONS:
            if base <= address and address + count <= base + size:
                return self.ram[base], address - base
        return None, 0

    def memory(self, address, count):
        """The bytes of flash or RAM at address, or None when they are not mapped."""
        if 0 <= address and address + count <= FLASH_SIZE:
            return bytes(self.flash[address:address + count])
        region, offset = self.ram_region(address, count)
        return None if region is None else bytes(region[offset:offset + count])

    def cmd_write(self, address, count):
        if self.crp == 2 or (self.crp == 1 and address < CRP1_RAM_FLOOR):
            return status(CODE_READ_PROTECTION_ENABLED)
        if address % 4:
            return status(ADDR_ERROR)
        if count % 4 or count <= 0:
            return status(COUNT_ERROR)
        region, offset = self.ram_region(address, count)
        if region is None:
            return status(ADDR_NOT_MAPPED)
        self.write_job = {"region": region, "offset": offset, "count": count, "confirmed": 0,
                          "pending": bytearray(), "lines": 0}
        return status(CMD_SUCCESS)

    def write_line(self, text):
        job = self.write_job
        remaining = job["count"] - job["confirmed"] - len(job["pending"])
        if job["lines"] < LINES_PER_CHECKSUM and remaining > 0:
            data = uu_decode(text)
            job["pending"] += (data or b"")[:remaining]
            job["lines"] += 1
            return b""
        return self.write_checksum(text)

    def write_checksum(self, text):
        job = self.write_job
        self.checksums += 1
        good = text.isdigit() and int(text) == sum(job["pending"])
        if not good or self.take_resend():
            self.resends += 1
            job["pending"] = bytearray()
            job["lines"] = 0
            return b"RESEND\r\n"
        at = job["offset"] + job["confirmed"]
        job["region"][at:at + len(job["pending"])] = job["pending"]
        job["confirmed"] += len(job["pending"])
        job["pending"] = bytearray()
        job["lines"] = 0
        if job["confirmed"] >= job["count"]:
            self.write_job = None
        return b"OK\r\n"

    def take_resend(self):
        if self.faults["resend"] == 0:
            return False
        if self.faults["resend"] > 0:
            self.faults["resend"] -= 1
        return True

    def cmd_read(self, address, count):
        if self.crp:
            return status(CODE_READ_PROTECTION_ENABLED)
        if address % 4:
            return status(ADDR_ERROR)
        if count % 4 or count <= 0:
            return status(COUNT_ERROR)
        data = self.memory(address, count)
        if data is None:
            return status(ADDR_NOT_MAPPED)
        self.read_job = {"data": data, "confirmed": 0, "sent": 0}
        return status(CMD_SUCCESS) + self.read_block()

    def read_block(self):
        job = self.read_job
        out = bytearray()
        start = job["confirmed"]
        sent = start
        for _ in range(LINES_PER_CHECKSUM):
            if sent >= len(job["data"]):
                break
            piece = job["data"][sent:sent + UU_LINE_BYTES]
            out += uu_encode(piece) + b"\r\n"
            sent += len(piece)
        job["sent"] = sent
        out += b"%d\r\n" % sum(job["data"][start:sent])
        return bytes(out)

    def read_answer(self, text):
        job = self.read_job
        if text == b"OK":
            job["confirmed"] = job["sent"]
        elif text != b"RESEND":
            self.read_job = None
            return b""
        if job["confirmed"] >= len(job["data"]):
            self.read_job = None
            return b""
        return self.read_block()

    def cmd_copy(self, flash_address, ram_address, count):
        if self.crp == 2 or (self.crp == 1 and flash_address < SMALL_SECTOR):
            return status(CODE_READ_PROTECTION_ENABLED)
        if not self.unlocked:
            return status(CMD_LOCKED)
        if flash_address % 256:
            return status(DST_ADDR_ERROR)
        if not 0 <= flash_address or flash_address + count > FLASH_SIZE:
            return status(DST_ADDR_NOT_MAPPED)
        if ram_address % 4:
            return status(SRC_ADDR_ERROR)
        if count not in COPY_SIZES:
            return status(COUNT_ERROR)
        region, offset = self.ram_region(ram_address, count)
        if region is None:
            return status(SRC_ADDR_NOT_MAPPED)
        sectors = set(range(sector_of(flash_address), sector_of(flash_address + count - 1) + 1))
        if not sectors <= self.prepared:
            return status(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION)
        for i in range(count):
            self.flash[flash_address + i] &= region[offset + i]
        self.prepared.clear()
        return status(CMD_SUCCESS)

    def cmd_compare(self, first, second, count):
        if self.crp:
            return status(CODE_READ_PROTECTION_ENABLED)
        if first % 4 or second % 4:
            return status(ADDR_ERROR)
        if count % 4:
            return status(COUNT_ERROR)
        a, b = self.memory(first, count), self.memory(second, count)
        if a is None or b is None:
            return status(ADDR_NOT_MAPPED)
        for i in range(count):
            if a[i] != b[i]:
                return status(COMPARE_ERROR) + b"%d\r\n" % (i & ~3)
        return status(CMD_SUCCESS)

    def cmd_go(self, address, mode):
        if self.crp == 2:
            return status(CODE_READ_PROTECTION_ENABLED)
        if not self.unlocked:
            return status(CMD_LOCKED)
        if mode not in ("T", "A"):
            return status(PARAM_ERROR)
        if self.memory(address, 4) is None:
            return status(ADDR_NOT_MAPPED)
        self.go = address
        self.running = True
        return status(CMD_SUCCESS)

    def state(self):
        return {"synced": self.phase == "command", "echo": self.echo, "unlocked": self.unlocked,
                "running": self.running, "go": self.go, "commands": self.commands,
                "resends": self.resends, "checksums": self.checksums, "crp": self.crp,
                "rate": self.rate, "garbled": self.garbled}


def status(code):
    return b"%d\r\n" % code


COMMANDS = {
    "U": (Chip.cmd_unlock, "i"),
    "A": (Chip.cmd_echo, "i"),
    "B": (Chip.cmd_baud, "ii"),
    "J": (Chip.cmd_part_id, ""),
    "K": (Chip.cmd_boot_version, ""),
    "N": (Chip.cmd_serial, ""),
    "P": (Chip.cmd_prepare, "ii"),
    "E": (Chip.cmd_erase, "ii"),
    "I": (Chip.cmd_blank_check, "ii"),
    "W": (Chip.cmd_write, "ii"),
    "R": (Chip.cmd_read, "ii"),
    "C": (Chip.cmd_copy, "iii"),
    "M": (Chip.cmd_compare, "iii"),
    "G": (Chip.cmd_go, "is"),
}


def no_faults():
    return {"ignore_sync": 0, "resend": 0, "fail": {}, "mute": False, "latency": 0,
            "erase_ms": 0}


class Simulator:
    """The chip on a pseudo-terminal, and the control commands on standard input."""

    def __init__(self, chip, baud, dump_path):
        self.chip = chip
        self.dump_path = dump_path
        self.receive = Throttle(baud)
        self.send = Throttle(baud)
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        # The chip keeps the terminal side open too, so that the line stays up between the
        # host's opens and the host finds no hang-up.
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.outbox = queue.Queue()
        threading.Thread(target=self.transmit, daemon=True).start()

    def transmit(self):
        """The chip's sending side, paced on its own."""
        while True:
            since, data = self.outbox.get()
            delay = since + self.chip.faults["latency"] / 1000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.send.carry(len(data), since)
            self.write_all(data)

    def set_throttle(self, baud):
        self.receive.baud = self.send.baud = baud

    def line_rate(self):
        """The rate the host has set on its side of the line."""
        try:
            speed = termios.tcgetattr(self.slave)[4]
        except termios.error:
            return None
        return TERMINAL_RATES.get(speed, "speed code %d" % speed)

    def pump(self):
        try:
            data = os.read(self.master, 4096)
        except (BlockingIOError, OSError):
            return
        arrived = time.monotonic()
        rate = self.line_rate()
        # A throttled line hands the chip a few bytes at a time, as a UART does, so an echo
        # trails the bytes it repeats by no more than that.
        step = RECEIVE_STEP if self.receive.baud else len(data)
        for start in range(0, len(data), step):
            piece = data[start:start + step]
            self.receive.carry(len(piece), arrived)
            answer = self.chip.feed(piece, rate)
            if answer:
                self.outbox.put((time.monotonic(), answer))
            while self.chip.delayed:
                busy_s, later = self.chip.delayed.pop(0)
                self.outbox.put((time.monotonic() + busy_s, later))
        if self.chip.baud_change is not None:
            if self.receive.baud:
                self.set_throttle(self.chip.baud_change)
            self.chip.baud_change = None

    def write_all(self, data):
        while data:
            try:
                went = os.write(self.master, data)
            except BlockingIOError:
                select.select([], [self.master], [], 1.0)
                continue
            data = data[went:]

    def dump(self, path):
        with open(path, "wb") as out:
            out.write(self.chip.flash)

    def control(self, line):
        words = line.split()
        if not words:
            return "error empty command"
        name, args = words[0], words[1:]
        if name == "dump" and len(args) == 1:
            self.dump(args[0])
            return "ok"
        if name == "state":
            return json.dumps(self.chip.state())
        if name == "clear":
            self.chip.faults.update(no_faults())
            return "ok"
        if name == "fault" and args:
            return apply_fault(self, args)
        return "error unknown command"

    def finish(self):
        if self.dump_path:
            self.dump(self.dump_path)

    def run(self):
        control = sys.stdin.buffer
        while True:
            readable, _, _ = select.select([self.master, control], [], [])
            if self.master in readable:
                self.pump()
            if control in readable:
                line = control.readline()
                if not line or line.strip() == b"quit":
                    break
                print(self.control(line.decode()), flush=True)
        self.finish()


def apply_fault(sim, args):
    faults = sim.chip.faults
    kind = args[0]
    try:
        if kind == "ignore_sync" and len(args) == 2:
            faults["ignore_sync"] = int(args[1])
        elif kind == "resend" and len(args) == 2:
            faults["resend"] = int(args[1])
        elif kind == "fail" and len(args) >= 3:
            faults["fail"][" ".join(args[1:-1])] = int(args[-1])
        elif kind == "mute" and len(args) == 1:
            faults["mute"] = True
        elif kind in ("latency", "erase_ms") and len(args) == 2:
            faults[kind] = int(args[1])
        elif kind == "throttle" and len(args) == 2:
            sim.set_throttle(int(args[1]))
        else:
            return "error bad fault"
    except ValueError:
        return "error bad number"
    return "ok"


def initial_flash(args):
    flash = bytearray(b"\xFF" * FLASH_SIZE)
    if args.flash:
        with open(args.flash, "rb") as source:
            data = source.read(FLASH_SIZE)
        flash[:len(data)] = data
    if args.crp:
        flash[CRP_ADDRESS:CRP_ADDRESS + 4] = CRP_WORDS[args.crp].to_bytes(4, "little")
    return flash


def answer_promptly():
    """A boot ROM answers within a millisecond, and the client allows a chip 100 ms of silence.
    On a busy machine a simulator waiting for its turn to run can take longer than that, so it
    asks the scheduler for priority (as root; elsewhere it runs as it is)."""
    try:
        os.nice(-10)
    except OSError:
        pass


def main(argv=None):
    answer_promptly()
    parser = argparse.ArgumentParser(description="LPC ISP boot ROM on a pseudo-terminal")
    parser.add_argument("--dump")
    parser.add_argument("--flash")
    parser.add_argument("--crp", type=int, choices=(1, 2, 3), default=0)
    parser.add_argument("--serial", default=",".join("%d" % w for w in DEFAULT_SERIAL))
    parser.add_argument("--baud", type=int, default=0)
    parser.add_argument("--ignore-sync", type=int, default=0)
    parser.add_argument("--resend", type=int, default=0)
    parser.add_argument("--fail", action="append", default=[], metavar="CMD:CODE")
    parser.add_argument("--mute", action="store_true")
    parser.add_argument("--latency", type=int, default=0)
    parser.add_argument("--erase-ms", type=int, default=0)
    parser.add_argument("--synced", type=int, metavar="BAUD")
    parser.add_argument("--echo-off", action="store_true")
    parser.add_argument("--path-file")
    args = parser.parse_args(argv)
    faults = no_faults()
    faults.update(ignore_sync=args.ignore_sync, resend=args.resend, mute=args.mute,
                  latency=args.latency, erase_ms=args.erase_ms)
    for item in args.fail:
        name, code = item.rsplit(":", 1)
        faults["fail"][" ".join(name.split())] = int(code)
    serial = tuple(int(word, 0) for word in args.serial.split(","))
    chip = Chip(initial_flash(args), serial, faults)
    if args.synced:
        chip.start_synced(args.synced, not args.echo_off)
    sim = Simulator(chip, args.baud, args.dump)
    signal.signal(signal.SIGTERM, lambda *_: (sim.finish(), os._exit(0)))
    if args.path_file:
        with open(args.path_file, "w") as out:
            out.write(sim.path + "\n")
    print("ready pty %s" % sim.path, flush=True)
    sim.run()


if __name__ == "__main__":
    main()
