#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a meaningful input in the target's own input layout (see the
comment at the top of fuzz/fuzz_<target>.cpp and fuzz/fuzz_support.h): whole
valid exchanges, a valid image, a valid parameter file and command lines, the
stand-in's scenarios. Run it again after changing a layout:

    python3 fuzz/make_seeds.py
"""
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"

# Reply control bits of the scripted line (fuzz_support.h).
CRC, ECHO, LENGTH, PROXY, CHAINED = 0x01, 0x02, 0x04, 0x08, 0x10


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def reply(control, payload):
    payload = bytes(payload)
    assert len(payload) < 256
    return bytes([control, len(payload)]) + payload


def line(flags, *replies):
    return bytes([flags]) + b"".join(replies)


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def packet():
    def exchanges(*pairs):
        out = bytes([len(pairs) - 1])
        for kind, n in pairs:
            out += bytes([kind]) + be16(n + 4)
        return out

    body = bytes(range(8))
    write("packet", "whole", exchanges((0, 12)) + line(0, reply(CRC | ECHO, body)))
    write("packet", "pieces", exchanges((1, 12)) + line(0, reply(CRC | ECHO, body)))
    write("packet", "length-header", exchanges((0x10, 12)) + line(1, reply(CRC | ECHO | LENGTH, body)))
    write("packet", "proxy", exchanges((0, 12)) + line(2, reply(CRC | ECHO | PROXY | LENGTH, body)))
    # Noise in front of the frame: the bad CRC makes the link slide onto it.
    write("packet", "slide", exchanges((0, 12), (0, 12)) +
          line(1, reply(0, b"\x55\xAA\x01"), reply(CRC | ECHO | CHAINED, body), reply(CRC | ECHO, body)))
    write("packet", "short-and-long", exchanges((2, 12), (3, 6)) +
          line(0, reply(CRC | ECHO, body[:5]), reply(CRC | ECHO, body[:2] + body)))


def replies():
    # state: mode in bits 0-1 (0 = the unit's software), version index in bits
    # 2-4 (6 = 606, 7 = 611), MCU index in bits 5-7 (3 = LPC2478).
    software611 = (7 << 2) | (3 << 5)
    bootloader = 1 | (3 << 2) | (3 << 5)
    seeds = {
        "read-unit-info": (24, software611, [reply(CRC | ECHO, be16(648) + be16(6) + be16(611) + be16(0x0441))]),
        "read-advanced-info": (28, software611, [reply(
            CRC | ECHO, bytes([37, 0, 3, 2, 23]) + be16(648) + be16(6) + bytes([1, 2]) + be16(611) +
            bytes([4, 1, 24, 5, 6, 7, 8, 9]) + be32(0x12345678) + be16(0xBEEF) + be32(104233) + be16(61) +
            bytes([5, 1, 0, ord("b")]))]),
        "read-extended-info": (26, software611, [
            reply(CRC | ECHO, bytes([24, 1]) + be16(1) + be16(2) + be16(3) + be32(104233) + bytes(7) +
                  bytes([24, 5, 6, 7, 8, 9, 10])),
            reply(CRC | ECHO, b"KX2 Line 3")]),
        "read-boot-loader-release": (23, bootloader, [reply(CRC | ECHO, bytes([1, 3, 2, 23]) + be32(0xCAFE) +
                                                            bytes([0x02]))]),
        "get-buffer-size": (3, 2 | (3 << 2) | (3 << 5), [reply(CRC | ECHO, be16(1024))]),
        "list-remote-units": (15, software611, [reply(CRC | ECHO, bytes([3, 6, 7, 9]))]),
        "get-debug-logs": (16, software611, [reply(CRC | ECHO, bytes([2]) + be16(0x0301) + be16(0x0302))]),
        "search-proxy": (18, software611, [reply(CRC | ECHO, bytes([0, 2]) + be32(115200) + bytes([9, 0]))]),
        "wait-for-unit": (17, software611, [reply(CRC | ECHO, b"\x00"), reply(CRC | ECHO, b"\x01")]),
        "verify-ram": (4, bootloader, [reply(CRC | ECHO, be32(0x40000000) + bytes([5]) + bytes(5))]),
        "set-unit-rate": (8, software611, [reply(CRC | ECHO, b""), reply(CRC, b"\x03B")]),
        "erase-fms": (14, bootloader, [reply(CRC | ECHO, bytes([0, 2]))]),
        "ping": (0, software611, [reply(CRC, b"\x03B")]),
    }
    for name, (which, state, rs) in seeds.items():
        write("replies", name, bytes([which, state]) + line(0, *rs))


def file_frames():
    unit, drive, file = 3, 1, 0x0102
    ack = bytes([drive]) + be16(file)

    def data(position, payload, extended=False):
        head = bytes([unit, 0x48, 0x04]) if extended else bytes([unit, 0x47])
        frame = head + b"\x31" + ack + be32(position) + bytes([len(payload)]) + bytes(payload)
        return reply(CRC | LENGTH, frame)

    opened = reply(CRC | ECHO, ack + b"\x00")
    closed = reply(CRC | ECHO, ack + b"\x00")
    block = bytes(i & 0xFF for i in range(128))
    # job 0: a windowed read of a file of 178 bytes (the window asks for 8 blocks).
    reads = [data(0, block), data(128, block[:50])] + [data(128 * i, b"") for i in range(2, 8)]
    write("file_frames", "read", bytes([0, 0]) + line(0, opened, *reads, closed))
    reads_h = [data(0, block, True), data(128, block[:50], True)] + [data(128 * i, b"", True) for i in range(2, 8)]
    write("file_frames", "read-extended", bytes([0x30, 0]) + line(1, opened, *reads_h, closed))

    def write_ack(position, status=0x33, result=0):
        return reply(CRC | LENGTH, bytes([unit, 0x47, status]) + ack + be32(position) + bytes([128, result]))

    # job 1: a windowed write of 3 blocks, the second asked for again once.
    acks = [write_ack(0), write_ack(128, 0x34), write_ack(128), write_ack(256)]
    write("file_frames", "write", bytes([1, 2]) + line(0, reply(CRC | ECHO, ack + b"\x00"), *acks, closed))
    # job 2: single calls.
    write("file_frames", "get-properties", bytes([2, 0]) + line(0, reply(CRC | ECHO, ack + bytes([5]) + b"props")))
    attributes = ack + b"\x00" + be32(4096) + be32(1) + be32(2) + be32(3) + be32(4) + bytes([3]) + b"abc"
    write("file_frames", "get-attributes", bytes([2, 3]) + line(0, reply(CRC | ECHO, attributes)))
    write("file_frames", "read-block", bytes([2, 4 + 8 * 2]) +
          line(0, reply(CRC | ECHO, ack + be32(256) + bytes([8]) + block[:8])))


def image_records():
    def image(entry, records, end=True):
        payload = b"".join(be32(a) + be16(len(p)) + p for a, p in records)
        total = sum(len(p) for _, p in records)
        return be32(entry) + be32(total) + payload + (be32(0xFFFFFFFF) if end else b"")

    write("image_records", "programmer", image(0x40000200, [(0x40000200, bytes(range(64))),
                                                            (0x40000240, bytes(range(64, 96)))]))
    write("image_records", "empty", image(0, []))
    write("image_records", "no-end-marker", image(0x8000, [(0x8000, b"\x01\x02\x03\x04")], end=False))
    write("image_records", "negative-length", be32(0) + be32(4) + be32(0x8000) + be16(0x8001) + b"\x00" * 4)


def parameter_file():
    def seed(value, contents):
        return value + b"\x00" + contents

    write("parameter_file", "manufacturing", seed(b"Incorrect arguments",
                                                  b"Forgewright=1\r\nCorvantaHomeDir=/opt/corvanta\r\n"
                                                  b"PrimewrightEXE=primewright\r\nMessage=old\r\n"))
    write("parameter_file", "stray-lf-no-last-cr", seed(b"No unit found", b"A=1\n\rMessage=x\r\rForgewright=TRUE"))
    write("parameter_file", "empty", seed(b"", b""))
    write("parameter_file", "lone-crs", seed(b"Unable to change baudrate", b"Message=y\rForgewright=true\r\r"))


def command_line():
    for name, args in {
        "interrogate": ["-iy", "COM3"],
        "parameter-file": ["/home/kim/job.ini", "-b", "9600", "-p1", "-r460800"],
        "options": ["/s", "+w", "-dd", "-u", "12", "job.ini", "5"],
        "absolute-file": ["/job.ini", "-lfo"],
        "bad": ["-q", "job.ini"],
    }.items():
        write("command_line", name, "\0".join(args))


def scenario():
    for scn in sorted((ROOT.parent / "sim" / "scenarios").glob("*.scn")):
        if scn.name in ("default.scn", "installation.scn", "old-unit.scn", "blank-chip.scn", "vcom.scn"):
            shutil.copy(scn, CORPUS / "scenario" / scn.name)


if __name__ == "__main__":
    (CORPUS / "scenario").mkdir(parents=True, exist_ok=True)
    for make in (packet, replies, file_frames, image_records, parameter_file, command_line, scenario):
        make()
