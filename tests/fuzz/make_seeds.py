#!/usr/bin/env python3
"""Writes the hand-made seed inputs of each fuzz target into corpus/<target>/. Findings are
added next to them by hand (named after what they found) and are never rewritten here."""

import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import birdfile  # noqa: E402


def frame(address, data):
    return bytes([address, len(data)]) + bytes(data)


def bird_seeds():
    serial = 0x40F5849A
    full = birdfile.make_bird(version="1.2.3", serial=serial, model="Hickory", image_size=256,
                              loader_size=64, serial_offset=16, descriptor_offset=64,
                              entry_address=0x8001)
    stream = zlib.decompress(full[6:])
    prefix = struct.pack(">BI", 0, serial)
    return {
        "whole_file": struct.pack(">BI", 0, serial) + full,
        "object_stream": struct.pack(">BI", 1, serial) + stream,
        "plain_file": prefix + birdfile.make_bird(image_size=32),
        "cut_zlib": prefix + birdfile.make_bird(image_size=64, zlib_cut=5),
        "wrong_count": struct.pack(">BI", 1, serial) + birdfile.object_stream(
            [birdfile.firmware(0x8000, b"\x01" * 40)], count=3),
    }


def server_seeds():
    def reply(body, status=0):
        return bytes([status]) + body + b"\0"
    return {
        "every_request_answered": b"".join([
            reply(b"ok\n"), reply(b"ok\n1234\nfw-text\r\n"),
            reply(b"ok\n1234;1.2.3\r\n1200;1.10.0\n1100;beta\n"),
            reply(b"ok\n1234;1.2.3\n"), reply(b"ok\nYmlyZA==\n"),
            reply(b"ok\n40F5849A\n0x4D2\n")]),
        "refusals": b"".join([reply(b"no\n"), reply(b"", 0xF4), reply(b"error\n")]),
        "garbled_numbers": b"".join([reply(b"ok\n"), reply(b"ok\n"), reply(b"ok\n-1;x.y.z\n"),
                                     reply(b"ok\n99999999999;1.2\n"), reply(b"ok\n"),
                                     reply(b"ok\nZZZ\n0x\n")]),
    }


def link_seeds():
    sync_answer = frame(8, []) + frame(8, [])
    heartbeat = frame(8, [0, 1])
    reply = frame(8, [0x13, 0x01, 0x00, 0x12, 0x34])
    stream = frame(8, [0x13, 0x01, 0x40, 3] + [0] * 8 + [0, 0, 0, 5, 0])
    return {
        "aligned_traffic": reply + heartbeat + stream,
        "bad_frame_then_sync": bytes([8, 200]) + sync_answer + reply,
        "noise": bytes(range(0, 256, 7)),
    }


def broker_seeds():
    def item(client, data):
        return bytes([client, len(data)]) + bytes(data)
    sequence = [item(0, frame(8, [0x13, 0x05, 0x20] + [0xAA] * 24 + [0x81])),
                item(0, frame(8, [0x13, 0x05, 0x20] + [0xBB] * 24 + [0x82])),
                item(0, frame(8, [0x13, 0x05, 0x20, 1, 2, 3]))]
    return {
        "byte_sequence": b"".join(sequence),
        "commands_and_requests": item(1, [1, 0, 2]) + item(2, frame(8, [0x13, 0x01, 0x20]))
        + item(3, [0, 0, 1]),
    }


def module_seeds():
    def step(operation, option, argument, packets):
        run = bytes([operation, option, argument, len(packets) - 1])
        for size, flags, data in packets:
            run += bytes([size - 3, flags]) + bytes(data).ljust(size, b"\0")
        return run
    return {
        "plain_replies": bytes([3, 0]) + step(0, 0, 0, [(7, 0, [0x5F, 0, 0, 0, 0, 4, 0xD2])])
        + step(4, 1, 0, [(4, 0, [3, 1, 0, 9])]) + step(5, 2, 0, [(5, 0, [3, 2, 0, 1, 2])])
        + step(6, 3, 1, [(8, 0, [3, 3, 0, 1, 0, 0, 0, 7])]),
        "error_and_sequence": bytes([3, 0]) + step(4, 1, 0, [(4, 0x80, [3, 1, 0x80, 5])])
        + step(7, 4, 10, [(28, 0, [3, 4, 0] + [0x41] * 24 + [0x81]),
                          (10, 0, [3, 4, 0] + [0x42] * 6 + [0x02])]),
    }


SEEDS = {
    "attribute_file": {
        "store_entry": b"CREATED_TIME=Wed Jan 02 02:03:55 1980\nLATEST_DOWNLOAD=1234\n"
                       b"LAST_DOWNLOAD_DATE=Wed Jan 02 02:03:55 1980\n",
        "odd_lines": b"# comment\n  key = value with = sign \r\n=novalue\nx\n\n\tTAB\t=\t1\n",
    },
    "base64": {"text": b"YmlyZAEBeJw=", "padding": b"YQ==", "bad": b"Y=Q=", "empty": b""},
    "bird_file": bird_seeds(),
    "broker_frames": broker_seeds(),
    "command_line": {
        "get_and_update": b"-G\0-U\0-d\00040F5849A\0-b\0001234",
        "recover": b"-U\0-t\0RECOVER\0-p\0/dev/ttyS0\0-X\x000xFFFF",
        "server_and_store": b"-B\0-d\0DEADBEEF\0-s\0http://127.0.0.1:1/u\0-r\0/tmp/x\0-OVERRIDE",
    },
    "link_receive": link_seeds(),
    "module_replies": module_seeds(),
    "packets": {
        "uei_replies": frame(8, [0x13, 1, 0]) + frame(8, [0x13, 1, 0, 7])
        + frame(8, [0x13, 1, 0, 1, 2]) + frame(8, [0x13, 1, 0x80, 5])
        + frame(8, [0x13, 1, 0, 1, 2, 3, 4]),
        "stream_sample": frame(8, [0x13, 1, 0x40, 7, 2] + [0] * 8 + [0, 0, 0, 5, 0]),
        "byte_sequence": frame(8, [0x13, 5, 0] + [0x41] * 24 + [0x81]),
    },
    "server_replies": server_seeds(),
    "version_text": {
        "legacy": struct.pack(">IB", 0x12000005, 16) + b"1.2.3\0" + b"1.10.0\0" + b"0.9.255",
        "current": struct.pack(">IB", 0x2F020F03, 3) + b"2.15.3\0" + b" +1.-2.3\0" + b"x.y",
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed_" + name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
