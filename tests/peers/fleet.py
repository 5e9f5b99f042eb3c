#!/usr/bin/env python3
"""Starts a fleet of simulated devices described by one fleet file.

A fleet file is an INI file with one section per device, named by its serial number in hex:

    [40F5849A]
    transport = tcp          ; tcp (default), usb or pty
    ip = 10.213.0.2          ; tcp: the host address it serves on (default 127.0.0.1)
    port = 0                 ; tcp: the port (default: any free one)
    model = 4                ; model code (default 4)
    version = 1.2.3          ; firmware version (default 1.2.3)
    build = 1234             ; firmware build number (default 1234)
    build_option = 0         ; 0: firmware that, as older builds, has no system entity option
                             ; 43 and tells its build only through the module information query
    address = 6              ; module address (default 6; routers usually 2)
    fault = held             ; held: another program holds the device (usb);
                             ; silent: acknowledged on the bus but never answers;
                             ; late: a module on a bus that answers its build query late
    router = 11110001        ; makes this device a module on that router's I2C bus
    fingerprint = 1 2 3 4    ; the chip's identifier words, read as the system entity's option
                             ; 39 with the subindexes 0 to 3 (as a started i.MX live loader)
    bird = 1001.bird         ; upgrade keys (bird, upgrade_fault, block_size, restart_ms,
                             ; reboot_ms, live_loader, dump): see sim_upgrade.configure_section

Every USB device sits on one simulated USB bus; TCP devices on a non-loopback address also
answer the network discovery probe (run such fleets inside scripts/netns-run only).

Command line:
    fleet.py FLEET [--usb-socket PATH]                 prints one line per device,
        "ready tcp IP PORT SERIAL", "ready usb SOCKET SERIAL", "ready pty PATH SERIAL" or
        "ready module ROUTER ADDRESS SERIAL", then "fleet ready", and runs until "quit" or the
        end of its standard input;
    fleet.py FLEET [--usb-socket PATH] -- COMMAND ...  runs COMMAND while the fleet is up
        (with QM_USB_SIM naming the USB bus when the fleet has USB devices), writes the ready
        lines to standard error, and exits with the command's exit code.
"""

import argparse
import configparser
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import entity_options  # noqa: E402
import i2c_router  # noqa: E402
import sim_device  # noqa: E402
import sim_probe  # noqa: E402
import sim_upgrade  # noqa: E402
import usb_bus_sim  # noqa: E402

LOOPBACK = "127.0.0.1"
CMD_SYSTEM = 3
IDENTIFIER_OPTION = 39


def _number(text):
    return int(text, 0)


class DeviceSpec:
    """One section of a fleet file."""

    def __init__(self, serial_text, section):
        self.serial = int(serial_text, 16)
        self.transport = section.get("transport", "tcp")
        self.ip = section.get("ip", LOOPBACK)
        self.port = _number(section.get("port", "0"))
        self.model = _number(section.get("model", "4"))
        self.version = section.get("version", "1.2.3")
        self.build = _number(section.get("build", "1234"))
        self.build_option = section.get("build_option", "1") != "0"
        self.address = _number(section.get("address", "6"))
        self.fault = section.get("fault", "")
        router = section.get("router")
        self.router = int(router, 16) if router else None
        self.section = section
        if self.transport not in ("tcp", "usb", "pty"):
            raise ValueError("device %s: unknown transport %s" % (serial_text, self.transport))

    def make_device(self):
        major, minor, patch = (int(part) for part in self.version.split("."))
        device = sim_device.SimDevice(address=self.address, serial=self.serial, model=self.model,
                                      version=sim_device.version_word(major, minor, patch),
                                      build=self.build, build_option=self.build_option)
        sim_upgrade.configure_section(device.upgrade, self.section)
        words = [_number(word) for word in self.section.get("fingerprint", "").split()]
        if words:
            entity_options.define_subindexed(device, CMD_SYSTEM, 0, IDENTIFIER_OPTION, "int",
                                             words)
        return device


def read_fleet(path):
    parser = configparser.ConfigParser(inline_comment_prefixes=(";", "#"))
    with open(path) as source:
        parser.read_file(source)
    return [DeviceSpec(name, parser[name]) for name in parser.sections()]


class Fleet:
    """The running devices of one fleet file."""

    def __init__(self, specs, usb_socket=None, bus=None):
        """bus: a running simulated USB bus (usb_bus_sim.UsbBusSimulator) to plug the USB
        devices into, left running when the fleet stops; by default the fleet serves its own."""
        self.specs = specs
        self._directory = None
        self._own_bus = bus is None
        if bus is not None:
            usb_socket = bus.socket_path
        elif usb_socket is None and any(s.transport == "usb" and s.router is None
                                        for s in specs):
            self._directory = tempfile.TemporaryDirectory(prefix="qm-fleet-")
            usb_socket = os.path.join(self._directory.name, "usb.sock")
        self.usb_socket = usb_socket
        self.bus = bus
        self.devices = {}
        self.ready_lines = []
        self._transports = []
        self._buses = []
        self._responders = []

    def start(self):
        if self.usb_socket is not None and self._own_bus:
            # QM_USB_SIM_TCP: the bus is served on loopback TCP, the form a Windows program has.
            if os.environ.get("QM_USB_SIM_TCP"):
                self.bus = usb_bus_sim.UsbBusSimulator(tcp_port=0)
            else:
                self.bus = usb_bus_sim.UsbBusSimulator(self.usb_socket)
            self.bus.start()
        for spec in self.specs:
            if spec.router is None:
                self._start_direct(spec)
        for spec in self.specs:
            if spec.router is not None:
                self._start_module(spec)
        self._start_probe_responders()
        return self

    def stop(self):
        for responder in self._responders:
            responder.stop()
        for bus in self._buses:
            bus.stop()
        for transport in self._transports:
            transport.stop()
        if self.bus is not None and self._own_bus:
            self.bus.stop()
        if self._directory is not None:
            self._directory.cleanup()

    def _start_direct(self, spec):
        device = spec.make_device()
        if spec.transport == "tcp":
            transport = sim_device.TcpTransport(device, spec.port, spec.ip)
        elif spec.transport == "pty":
            transport = sim_device.PtyTransport(device)
        else:
            transport = sim_device.UsbTransport(device, bus=self.bus)
        transport.start()
        self._transports.append(transport)
        if spec.transport == "usb" and spec.fault == "held":
            self.bus.hold(transport.bus_device)
        if spec.fault == "silent":
            device.silent()
        self.devices[spec.serial] = device
        line = "ready " + transport.endpoint
        if spec.transport != "usb":  # a USB endpoint names the serial number already
            line += " %08X" % spec.serial
        self.ready_lines.append(line)

    def _start_module(self, spec):
        router = self.devices.get(spec.router)
        if router is None:
            raise ValueError("module %08X: no router %08X in the fleet" % (spec.serial,
                                                                           spec.router))
        bus = self._bus_of(router)
        module = bus.add(spec.make_device(), late=spec.fault == "late")
        if spec.fault == "silent":
            module.silent()
        self.devices[spec.serial] = module
        self.ready_lines.append("ready module %08X %d %08X" % (spec.router, spec.address,
                                                               spec.serial))

    def _bus_of(self, router):
        for bus in self._buses:
            if bus.router is router:
                return bus
        bus = i2c_router.I2CBus(router)
        self._buses.append(bus)
        return bus

    def _start_probe_responders(self):
        for spec in self.specs:
            if spec.router is None and spec.transport == "tcp" and spec.ip != LOOPBACK:
                device = self.devices[spec.serial]
                responder = sim_probe.ProbeResponder(device, spec.ip, device.transport.port)
                responder.start()
                self._responders.append(responder)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _parse(argv):
    command = []
    if "--" in argv:
        cut = argv.index("--")
        argv, command = argv[:cut], argv[cut + 1:]
    parser = argparse.ArgumentParser(description="Starts the simulated devices of a fleet file")
    parser.add_argument("fleet", help="the fleet file")
    parser.add_argument("--usb-socket", help="where the simulated USB bus listens")
    options = parser.parse_args(argv)
    options.command = command
    return options


def main(argv=None):
    options = _parse(sys.argv[1:] if argv is None else argv)
    try:
        fleet = Fleet(read_fleet(options.fleet), options.usb_socket)
    except (OSError, ValueError, configparser.Error) as error:
        print("error", error, file=sys.stderr)
        return 2
    with fleet:
        if options.command:
            for line in fleet.ready_lines:
                print(line, file=sys.stderr, flush=True)
            environment = dict(os.environ)
            if fleet.bus is not None:
                environment["QM_USB_SIM"] = fleet.bus.address
            return subprocess.call(options.command, env=environment)
        for line in fleet.ready_lines:
            print(line, flush=True)
        print("fleet ready", flush=True)
        usb_bus_sim.serve_commands(lambda words: "error unknown command " + words[0])
    print("bye", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
