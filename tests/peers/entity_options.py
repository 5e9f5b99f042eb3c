"""Entity options for the simulated device beyond its plain values.

Command (through the device's command line):
    define CMD INDEX OPTION KIND [VALUE] [rw]
KIND is void, byte, short, int or bytes (VALUE in hex for bytes, else a number), or one of
byte/sub, short/sub, int/sub: an option addressed by subindex, whose requests carry the subindex
in data[3] before the value; a get answers the subindex's value (VALUE for every subindex not set
yet) and a set stores it. "rw" lets a set change the option. KIND app is an application's
start option: a set of its 32-bit value is answered as usual, then the application's result,
the value plus 1, follows as a get reply of the next option. KIND slow is a writable 32-bit
option whose every answer comes VALUE milliseconds late (a device busy elsewhere); KIND silent
is an option the device never answers.
"""

import queue
import threading
import time

SUBINDEX_SUFFIX = "/sub"
VALUE_SIZES = {"byte": 1, "short": 2, "int": 4}
GET_FLAG = 0x40
SET_REPLY_FLAGS = 0xC0
ERROR_FLAG = 0x80
ERR_PERMISSION = 12
ERR_SIZE = 14


class SubindexOption:
    """A value per subindex."""

    def __init__(self, kind, value, writable):
        self.size = VALUE_SIZES[kind]
        self.default = value
        self.writable = writable
        self.values = {}

    def answer(self, data):
        command, option_byte, index = data[0], data[1], data[2] & 0x1F
        is_get = bool(option_byte & GET_FLAG)
        reply_option = option_byte & 0x3F if is_get else option_byte | SET_REPLY_FLAGS
        head = bytes([command, reply_option, index])
        if len(data) < 4:
            return [head[:2] + bytes([index | ERROR_FLAG, ERR_SIZE])]
        subindex, value_bytes = data[3], bytes(data[4:])
        if is_get:
            return [head + self.values.get(subindex, self.default).to_bytes(self.size, "big")]
        if not self.writable:
            return [head[:2] + bytes([index | ERROR_FLAG, ERR_PERMISSION])]
        if len(value_bytes) != self.size:
            return [head[:2] + bytes([index | ERROR_FLAG, ERR_SIZE])]
        self.values[subindex] = int.from_bytes(value_bytes, "big")
        return [head + value_bytes]


class AppOption:
    """An application started by a set; its result comes as a reply on the next option."""

    def answer(self, data):
        command, option_byte, index = data[0], data[1], data[2] & 0x1F
        option = option_byte & 0x3F
        if option_byte & GET_FLAG or len(data) != 7:
            return [bytes([command, option_byte & 0xC0 | option, index | ERROR_FLAG, ERR_SIZE])]
        value = int.from_bytes(bytes(data[3:7]), "big")
        result = ((value + 1) & 0xFFFFFFFF).to_bytes(4, "big")
        return [bytes([command, option | SET_REPLY_FLAGS, index]) + bytes(data[3:7]),
                bytes([command, option + 1, index]) + result]


class SlowOption:
    """A 32-bit value that a set changes; each answer comes a delay after its request, in the
    order of the requests, while the device goes on answering everything else."""

    def __init__(self, device, delay_ms):
        self.device = device
        self.delay_s = delay_ms / 1000.0
        self.value = 0
        self.answers = queue.Queue()
        threading.Thread(target=self._send_answers, daemon=True).start()

    def answer(self, data):
        command, option_byte, index = data[0], data[1], data[2] & 0x1F
        option = option_byte & 0x3F
        if option_byte & GET_FLAG:
            reply = bytes([command, option, index]) + self.value.to_bytes(4, "big")
        elif len(data) == 7:
            self.value = int.from_bytes(bytes(data[3:7]), "big")
            reply = bytes([command, option | SET_REPLY_FLAGS, index]) + bytes(data[3:7])
        else:
            reply = bytes([command, option | SET_REPLY_FLAGS, index | ERROR_FLAG, ERR_SIZE])
        self.answers.put((time.monotonic() + self.delay_s, reply))
        return []

    def _send_answers(self):
        while True:
            due, reply = self.answers.get()
            time.sleep(max(0.0, due - time.monotonic()))
            self.device.send_frame(reply)


class SilentOption:
    """An option whose requests are taken and never answered."""

    def answer(self, data):
        return []


def define_subindexed(device, command, index, option, kind, values):
    """Gives the device an option addressed by subindex, with the values of the subindexes
    0, 1, ... (read-only); every other subindex reads 0."""
    service = next(s for s in device.services if isinstance(s, OptionService))
    entry = SubindexOption(kind, 0, False)
    entry.values = dict(enumerate(values))
    service.options[(command, index, option)] = entry


class OptionService:
    """Answers UEI requests to the subindexed options; takes the "define" command."""

    def __init__(self, device):
        self.device = device
        self.options = {}

    def stop(self):
        pass

    def answer(self, data):
        if len(data) < 3:
            return None
        option = self.options.get((data[0], data[2] & 0x1F, data[1] & 0x3F))
        return option.answer(data) if option is not None else None

    def command(self, verb, args):
        if verb != "define":
            return None
        command, index, option = (int(word, 0) for word in args[:3])
        kind = args[3]
        writable = "rw" in args[4:]
        values = [word for word in args[4:] if word != "rw"]
        key = (command, index, option)
        if kind == "app":
            self.options[key] = AppOption()
            return "ok"
        if kind == "slow":
            self.options[key] = SlowOption(self.device, int(values[0]) if values else 0)
            return "ok"
        if kind == "silent":
            self.options[key] = SilentOption()
            return "ok"
        if kind.endswith(SUBINDEX_SUFFIX):
            value = int(values[0], 0) if values else 0
            self.options[key] = SubindexOption(kind[:-len(SUBINDEX_SUFFIX)], value, writable)
            return "ok"
        self.options.pop(key, None)
        if kind == "bytes":
            value = bytes.fromhex(values[0]) if values else b""
        else:
            value = int(values[0], 0) if values else 0
        self.device.define(command, index, option, kind, value, writable)
        return "ok"
