#!/usr/bin/env python3
"""Small media files whose headers claim counts that FFmpeg turns into work before it reads
on: indexes sized from sample counts, cue points inserted in quadratic time, programs and
streams by the thousand, tags by the hundred thousand. Each is a few bytes to 16 MB on disk.
Also an ordinary Matroska of a video with twenty attached 2 MB fonts and an ASS track.

    python3 hostile_shapes.py FOLDER [NAME...]   makes them all (or those named) in FOLDER
"""

import os
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from assscript import ass_script  # noqa: E402

MIB = 1024 * 1024


def run(arguments):
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ffmpeg(arguments, path):
    run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error"] + arguments + [str(path)])


# --- MP4 -------------------------------------------------------------------------------------

def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, payload, version=0, flags=0):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


MATRIX = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


def mvhd(duration, tracks):
    return full_box(b"mvhd", struct.pack(">IIII", 0, 0, 1000, duration) + struct.pack(
        ">IH", 0x10000, 0x100) + bytes(10) + MATRIX + bytes(24) + struct.pack(">I", tracks + 1))


def tkhd(track, duration, width, height):
    return full_box(b"tkhd", struct.pack(">IIIII", 0, 0, track, 0, duration) + bytes(8)
                    + struct.pack(">HHHH", 0, 0, 0, 0) + MATRIX
                    + struct.pack(">II", width << 16, height << 16), flags=7)


def video_stsd(width, height):
    entry = (bytes(6) + struct.pack(">H", 1) + bytes(16) + struct.pack(">HH", width, height)
             + struct.pack(">II", 0x480000, 0x480000) + bytes(4) + struct.pack(">H", 1)
             + bytes(32) + struct.pack(">Hh", 24, -1))
    return full_box(b"stsd", struct.pack(">I", 1) + box(b"mp4v", entry))


def video_trak(track, samples, chunk_offset, width=16, height=16, duration=1000):
    """A video track whose sample table claims `samples` samples of one byte each in one
    chunk, with one stts entry: a few dozen bytes."""
    stbl = box(b"stbl", video_stsd(width, height)
               + full_box(b"stts", struct.pack(">III", 1, samples, 1))
               + full_box(b"stsc", struct.pack(">IIII", 1, 1, samples, 1))
               + full_box(b"stsz", struct.pack(">II", 1, samples))
               + full_box(b"stco", struct.pack(">II", 1, chunk_offset)))
    minf = box(b"minf", full_box(b"vmhd", bytes(8), flags=1)
               + box(b"dinf", full_box(b"dref", struct.pack(">I", 1)
                                       + full_box(b"url ", b"", flags=1))) + stbl)
    mdia = box(b"mdia", full_box(b"mdhd", struct.pack(">IIII", 0, 0, 1000, duration)
                                 + struct.pack(">HH", 0x55C4, 0))
               + full_box(b"hdlr", bytes(4) + b"vide" + bytes(12) + b"video\0") + minf)
    return box(b"trak", tkhd(track, duration, width, height) + mdia)


def ordinary_mp4(work):
    """The bytes of a second of H.264 in an MP4 whose movie header is last, and where that
    header starts."""
    source = Path(work) / "ordinary-source.mp4"
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p"], source)
    data = source.read_bytes()
    source.unlink()
    at = 0
    while at < len(data):
        size = struct.unpack(">I", data[at:at + 4])[0]
        if data[at + 4:at + 8] == b"moov":
            break
        at += size
    if at + size != len(data):
        raise RuntimeError("the movie header is not last")
    return data, at


def with_more_in_moov(data, at, more):
    """The file with `more` added at the end of its (last) movie header."""
    return data[:at] + box(b"moov", data[at + 8:] + more)


def make_mp4_sample_counts(path, work, tracks=8, samples=6_900_000):
    """A second of video, and eight more tracks, each declaring 6.9 M samples: FFmpeg builds an
    index entry of each, 165 MB a track, just below its largest single allocation."""
    data, at = ordinary_mp4(work)
    more = b"".join(video_trak(number + 2, samples, 0) for number in range(tracks))
    Path(path).write_bytes(with_more_in_moov(data, at, more))


def make_mp4_fragment_counts(path, work, tracks=8, samples=6_900_000):
    """A second of video, eight tracks more and a movie fragment after the movie header that
    holds, for each of them, one run claiming 6.9 M samples with no field of their own (all
    from the track's defaults): nothing to read, an index of 165 MB a track."""
    data, at = ordinary_mp4(work)
    traks = b"".join(video_trak(number + 2, 0, 0) for number in range(tracks))
    mvex = box(b"mvex", b"".join(
        full_box(b"trex", struct.pack(">IIIII", number + 2, 1, 1, 1, 0))
        for number in range(tracks)))
    trafs = b"".join(
        box(b"traf", full_box(b"tfhd", struct.pack(">I", number + 2), flags=0x020000)
            + full_box(b"trun", struct.pack(">I", samples), flags=0))
        for number in range(tracks))
    moof = box(b"moof", full_box(b"mfhd", struct.pack(">I", 1)) + trafs)
    Path(path).write_bytes(with_more_in_moov(data, at, traks + mvex) + moof)


def make_mp4_freeform_tags(path, work, items=200_000):
    """A second of video whose movie header (last in the file) holds 200,000 freeform tags
    ("----" items with a mean, a name and a value), each name its own."""
    data, at = ordinary_mp4(work)
    mean = full_box(b"mean", b"com.apple.iTunes")
    tags = b"".join(
        box(b"----", mean + full_box(b"name", b"tag%06d" % number)
            + box(b"data", struct.pack(">II", 1, 0) + b"value"))
        for number in range(items))
    meta = full_box(b"meta", full_box(b"hdlr", bytes(4) + b"mdirappl" + bytes(9))
                    + box(b"ilst", tags))
    Path(path).write_bytes(with_more_in_moov(data, at, box(b"udta", meta)))


# --- Matroska --------------------------------------------------------------------------------

def vint_size(size):
    """An EBML size of 8 bytes."""
    return b"\x01" + struct.pack(">Q", size)[1:]


def ebml(element, payload):
    return element + vint_size(len(payload)) + payload


def ebml_uint(element, value, width=None):
    if width is None:
        width = max(1, (value.bit_length() + 7) // 8)
    return element + bytes([0x80 | width]) + value.to_bytes(width, "big")


def ebml_float(element, value):
    return element + b"\x88" + struct.pack(">d", value)


def ebml_text(element, text):
    return ebml(element, text.encode())


def cue_points(count):
    """`count` cue points of track 1 with times that fall, each 15 bytes: FFmpeg inserts
    each in front of all the others."""
    out = bytearray()
    for number in range(count):
        time = (count - number) * 16
        positions = b"\xb7\x86" + ebml_uint(b"\xf7", 1, 1) + ebml_uint(b"\xf1", 1, 1)
        point = ebml_uint(b"\xb3", time, 3) + positions
        out += b"\xbb" + bytes([0x80 | len(point)]) + point
    return bytes(out)


def make_mkv_cues(path, count=1_000_000, deferred=True):
    """One PCM track, one cluster, then 1 M cue points in falling time, found through the seek
    head (FFmpeg reads them at the first seek) or, not deferred, before the cluster (read as the
    file opens)."""
    header = ebml(b"\x1a\x45\xdf\xa3", ebml_text(b"\x42\x82", "matroska")
                  + ebml_uint(b"\x42\x87", 4) + ebml_uint(b"\x42\x85", 2))
    duration_ms = count * 16 + 1000
    info = ebml(b"\x15\x49\xa9\x66", ebml_uint(b"\x2a\xd7\xb1", 1000000)
                + ebml_float(b"\x44\x89", float(duration_ms)) + ebml_text(b"\x4d\x80", "shape")
                + ebml_text(b"\x57\x41", "shape"))
    audio = ebml(b"\xe1", ebml_float(b"\xb5", 8000.0) + ebml_uint(b"\x9f", 1)
                 + ebml_uint(b"\x62\x64", 16))
    tracks = ebml(b"\x16\x54\xae\x6b", ebml(b"\xae", ebml_uint(b"\xd7", 1)
                                            + ebml_uint(b"\x73\xc5", 1) + ebml_uint(b"\x83", 2)
                                            + ebml_text(b"\x86", "A_PCM/INT/LIT") + audio))
    blocks = b"".join(ebml(b"\xa3", b"\x81" + struct.pack(">hB", number * 100, 0x80)
                           + bytes(1600)) for number in range(10))
    cluster = ebml(b"\x1f\x43\xb6\x75", ebml_uint(b"\xe7", 0) + blocks)
    cues = ebml(b"\x1c\x53\xbb\x6b", cue_points(count))

    def seek_head(positions):
        entries = b"".join(ebml(b"\x4d\xbb", ebml(b"\x53\xab", element)
                                + ebml_uint(b"\x53\xac", position, 8))
                           for element, position in positions)
        return ebml(b"\x11\x4d\x9b\x74", entries)

    # The seek head's size does not depend on the positions it holds (8-byte numbers).
    placeholder = seek_head([(b"\x15\x49\xa9\x66", 0), (b"\x16\x54\xae\x6b", 0),
                             (b"\x1c\x53\xbb\x6b", 0)])
    if deferred:
        order = [info, tracks, cluster, cues]
    else:
        order = [info, tracks, cues, cluster]
    positions = {}
    at = len(placeholder)
    for element in order:
        positions[id(element)] = at
        at += len(element)
    head = seek_head([(b"\x15\x49\xa9\x66", positions[id(info)]),
                      (b"\x16\x54\xae\x6b", positions[id(tracks)]),
                      (b"\x1c\x53\xbb\x6b", positions[id(cues)])])
    segment = ebml(b"\x18\x53\x80\x67", head + b"".join(order))
    Path(path).write_bytes(header + segment)


# --- MPEG-TS ---------------------------------------------------------------------------------

def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def section(table_id, extension, number, last, body):
    length = 5 + len(body) + 4
    head = struct.pack(">BHHBBB", table_id, 0xB000 | length, extension, 0xC1, number, last)
    data = head + body
    return data + struct.pack(">I", crc32_mpeg(data))


def ts_packets(pid, payload, counter):
    """The section `payload` in transport packets of `pid`, a pointer field in the first."""
    out = bytearray()
    data = b"\x00" + payload
    first = True
    while data:
        piece, data = data[:184], data[184:]
        head = struct.pack(">BHB", 0x47, (0x4000 if first else 0) | pid,
                           0x10 | (counter.get(pid, 0) & 0x0F))
        counter[pid] = counter.get(pid, 0) + 1
        out += head + piece + b"\xff" * (184 - len(piece))
        first = False
    return bytes(out)


# The ordinary streams' PIDs, out of the way of the tables and streams of the programs.
TS_STREAM_START = 0x1FE0
TS_PMT_START = 0x1FF0


def make_ts_programs(path, work, programs=4000, rounds=3):
    """Two seconds of H.264 and MP2 sound, and after their own tables 4,000 programs more of two
    streams each (the streams' PIDs shared among programs), their tables sent three times."""
    source = Path(work) / "programs-source.ts"
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=2", "-f", "lavfi",
            "-i", "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", "mp2", "-mpegts_start_pid", str(TS_STREAM_START),
            "-mpegts_pmt_start_pid", str(TS_PMT_START)], source)
    ordinary = source.read_bytes()
    source.unlink()
    # Its own tables first (service description, programs, the program's map), so its streams
    # are the first FFmpeg makes.
    head = 0
    while head < len(ordinary):
        pid = struct.unpack(">H", ordinary[head + 1:head + 3])[0] & 0x1FFF
        if pid not in (0x00, 0x11, TS_PMT_START):
            break
        head += 188
    counter = {}
    per_section = 250
    pat_sections = []
    numbers = list(range(programs))
    parts = [numbers[i:i + per_section] for i in range(0, programs, per_section)]
    for index, part in enumerate(parts):
        body = b"".join(struct.pack(">HH", number + 2, 0xE000 | (0x20 + number))
                        for number in part)
        pat_sections.append(section(0x00, 2, index, len(parts) - 1, body))
    pmts = []
    for number in range(programs):
        video = 0x1000 + (number % 1700) * 2
        audio = video + 1
        body = (struct.pack(">HH", 0xE000 | video, 0xF000)
                + struct.pack(">BHH", 0x1B, 0xE000 | video, 0xF000)
                + struct.pack(">BHH", 0x03, 0xE000 | audio, 0xF000))
        pmts.append((0x20 + number, section(0x02, number + 2, 0, 0, body)))
    tables = bytearray()
    for _ in range(rounds):
        for data in pat_sections:
            tables += ts_packets(0, data, counter)
        for pid, data in pmts:
            tables += ts_packets(pid, data, counter)
    Path(path).write_bytes(ordinary[:head] + bytes(tables) + ordinary[head:])


# --- An ordinary file --------------------------------------------------------------------------

def make_fonts_mkv(path, work, seconds=20, fonts=20, font_bytes=2 * MIB):
    """An episode: 360p video and sound, one ASS track and twenty attached 2 MB fonts (bytes
    that only look like fonts by their names: the info command reads none of them)."""
    work = Path(work)
    script = work / "episode.ass"
    script.write_text(ass_script(640, 360, "Episode one"))
    arguments = ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=%d" % seconds,
                 "-f", "lavfi", "-i", "sine=duration=%d" % seconds, "-i", str(script),
                 "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "ass"]
    for number in range(fonts):
        font = work / ("episode-font%02d.ttf" % number)
        font.write_bytes(os.urandom(font_bytes))
        arguments += ["-attach", str(font), "-metadata:s:t:%d" % number,
                      "mimetype=application/x-truetype-font"]
    ffmpeg(arguments, path)
    for number in range(fonts):
        (work / ("episode-font%02d.ttf" % number)).unlink()
    script.unlink()


# (file name, maker(path, work)) of every shape
SHAPES = [
    ("sample-counts.mp4", make_mp4_sample_counts),
    ("fragment-counts.mp4", make_mp4_fragment_counts),
    ("falling-cues.mkv", lambda path, work: make_mkv_cues(path)),
    ("falling-cues-first.mkv", lambda path, work: make_mkv_cues(path, deferred=False)),
    # 8,000: the tables are read only while the file opens, and 4,000 cost a sanitizer build's
    # child about as much as its bounds allow.
    ("programs.ts", lambda path, work: make_ts_programs(path, work, programs=8000)),
    ("freeform-tags.mp4", make_mp4_freeform_tags),
]


def make_all(folder, work):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, maker in SHAPES:
        maker(folder / name, work)


EPISODE = "episode.mkv"


def main(argv):
    if not argv:
        print(__doc__)
        return 1
    folder = Path(argv[0])
    folder.mkdir(parents=True, exist_ok=True)
    makers = dict(SHAPES)
    makers[EPISODE] = make_fonts_mkv
    names = argv[1:] or list(makers)
    for name in names:
        if name not in makers:
            print("no shape %s" % name)
            return 1
        makers[name](folder / name, folder)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
