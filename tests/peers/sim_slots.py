"""Store slots of the simulated device: the device's side of the slot protocol (command 4).

Every packet's data start with 4 and a sub-command; a reply repeats the sub-command, with bit 7
set when it reports an error:
  1 capacity  [4, 1, store, slot]         -> [4, 1, store, slot, capacity (16 bits)]
  2 size      [4, 2, store, slot]         -> [4, 2, store, slot, size (16 bits)]
  3 open read [4, 3, store, slot]         -> [4, 3, store, slot, handle]
  4 open write[4, 4, store, slot]         -> [4, 4, store, slot, handle]
  6 read      [4, 6, handle]              -> [4, 6, handle, 0..25 bytes] (none left: 0 bytes)
  7 write     [4, 7, handle, 1..25 bytes] -> [4, 7, handle, checksum (low 8 bits of the sum)]
  8 close     [4, 8, handle]              -> [4, 8, handle, 0]
Errors: [4, sub | 0x80, store, slot, code] for 1 to 4, [4, sub | 0x80, handle, code] otherwise.
A slot opened for writing takes its new contents at the close, replacing the old ones, unless
the device refused one of the writes.

The device has stores 0..3 of slots 0..7, each of 512 bytes unless set otherwise.

Commands (through the device's command line):
  slot STORE SLOT [HEX]       show ("slot HEX") or replace a slot's contents
  slotcapacity STORE SLOT N   give a slot another capacity
  slotfail SUB CODE           answer the next request of sub-command SUB with error CODE
  slotbadsum                  answer the next write with a wrong checksum
  slotmute SUB                leave the next request of sub-command SUB unanswered
  slotslow SUB MS             answer the next request of sub-command SUB MS milliseconds late
  slothandles                 "slothandles N": the handles open now
"""

import threading

CMD_SLOT = 4
ERROR_FLAG = 0x80
CAPACITY, SIZE, OPEN_READ, OPEN_WRITE, READ, WRITE, CLOSE = 1, 2, 3, 4, 6, 7, 8
CHUNK = 25
STORES, SLOTS, DEFAULT_CAPACITY = 4, 8, 512

ERR_PARAM = 2
ERR_MODE = 7
ERR_RANGE = 13
ERR_SIZE = 14


class _Handle:
    def __init__(self, place, writing):
        self.place = place
        self.writing = writing
        self.position = 0
        self.written = bytearray()
        # A write the device refused spoils the transfer: the close then keeps the old contents.
        self.spoiled = False


class SlotService:
    """The slot protocol; answer() runs under the device's lock, command() on its input."""

    COMMAND = CMD_SLOT

    def __init__(self, device):
        self.device = device
        self.contents = {}
        self.capacities = {}
        self.handles = {}
        self.next_handle = 1
        self.failures = {}
        self.muted = set()
        self.delays = {}
        self.bad_checksum = False

    def stop(self):
        pass

    # ---- the protocol ----

    def answer(self, data):
        if not data or data[0] != CMD_SLOT:
            return None
        if len(data) < 3:
            return []
        sub = data[1]
        by_slot = sub in (CAPACITY, SIZE, OPEN_READ, OPEN_WRITE)
        if by_slot and len(data) < 4:
            return []
        echo = bytes(data[2:4] if by_slot else data[2:3])

        def error(code):
            return [bytes([CMD_SLOT, sub | ERROR_FLAG]) + echo + bytes([code])]

        if sub in self.muted:
            self.muted.discard(sub)
            return []
        if sub in self.delays:
            replies = self._answer(sub, data, by_slot, echo, error)
            timer = threading.Timer(self.delays.pop(sub) / 1000.0, self._send_late, [replies])
            timer.daemon = True
            timer.start()
            return []
        return self._answer(sub, data, by_slot, echo, error)

    def _send_late(self, replies):
        for reply in replies:
            self.device.send_frame(reply)

    def _answer(self, sub, data, by_slot, echo, error):
        if sub in self.failures:
            if sub == WRITE and data[2] in self.handles:
                self.handles[data[2]].spoiled = True
            return error(self.failures.pop(sub))
        if by_slot:
            place = (data[2], data[3])
            if place[0] >= STORES or place[1] >= SLOTS:
                return error(ERR_RANGE)
            return [bytes([CMD_SLOT, sub]) + echo + self._slot_answer(sub, place)]
        handle = self.handles.get(data[2])
        if handle is None:
            return error(ERR_PARAM)
        return self._handle_answer(sub, data, handle, echo, error)

    def _slot_answer(self, sub, place):
        if sub == CAPACITY:
            return self._capacity(place).to_bytes(2, "big")
        if sub == SIZE:
            return len(self.contents.get(place, b"")).to_bytes(2, "big")
        number = self.next_handle
        self.next_handle = self.next_handle % 255 + 1
        self.handles[number] = _Handle(place, writing=sub == OPEN_WRITE)
        return bytes([number])

    def _handle_answer(self, sub, data, handle, echo, error):
        head = bytes([CMD_SLOT, sub]) + echo
        if sub == READ:
            if handle.writing:
                return error(ERR_MODE)
            stored = self.contents.get(handle.place, b"")
            chunk = stored[handle.position:handle.position + CHUNK]
            handle.position += len(chunk)
            return [head + chunk]
        if sub == WRITE:
            payload = bytes(data[3:])
            if not handle.writing:
                return error(ERR_MODE)
            if len(handle.written) + len(payload) > self._capacity(handle.place):
                handle.spoiled = True
                return error(ERR_SIZE)
            handle.written += payload
            checksum = sum(payload) & 0xFF
            if self.bad_checksum:
                self.bad_checksum = False
                checksum ^= 0xFF
            return [head + bytes([checksum])]
        if sub == CLOSE:
            del self.handles[data[2]]
            if handle.writing and not handle.spoiled:
                self.contents[handle.place] = bytes(handle.written)
            return [head + b"\x00"]
        return error(ERR_PARAM)

    def _capacity(self, place):
        return self.capacities.get(place, DEFAULT_CAPACITY)

    # ---- commands ----

    def command(self, verb, args):
        if verb == "slot":
            place = (int(args[0]), int(args[1]))
            if len(args) > 2:
                self.contents[place] = bytes.fromhex(args[2])
                return "ok"
            return "slot " + self.contents.get(place, b"").hex().upper()
        if verb == "slotcapacity":
            self.capacities[(int(args[0]), int(args[1]))] = int(args[2])
        elif verb == "slotfail":
            self.failures[int(args[0])] = int(args[1])
        elif verb == "slotbadsum":
            self.bad_checksum = True
        elif verb == "slotmute":
            self.muted.add(int(args[0]))
        elif verb == "slotslow":
            self.delays[int(args[0])] = int(args[1])
        elif verb == "slothandles":
            return "slothandles %d" % len(self.handles)
        else:
            return None
        return "ok"
