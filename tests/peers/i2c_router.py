"""A routing device: a simulated device with further modules behind it on its I2C bus.

The host talks to the router over the router's own transport. Frames the host addresses to
another module address travel over the bus to the module at that address, and the module's
answers come back through the router with the module's own address; a frame for an address
where no module sits is lost, as it would be on a real bus.

The router answers I2C transfers (command 8, not a UEI) from the device's side:
  write     [8, index, address, length, speed, bytes...] -> [8, index, address, 0, status]
  read      [8, index, address | 1, length, speed]       -> [8, index, address | 1, n, status,
                                                              n bytes]
  pull-up   [8, index, 1, enable]                        -> [8, index, 1, enable, 0]
status is 0 when a module acknowledged its address, else 0x80 | code (no module: vErrNotFound).
A module that acknowledges its address can still be silent to every forwarded frame.

Its system entity also takes "route to me" (option 20, a byte set).

A module added with late=True answers its build query late, as a slow module in the field does:
its answer comes only when the host next speaks to it, after the host has stopped waiting, and
ahead of the answer to that next request.

    router = SimDevice(address=2, serial=0x11110001)
    bus = I2CBus(router)
    bus.add(SimDevice(address=0x10, serial=0x22220001))
"""

import queue
import threading

from sim_device import BYTE, CMD_INFO, CMD_SYSTEM, frame_bytes

CMD_I2C = 8
OPTION_ROUTE_TO_ME = 20
OPTION_ROUTER = 2
PULLUP_TARGET = 1
STATUS_ACK = 0
STATUS_ERROR = 0x80
ERR_NOT_FOUND = 3
ERR_SIZE = 14
MAX_TRANSFER = 23
BUILD_QUERY = bytes([CMD_INFO, 0xFF])


class I2CBus:
    """The bus behind one router: modules by address, and a worker that carries frames."""

    def __init__(self, router):
        self.router = router
        self.modules = {}
        self._late = set()
        self._held = {}
        self._frames = queue.Queue()
        router.services.append(self)
        router.on_foreign = self._take_foreign
        router.define(CMD_SYSTEM, 0, OPTION_ROUTE_TO_ME, BYTE, 0, writable=True)
        self._worker = threading.Thread(target=self._carry, daemon=True)
        self._worker.start()

    def add(self, module, late=False):
        """Puts a module on the bus; its answers go to the host through the router."""
        self.modules[module.address] = module
        if late:
            self._late.add(module.address)
        module.define(CMD_SYSTEM, 0, OPTION_ROUTER, BYTE, self.router.address, writable=True)
        module.attach(self.router.send_raw)
        module.start()
        return module

    def stop(self):
        if self._worker.is_alive():
            self._frames.put(None)
            self._worker.join(2.0)
        for module in self.modules.values():
            module.stop()

    # ---- as a service of the router's ----

    def answer(self, data):
        return self._answer_i2c(data) if data[0] == CMD_I2C else None

    def command(self, verb, args):
        """"module ADDRESS VERB ARGS...": a command of the services of the module at ADDRESS."""
        if verb != "module":
            return None
        module = self.modules.get(int(args[0]) if args else None)
        if module is None or len(args) < 2:
            raise ValueError("no module command for " + " ".join(args))
        for service in module.services:
            answer = service.command(args[1], args[2:])
            if answer is not None:
                return answer
        raise ValueError("unknown module command " + args[1])

    # ---- from the router's side, under its lock: nothing here may send ----

    def _take_foreign(self, address, data):
        self._frames.put((address, bytes(data)))

    def _answer_i2c(self, data):
        if len(data) == 4 and data[2] == PULLUP_TARGET:
            return [bytes(data) + bytes([STATUS_ACK])]
        if len(data) < 5:
            return []
        index, target, length = data[1], data[2], data[3]
        head = bytes([CMD_I2C, index, target])
        if length > MAX_TRANSFER:
            return [head + bytes([0, STATUS_ERROR | ERR_SIZE])]
        present = (target & 0xFE) in self.modules
        status = STATUS_ACK if present else STATUS_ERROR | ERR_NOT_FOUND
        if target & 1 and present:
            return [head + bytes([length, status]) + bytes(length)]
        return [head + bytes([0, status])]

    # ---- the bus worker ----

    def _carry(self):
        while True:
            item = self._frames.get()
            if item is None:
                return
            address, data = item
            module = self.modules.get(address)
            if module is None:
                continue
            if address in self._late and data[:2] == BUILD_QUERY:
                self._held.setdefault(address, []).append(data)
                continue
            for held in self._held.pop(address, []):
                module.feed(frame_bytes(address, held))
            module.feed(frame_bytes(address, data))
