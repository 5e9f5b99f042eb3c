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


def lpc_isp_seeds():
    # After each write the chip answers: a head byte (0x80: echo first, and the length), then
    # the reply.
    def reply(text, echo=False):
        return bytes([(0x80 if echo else 0) | len(text)]) + text
    ok = reply(b"0\r\n")
    synchronise = b"\0" + reply(b"Synchronized\r\n") + reply(b"OK\r\n", True) \
        + reply(b"OK\r\n", True)
    identify = b"\x01" + reply(b"0\r\n1234\r\n5678\r\n0x1F\r\n4294967295\r\n", True)
    write8 = b"\x04\x00\x08" + ok + reply(b"") + reply(b"RESEND\r\n") + reply(b"") \
        + reply(b"OK\r\n")
    return {
        "synchronise_and_identify": b"\x06" + synchronise + identify,
        "flash_session": b"\x06" + b"\x03\0\0" + reply(b"0\r\n", True)
        + b"\x13\x00\x1d" + reply(b"0\r\n", True) + b"\x23\x00\x1d" + reply(b"0\r\n", True)
        + b"\x02" + reply(b"0\r\n", True) + write8 + b"\x33\x01\x00\x00\x00\x00\x10\x00"
        + ok + b"\x82" + ok + b"\x05\0\0\0\0" + reply(b""),
        "refusals": b"\x02" + b"\x03\0\0" + reply(b"U 2313\r\n19\r\n", True)
        + b"\x13\x05\x03" + b"\x33\x00\x00\x01\x00\x00\x10\x01" + b"\x02" + reply(b"0\r\n")
        + b"\x01" + reply(b"9\r\n", True),
        "resends_exhausted": b"\x06" + b"\x02" + reply(b"0\r\n", True) + b"\x04\x00\x08" + ok
        + (reply(b"") + reply(b"RESEND\r\n")) * 3,
        "line_reads": b"\x07" + b"\x06\x05\x20" + reply(b"\n\n12345\r\n")
        + b"\x07\x40\x0e" + b"Synchronized\r\n\0" + reply(b"\r\0Synchronized\r\n")
        + b"\x08" + b"A 1\r\n\0\x04" + reply(b"A x 1\r") + b"\x89" + b"?\0" + reply(b"?", True)
        + b"\x06\x01\x03" + reply(b"0\r\n"),
    }


def sdp_seeds():
    def hid(report_id, data):
        return bytes([report_id, len(data)]) + bytes(data)

    def hid_status(word):
        return b"\x02" + hid(3, [0x56, 0x78, 0x78, 0x56]) \
            + hid(4, list(struct.pack("<I", word)) + [0] * 60)

    def serial_status(word):
        return b"\x01\x08" + bytes([0x56, 0x78, 0x78, 0x56]) + struct.pack("<I", word)
    # A write of 4 bytes: the status asked for (the write taken, the reply), the command and
    # one data report taken with nothing said during them, then the completion.
    write4 = b"\x01\x00\x04\x00\x91\x00\x00\0"
    hid_write = write4 + hid_status(0xF0F0F0F0) + b"\0\0\0" + hid_status(0x88888888)
    serial_write = write4 + serial_status(0xF0F0F0F0) + b"\0\0\0" + serial_status(0x88888888)
    jump = b"\x02\x20\x00\x04\x00\0\0"
    return {
        "hid_session": b"\x01" + b"\0\0" + hid_status(0x12345678) + hid_write + jump,
        "serial_session": b"\0" + b"\0\0" + serial_status(0x12345678) + serial_write + jump,
        "odd_reports": b"\x01" + b"\x03\x00\x03" + hid(4, [0] * 64) + hid(3, [1, 2]) + hid(5, [])
        + b"\x03\x02\x02" + hid(3, [9]) + hid(4, [0x88] * 64)
        + b"\0\0\x03" + hid(3, [1, 2, 3, 4]) + hid(4, [0] * 63) + hid(4, [0]),
        "serial_pieces": b"\0" + b"\x03\x0f\x02\x04abcd\x20" + bytes(range(32))
        + b"\0\0\x01\x07" + b"1234567",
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
    "lpc_isp_replies": lpc_isp_seeds(),
    "module_replies": module_seeds(),
    "packets": {
        "uei_replies": frame(8, [0x13, 1, 0]) + frame(8, [0x13, 1, 0, 7])
        + frame(8, [0x13, 1, 0, 1, 2]) + frame(8, [0x13, 1, 0x80, 5])
        + frame(8, [0x13, 1, 0, 1, 2, 3, 4]),
        "stream_sample": frame(8, [0x13, 1, 0x40, 7, 2] + [0] * 8 + [0, 0, 0, 5, 0]),
        "byte_sequence": frame(8, [0x13, 5, 0] + [0x41] * 24 + [0x81]),
    },
    "sdp_replies": sdp_seeds(),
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
