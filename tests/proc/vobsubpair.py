"""VobSub pairs written at test time: solid rectangles of pixel value 1 as DVD sub-picture units
in 2048-byte program-stream packs, with the index (".idx") that lists them and, for old index
versions, an ".ifo" holding the palette."""

import struct

PACK_SIZE = 2048
HEADER_DATA = 5  # a PTS and nothing else
PALETTE_LINE = ("palette: 000000, ffffff, ff0000, 00ff00" + ", 808080" * 12)


def _ticks(seconds):
    return int(round(seconds * 90000.0 / 1024.0))


def sub_picture_unit(x1, y1, x2, y2, colour=1, contrast=15, start=0.0, stop=None):
    """One unit filling x1..x2 and y2 - y1 rows from y1 with value 1."""
    rows = y2 - y1
    top = b"\x00\x01" * ((rows + 1) // 2)
    bottom = b"\x00\x01" * (rows // 2)
    top_offset = 4
    bottom_offset = top_offset + len(top)
    first = bottom_offset + len(bottom)
    second = first + 24
    seq = struct.pack(">HH", _ticks(start), second if stop is not None else first)
    seq += b"\x01"
    seq += bytes([0x03, 0x00, (colour & 15) << 4])
    seq += bytes([0x04, 0x00, (contrast & 15) << 4])
    seq += bytes([0x05, x1 >> 4, ((x1 & 15) << 4) | (x2 >> 8), x2 & 0xFF,
                  y1 >> 4, ((y1 & 15) << 4) | (y2 >> 8), y2 & 0xFF])
    seq += b"\x06" + struct.pack(">HH", top_offset, bottom_offset) + b"\xff"
    unit = top + bottom + seq
    if stop is not None:
        unit += struct.pack(">HH", _ticks(stop), second) + b"\x02\xff"
    return struct.pack(">HH", 4 + len(unit), first) + unit


def packs(unit, stream):
    out = b""
    offset = 0
    room = PACK_SIZE - 14 - 9 - HEADER_DATA - 1
    while offset < len(unit):
        n = min(room, len(unit) - offset)
        leftover = room - n
        stuffing = leftover if 0 < leftover < 6 else 0
        pack = b"\x00\x00\x01\xba" + b"\x44\x00\x04\x00\x04\x01\x01\x89\xc3\xf8"
        pack += b"\x00\x00\x01\xbd" + struct.pack(">H", 3 + HEADER_DATA + stuffing + 1 + n)
        pack += bytes([0x81, 0x80, HEADER_DATA + stuffing]) + b"\x21\x00\x01\x00\x01"
        pack += b"\xff" * stuffing + bytes([0x20 + stream]) + unit[offset:offset + n]
        offset += n
        rest = PACK_SIZE - len(pack)
        if rest > 0:
            pack += b"\x00\x00\x01\xbe" + struct.pack(">H", rest - 6) + b"\xff" * (rest - 6)
        out += pack
    return out


def _timestamp(seconds):
    ms = int(round(seconds * 1000))
    return "%02d:%02d:%02d:%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def make_pair(pictures, languages, version=7, size=(320, 240), palette=True):
    """pictures: (stream, seconds, (x1, y1, x2, y2), stop delay or None) in order; languages:
    the id of each stream. Returns (idx text, sub bytes)."""
    lines = ["# VobSub index file, v%d (do not modify this line!)" % version,
             "size: %dx%d" % size, "org: 0, 0", "scale: 100%, 100%", "alpha: 100%"]
    if palette:
        lines.append(PALETTE_LINE)
    lines += ["custom colors: OFF, tridx: 0000, colors: 000000, 000000, 000000, 000000",
              "langidx: 0"]
    sub = b""
    per_stream = [[] for _ in languages]
    for stream, seconds, (x1, y1, x2, y2), stop in pictures:
        per_stream[stream].append("timestamp: %s, filepos: %09x" % (_timestamp(seconds), len(sub)))
        sub += packs(sub_picture_unit(x1, y1, x2, y2, stop=stop), stream)
    for index, language in enumerate(languages):
        lines += ["", "id: %s, index: %d" % (language, index)] + per_stream[index]
    return "\n".join(lines) + "\n", sub


def ifo_with_palette(entries):
    """An ".ifo" whose program chain palette holds the (Y, Cr, Cb) entries."""
    ifo = bytearray(2 * PACK_SIZE)
    ifo[204:208] = struct.pack(">I", 1)
    ifo[PACK_SIZE + 12:PACK_SIZE + 16] = struct.pack(">I", 16)
    at = PACK_SIZE + 16 + 164
    for i, (y, cr, cb) in enumerate(entries[:16]):
        ifo[at + 4 * i + 1:at + 4 * i + 4] = bytes([y, cr, cb])
    return bytes(ifo)


def write_pair(base, idx, sub, ifo=None):
    base.with_suffix(".idx").write_text(idx, encoding="utf-8")
    base.with_suffix(".sub").write_bytes(sub)
    if ifo is not None:
        base.with_suffix(".ifo").write_bytes(ifo)
