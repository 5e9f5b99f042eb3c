"""Factory data of the simulated device: the device's side of the factory protocol (command 94).

Every packet's data start with 94 and a control byte: the kind of data (0..15) in the low 4
bits, 0x10 a write, 0x20 the end of a transfer, 0x40 the first packet of a transfer, 0x80 (in a
reply) an error.
  read chunk  [94, kind (| 0x40 first)]                    -> [94, kind, up to 26 bytes]
  write chunk [94, kind | 0x10 (| 0x40 first), 1..26 bytes] -> [94, kind]
  end         [94, 0x20, total (16 bits)]                  -> [94, 0]
  error                                                    -> [94, control | 0x80, code]
A read reply of 26 bytes means more may follow; the reply after the last byte carries none. The
end of a write commits the data when the total is the number of bytes written; the end of a
read checks the total against the bytes sent.

Commands (through the device's command line):
  factory KIND [HEX]      show ("factory HEX") or replace the factory data of a kind
  factoryfail STEP CODE   answer the next read, write or end (STEP) with error CODE
"""

CMD_FACTORY = 94
KIND_MASK, WRITE, END, FIRST, ERROR_FLAG = 0x0F, 0x10, 0x20, 0x40, 0x80
CHUNK = 26

ERR_MODE = 7
ERR_SIZE = 14


class FactoryService:
    """The factory protocol; answer() runs under the device's lock, command() on its input."""

    COMMAND = CMD_FACTORY

    def __init__(self, device):
        self.device = device
        self.data = {}
        self.failures = {}
        # The transfer under way: ("read" | "write", kind, bytes moved or taken).
        self.transfer = None

    def stop(self):
        pass

    def answer(self, data):
        if not data or data[0] != CMD_FACTORY:
            return None
        if len(data) < 2:
            return []
        control = data[1]
        step = "end" if control & END else "write" if control & WRITE else "read"

        def error(code):
            self.transfer = None
            return [bytes([CMD_FACTORY, control | ERROR_FLAG, code])]

        if step in self.failures:
            return error(self.failures.pop(step))
        kind = control & KIND_MASK
        if step == "end":
            return self._end(data, error)
        if control & FIRST or self.transfer is None or self.transfer[:2] != (step, kind):
            if not control & FIRST:
                return error(ERR_MODE)
            self.transfer = (step, kind, 0 if step == "read" else bytearray())
        if step == "read":
            moved = self.transfer[2]
            chunk = self.data.get(kind, b"")[moved:moved + CHUNK]
            self.transfer = (step, kind, moved + len(chunk))
            return [bytes([CMD_FACTORY, kind]) + chunk]
        self.transfer[2].extend(data[2:])
        return [bytes([CMD_FACTORY, kind])]

    def _end(self, data, error):
        if self.transfer is None or len(data) < 4:
            return error(ERR_MODE)
        step, kind, progress = self.transfer
        total = int.from_bytes(bytes(data[2:4]), "big")
        moved = progress if step == "read" else len(progress)
        if total != moved:
            return error(ERR_SIZE)
        if step == "write":
            self.data[kind] = bytes(progress)
        self.transfer = None
        return [bytes([CMD_FACTORY, 0])]

    def command(self, verb, args):
        if verb == "factory":
            kind = int(args[0])
            if len(args) > 1:
                self.data[kind] = bytes.fromhex(args[1])
                return "ok"
            return "factory " + self.data.get(kind, b"").hex().upper()
        if verb == "factoryfail":
            self.failures[args[0]] = int(args[1])
            return "ok"
        return None
