"""Streaming of the simulated device: the stream entity (command 93) and the samples it sends.

The host asks with UEIs to the stream entity, index 0:
  get option 1       [93, 0x41, 0x20]          -> [93, 0x01, 0x00, 1 when any stream is on]
  set option 1 (on)  [93, 0x81, 0x20, key (4)] -> [93, 0xC1, 0x00, key]
  set option 2 (off) [93, 0x82, 0x20, key (4)] -> [93, 0xC2, 0x00, key]
  refusal                                      -> [93, reply option, 0x80, code]
The key's bytes are module, command, option and index; 0xFF in the last three stands for every
value. Switching off removes every stream the key matches.

Once started, the device sends samples of every stream that is on: [command, option, index |
0x40, kind, (subindex,) timestamp (8), value, 0]. Sample number n of a stream carries the value
n (cut to the kind's width) and the timestamp n << 32 | (n * 0x9E3779B1 mod 2^32), so a receiver
can tell a sample that was corrupted on its way. A wildcard option or index is filled with 1, 2
and 3 in turn, a wildcard command with 0x12.

Commands (through the device's command line):
  stream start RATE [COUNT] [KIND]  send RATE rounds a second (0: as fast as the transport takes
                                    them), one sample of each stream a round, COUNT rounds in
                                    all (0: until stopped), of sample KIND (default 3, u32)
  stream stop                       stop sending
  stream stats                      "stream sent=N running=0|1 streams=N"
  streamfail CODE                   refuse the next switch on or off with error CODE
"""

import threading
import time

CMD_STREAM = 93
GET_FLAG, SET_FLAG, SET_REPLY_FLAGS = 0x40, 0x80, 0xC0
REQUEST_FLAG, STREAM_FLAG, ERROR_FLAG = 0x20, 0x40, 0x80
OPTION_STATE, OPTION_ON, OPTION_OFF = 1, 1, 2
WILDCARD = 0xFF
TIMESTAMP_MIX = 0x9E3779B1
VALUE_BYTES = {1: 1, 2: 2, 3: 4, 5: 1, 6: 2, 7: 4}
SUBINDEX_KINDS = (5, 6, 7)
# Rounds sent in one write at most, so a fast stream still lets other frames through.
BATCH = 64

ERR_INVALID_OPTION = 29


def sample_data(command, option, index, number, kind=3, subindex=0):
    """The data of sample `number` of a stream."""
    value = number & ((1 << (8 * VALUE_BYTES[kind])) - 1)
    timestamp = (number & 0xFFFFFFFF) << 32 | (number * TIMESTAMP_MIX) & 0xFFFFFFFF
    head = bytes([command, option & 0x3F, (index & 0x1F) | STREAM_FLAG, kind])
    if kind in SUBINDEX_KINDS:
        head += bytes([subindex])
    return head + timestamp.to_bytes(8, "big") + value.to_bytes(VALUE_BYTES[kind], "big") + b"\0"


def _matches(pattern, key):
    return all(p == WILDCARD or p == k for p, k in zip(pattern, key))


class StreamService:
    """The stream entity and the sample sender."""

    COMMAND = CMD_STREAM

    def __init__(self, device):
        self.device = device
        self._lock = threading.Lock()
        self.streams = []
        self.failure = None
        self.sent = 0
        self._thread = None
        self._stop = threading.Event()

    # ---- the stream entity, under the device's lock ----

    def answer(self, data):
        if len(data) < 3 or data[0] != CMD_STREAM:
            return None
        option_byte, index = data[1], data[2] & 0x1F
        flags, option = option_byte & 0xC0, option_byte & 0x3F
        reply_option = option | SET_REPLY_FLAGS if flags == SET_FLAG else option

        def error(code):
            return [bytes([CMD_STREAM, reply_option, index | ERROR_FLAG, code])]

        if flags == GET_FLAG and option == OPTION_STATE:
            with self._lock:
                on = 1 if self.streams else 0
            return [bytes([CMD_STREAM, option, index, on])]
        if flags != SET_FLAG or option not in (OPTION_ON, OPTION_OFF) or len(data) != 7:
            return error(ERR_INVALID_OPTION)
        if self.failure is not None:
            code, self.failure = self.failure, None
            return error(code)
        key = tuple(data[4:7])
        with self._lock:
            if option == OPTION_ON:
                if key not in self.streams:
                    self.streams.append(key)
            else:
                self.streams = [s for s in self.streams if not _matches(key, s)]
        return [bytes([CMD_STREAM, reply_option, index]) + bytes(data[3:7])]

    # ---- sending ----

    def start(self, rate, count, kind):
        self.stop()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._send_loop, args=(rate, count, kind),
                                        daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None

    def _round(self, number, kind):
        """The frames of one round: one sample of each stream that is on."""
        with self._lock:
            streams = list(self.streams)
        filler = number % 3 + 1
        return [self._frame(sample_data(0x12 if command == WILDCARD else command,
                                        filler if option == WILDCARD else option,
                                        filler if index == WILDCARD else index,
                                        number, kind, filler))
                for command, option, index in streams]

    def _frame(self, data):
        return bytes([self.device.address, len(data)]) + data

    def _send_loop(self, rate, count, kind):
        started = time.monotonic()
        rounds = 0
        while not self._stop.is_set() and (count == 0 or rounds < count):
            due = BATCH if rate == 0 else int((time.monotonic() - started) * rate) - rounds
            due = min(due, BATCH, count - rounds if count else BATCH)
            if due <= 0:
                time.sleep(0.001)
                continue
            frames = [frame for n in range(due) for frame in self._round(rounds + n, kind)]
            if frames and not self.device.send_raw(b"".join(frames)):
                time.sleep(0.001)
                continue
            rounds += due
            with self._lock:
                self.sent += len(frames)

    # ---- commands ----

    def command(self, verb, args):
        if verb == "streamfail":
            self.failure = int(args[0])
            return "ok"
        if verb != "stream":
            return None
        action = args[0]
        if action == "start":
            rate = int(args[1])
            count = int(args[2]) if len(args) > 2 else 0
            kind = int(args[3]) if len(args) > 3 else 3
            self.start(rate, count, kind)
        elif action == "stop":
            self.stop()
        elif action == "stats":
            with self._lock:
                return "stream sent=%d running=%d streams=%d" % (
                    self.sent, int(self._thread is not None and self._thread.is_alive()),
                    len(self.streams))
        else:
            raise ValueError("unknown stream action " + action)
        return "ok"
