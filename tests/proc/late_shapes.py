#!/usr/bin/env python3
"""Media files that look ordinary where a vetting looks (their start, their middle) and cost
later, or beside the video: an MPEG-TS whose program table grows to thousands of programs after
its first minute, an MP4 whose video edit list holds a million entries, a Matroska file with no
seek head and its chapters, tags and attachments after the clusters, and subtitle sidecar files
at the daemon's size limits (SubRip, SAMI, MicroDVD and ASS with every cue shown at once,
RealText of cues one after another, a VobSub pair of full-screen pictures past its budget).

    python3 late_shapes.py FOLDER [NAME...] [--programs N] [--entries N] [--key-every N]
        [--seconds S] [--minute S] [--late S]

makes them all (or those named, "sidecars" for the sidecar clips) in FOLDER. The options size
the transport stream (its length, when its tables grow and for how long, by how many programs)
and the edit list (its entries, the clip's key frame spacing).
"""

import argparse
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import hostile_shapes  # noqa: E402
from hostile_shapes import box, ebml, ebml_text, ebml_uint, full_box, section  # noqa: E402

MIB = 1024 * 1024
# When the transport stream's tables grow, how long they stay so and how much plays after that:
# a demuxer reads a file's last few hundred kilobytes for its length, which must look ordinary.
MINUTE = 60.0
TS_LATE_SECONDS = 5.0
TS_SECONDS = 75.0
# The size a subtitle file may have and still be read: 16 MiB for the text formats, 32 MiB for an
# SSA/ASS script.
SIDECAR_BYTES = 16 * MIB - 4096
SCRIPT_BYTES = 32 * MIB - 4096
# The picture of every clip: small, so that the cost measured is the shape's.
SIZE = "320x180"
RATE = 10


def ffmpeg(arguments, path):
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error"] + arguments + [str(path)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def clip(path, seconds, extra=(), key_every=50):
    """H.264 (with B-frames unless every picture is a key frame) and AAC, `seconds` long, in
    whatever `path` names."""
    ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=%s:rate=%d:duration=%g" % (SIZE, RATE, seconds),
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%g" % seconds,
            "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0" if key_every == 1 else "2",
            "-g", str(key_every), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "48k",
            "-shortest"] + list(extra), path)


# --- MPEG-TS: programs by the thousand after the first minute ---------------------------------

# The ordinary streams, their program map and the new programs' maps and streams: PIDs apart.
TS_VIDEO_PID = 0x1FE0
TS_PMT_PID = 0x1FF0
TS_NEW_PMT_FIRST = 0x0020
TS_NEW_PMT_COUNT = 0x0FE0
TS_NEW_STREAM_FIRST = 0x1000
TS_NEW_STREAM_COUNT = 0x0FE0
# Programs one section of the table lists (4 bytes each in at most 1,021).
TS_PROGRAMS_PER_SECTION = 250
# The ordinary program's number, as ffmpeg writes it.
TS_SERVICE = 1


def ts_pid(packet):
    return struct.unpack(">H", packet[1:3])[0] & 0x1FFF


def ts_pes_pts(packet):
    """The PTS of a PES that starts in this packet, in 90 kHz ticks, or None."""
    if not packet[1] & 0x40:
        return None
    control = (packet[3] >> 4) & 3
    at = 4
    if control & 2:
        at += 1 + packet[4]
    if not control & 1 or at + 14 > 188:
        return None
    pes = packet[at:]
    if pes[:3] != b"\x00\x00\x01" or not pes[7] & 0x80:
        return None
    p = pes[9:14]
    return (((p[0] >> 1) & 7) << 30) | (p[1] << 22) | ((p[2] >> 1) << 15) | (p[3] << 7) \
        | (p[4] >> 1)


def ts_pes_junk(pid, counter):
    """One packet beginning a PES of a few bytes of H.264 start codes on `pid`."""
    pes = b"\x00\x00\x01\xe0\x00\x00\x80\x00\x00" + b"\x00\x00\x00\x01\x09\xf0" * 4
    head = struct.pack(">BHB", 0x47, 0x4000 | pid, 0x10 | (counter.get(pid, 0) & 0x0F))
    counter[pid] = counter.get(pid, 0) + 1
    return head + pes + b"\xff" * (184 - len(pes))


def make_ts_late_programs(path, work, programs=8000, seconds=TS_SECONDS, minute=MINUTE,
                          late=TS_LATE_SECONDS, maps_a_round=100):
    """`seconds` of H.264 and AAC. From `minute` on, for `late` seconds, its program table lists
    `programs` programs more once a second, a new version each time, between its ordinary
    tables (every tenth of a second, as ffmpeg sends them): a demuxer reads every table that
    changed, and the programs it added stay. After each grown table, the maps of a hundred new
    programs (two streams each on PIDs of their own, shared past 4,064) and a packet opening a
    PES on each new video stream. A few hundred kilobytes in all, where a seek's search seldom
    lands."""
    source = Path(work) / "late-programs-source.ts"
    clip(source, seconds, ["-mpegts_start_pid", str(TS_VIDEO_PID),
                           "-mpegts_pmt_start_pid", str(TS_PMT_PID)])
    data = source.read_bytes()
    source.unlink()
    ordinary_pat = [struct.pack(">HH", TS_SERVICE, 0xE000 | TS_PMT_PID)]
    new_pat = [struct.pack(">HH", number + 2, 0xE000 | (TS_NEW_PMT_FIRST
                                                        + number % TS_NEW_PMT_COUNT))
               for number in range(programs)]
    entries = ordinary_pat + new_pat
    parts = [entries[i:i + TS_PROGRAMS_PER_SECTION]
             for i in range(0, len(entries), TS_PROGRAMS_PER_SECTION)]
    maps = []
    for number in range(programs):
        video = TS_NEW_STREAM_FIRST + (2 * number) % TS_NEW_STREAM_COUNT
        body = (struct.pack(">HH", 0xE000 | video, 0xF000)
                + struct.pack(">BHH", 0x1B, 0xE000 | video, 0xF000)
                + struct.pack(">BHH", 0x0F, 0xE000 | (video + 1), 0xF000))
        maps.append((TS_NEW_PMT_FIRST + number % TS_NEW_PMT_COUNT, video,
                     section(0x02, number + 2, 0, 0, body)))
    counter = {}
    out = bytearray()
    first = None
    now = 0.0
    version = 0
    next_map = 0
    next_round = minute
    for at in range(0, len(data) - 187, 188):
        packet = data[at:at + 188]
        pid = ts_pid(packet)
        if pid == TS_VIDEO_PID:
            pts = ts_pes_pts(packet)
            if pts is not None:
                first = pts if first is None else first
                now = (pts - first) / 90000.0
        if pid == 0 and next_round <= now < minute + late:
            next_round += 1.0
            version = (version + 1) % 32
            for number, part in enumerate(parts):
                out += hostile_shapes.ts_packets(
                    0, versioned(section(0x00, 1, number, len(parts) - 1, b"".join(part)),
                                 version), counter)
            for _ in range(min(maps_a_round, len(maps))):
                pmt_pid, video, data_map = maps[next_map]
                out += hostile_shapes.ts_packets(pmt_pid, data_map, counter)
                out += ts_pes_junk(video, counter)
                next_map = (next_map + 1) % len(maps)
            continue
        out += packet
    Path(path).write_bytes(bytes(out))


def versioned(data, version):
    """A section of hostile_shapes.section() (version 0) given another version number."""
    body = bytearray(data[:-4])
    body[5] = 0xC1 | (version << 1)
    return bytes(body) + struct.pack(">I", hostile_shapes.crc32_mpeg(bytes(body)))


# --- MP4: a million edits ------------------------------------------------------------------

def boxes(data, start, end):
    """(kind, start, header, size) of the boxes between start and end."""
    found = []
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        found.append((kind, at, header, size))
        at += size
    return found


def child(data, parent, kind):
    _, start, header, size = parent
    for found in boxes(data, start + header, start + size):
        if found[0] == kind:
            return found
    return None


def make_mp4_edit_list(path, work, entries=1_000_000, seconds=20, key_every=50):
    """`seconds` of H.264 and AAC whose video track's edit list holds `entries` edits of one
    picture each, in the order of the pictures and round again: a stream of a million pictures
    that shows the clip over and over. A key frame every `key_every` pictures: FFmpeg's index
    then holds, for each edit, the pictures since the last key frame (with 1, an entry an edit).
    Its movie header is last, as ffmpeg writes it."""
    source = Path(work) / "edit-list-source.mp4"
    clip(source, seconds, key_every=key_every)
    data = source.read_bytes()
    source.unlink()
    top = boxes(data, 0, len(data))
    moov = [found for found in top if found[0] == b"moov"]
    if not moov or moov[0][1] + moov[0][3] != len(data):
        raise RuntimeError("the movie header is not last")
    moov = moov[0]
    mvhd = child(data, moov, b"mvhd")
    movie_scale = struct.unpack(">I", data[mvhd[1] + 20:mvhd[1] + 24])[0]
    traks = [found for found in boxes(data, moov[1] + moov[2], moov[1] + moov[3])
             if found[0] == b"trak"]
    for trak in traks:
        mdia = child(data, trak, b"mdia")
        hdlr = child(data, mdia, b"hdlr")
        if data[hdlr[1] + 16:hdlr[1] + 20] == b"vide":
            break
    else:
        raise RuntimeError("no video track")
    mdhd = child(data, mdia, b"mdhd")
    media_scale = struct.unpack(">I", data[mdhd[1] + 20:mdhd[1] + 24])[0]
    stbl = child(data, child(data, mdia, b"minf"), b"stbl")
    stts = child(data, stbl, b"stts")
    count, delta = struct.unpack(">II", data[stts[1] + 16:stts[1] + 24])
    samples = sum(struct.unpack(">I", data[stts[1] + 16 + 8 * i:stts[1] + 20 + 8 * i])[0]
                  for i in range(struct.unpack(">I", data[stts[1] + 12:stts[1] + 16])[0]))
    # B-frames: the pictures show a frame later than they decode.
    shift = 0 if key_every == 1 else delta
    per_edit = delta * movie_scale // media_scale
    elst = full_box(b"elst", struct.pack(">I", entries) + b"".join(
        struct.pack(">IiI", per_edit, shift + (number % (samples - 2)) * delta, 0x10000)
        for number in range(entries)))
    total = per_edit * entries
    trak_body = b""
    for kind, start, header, size in boxes(data, trak[1] + trak[2], trak[1] + trak[3]):
        if kind == b"edts":
            continue
        piece = data[start:start + size]
        if kind == b"tkhd":
            # The track lasts as long as its edits (version 0: duration at byte 28).
            piece = piece[:28] + struct.pack(">I", min(total, 0xFFFFFFFF)) + piece[32:]
            piece += box(b"edts", elst)
        trak_body += piece
    moov_body = b""
    for kind, start, header, size in boxes(data, moov[1] + moov[2], moov[1] + moov[3]):
        piece = data[start:start + size]
        if (kind, start) == (b"trak", trak[1]):
            piece = box(b"trak", trak_body)
        elif kind == b"mvhd":
            piece = piece[:24] + struct.pack(">I", min(total, 0xFFFFFFFF)) + piece[28:]
        moov_body += piece
    del count
    Path(path).write_bytes(data[:moov[1]] + box(b"moov", moov_body))


# --- Matroska: what a seek head would name, after the clusters, and no seek head ---------------

EBML_SEGMENT = b"\x18\x53\x80\x67"
EBML_SEEKHEAD = b"\x11\x4d\x9b\x74"
EBML_VOID = b"\xec"


def ebml_read_id(data, at):
    first = data[at]
    length = 1
    while length <= 4 and not first & (0x80 >> (length - 1)):
        length += 1
    return data[at:at + length], at + length


def ebml_read_size(data, at):
    first = data[at]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    value = first & (0xFF >> length)
    for byte in data[at + 1:at + length]:
        value = (value << 8) | byte
    return value, at + length


def chapters(count):
    atoms = b"".join(
        ebml(b"\xb6", ebml_uint(b"\x73\xc4", number + 1, 8)
             + ebml_uint(b"\x91", number * 1000000, 8)
             + ebml(b"\x80", ebml_text(b"\x85", "Chapter %d" % number)))
        for number in range(count))
    return ebml(b"\x10\x43\xa7\x70", ebml(b"\x45\xb9", atoms))


def tags(count):
    simple = b"".join(ebml(b"\x67\xc8", ebml_text(b"\x45\xa3", "NAME%06d" % number)
                           + ebml_text(b"\x44\x87", "value %d" % number))
                      for number in range(count))
    return ebml(b"\x12\x54\xc3\x67", ebml(b"\x73\x73", ebml(b"\x63\xc0", b"") + simple))


def attachments(count, size):
    files = b"".join(
        ebml(b"\x61\xa7", ebml_text(b"\x46\x6e", "late%02d.ttf" % number)
             + ebml_text(b"\x46\x60", "application/x-truetype-font")
             + ebml(b"\x46\x5c", bytes(size)) + ebml_uint(b"\x46\xae", number + 1, 8))
        for number in range(count))
    return ebml(b"\x19\x41\xa4\x69", files)


def make_mkv_late_elements(path, work, seconds=20, chapter_count=100_000, tag_count=200_000,
                           attachment_count=2, attachment_bytes=16 * MIB):
    """`seconds` of H.264 and AAC in Matroska whose seek head is made void, and after its
    clusters (and its cues, now found by nothing) 100,000 chapters, 200,000 tags and two
    attachments of 16 MB, each element as FFmpeg would read it whole if told where it is."""
    source = Path(work) / "late-elements-source.mkv"
    clip(source, seconds)
    data = bytearray(source.read_bytes())
    source.unlink()
    element, at = ebml_read_id(data, 0)
    size, at = ebml_read_size(data, at)
    at += size
    element, body = ebml_read_id(data, at)
    if element != EBML_SEGMENT:
        raise RuntimeError("no segment after the EBML header")
    size_at = body
    size, body = ebml_read_size(data, body)
    if body - size_at != 8:
        raise RuntimeError("the segment's size is not of 8 bytes")
    end = body + size if size != (1 << 56) - 1 else len(data)
    walk = body
    while walk < end:
        element, inner = ebml_read_id(data, walk)
        length, inner = ebml_read_size(data, inner)
        if element == EBML_SEEKHEAD:
            total = inner + length - walk
            data[walk:walk + total] = EBML_VOID + hostile_shapes.vint_size(total - 9) \
                + bytes(total - 9)
        walk = inner + length
    late = chapters(chapter_count) + tags(tag_count) + attachments(
        attachment_count, attachment_bytes)
    data = data[:end] + late + data[end:]
    data[size_at:size_at + 8] = hostile_shapes.vint_size(end - body + len(late))
    Path(path).write_bytes(bytes(data))


# --- Subtitle sidecars at their size limits ---------------------------------------------------

# A VobSub pair's sub-pictures are decoded at load, within a budget of pixels; the text formats
# are read to 16 MiB and 50,000 cues of 4 KiB, an SSA/ASS script to 32 MiB.

def srt_time(seconds):
    ms = int(round(seconds * 1000))
    return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def cue_text(number, width=600):
    """A cue's words, `width` characters on lines of 60, different in each cue."""
    words = ("cue %d of a file at its size limit " % number) * (width // 30 + 1)
    text = words[:width]
    return "\n".join(text[i:i + 60] for i in range(0, len(text), 60))


def fill(make_cue, head=b"", tail=b"", limit=SIDECAR_BYTES):
    """head, then as many cues as fit below the limit, then tail."""
    out = bytearray(head)
    number = 0
    while True:
        cue = make_cue(number)
        if len(out) + len(cue) + len(tail) > limit:
            break
        out += cue
        number += 1
    return bytes(out + tail)


def make_srt(path, work, seconds=30):
    """SubRip of 16 MiB: cues of 600 characters, every one shown from the start to the end."""
    fill_to(path, lambda number: ("%d\n%s --> %s\n%s\n\n" % (
        number + 1, srt_time(0), srt_time(seconds), cue_text(number))).encode())


def make_sami(path, work, seconds=30):
    """SAMI of 16 MiB: the same cues, all synced at 0 ms."""
    head = (b"<SAMI><HEAD><STYLE TYPE=\"text/css\"><!--\n"
            b".ENUSCC { Name: English; lang: en-US; }\n--></STYLE></HEAD><BODY>\n")
    fill_to(path, lambda number: ("<SYNC Start=0><P Class=ENUSCC>%s\n" % cue_text(
        number).replace("\n", "<br>")).encode(), head, ("<SYNC Start=%d><P Class=ENUSCC>&nbsp;\n"
                                                        "</BODY></SAMI>\n" % (seconds * 1000))
        .encode())


def make_microdvd(path, work, seconds=30):
    """MicroDVD of 16 MiB (".sub" text): the same cues on one line each, all from frame 0."""
    frames = seconds * 25
    fill_to(path, lambda number: ("{0}{%d}%s\n" % (frames, cue_text(number).replace(
        "\n", "|"))).encode(), b"{1}{1}25.000\n")


def make_ass(path, work, seconds=30):
    """ASS of 32 MiB: events of 600 characters, every one shown from the start to the end."""
    head = ("[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n"
            "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
            "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
            "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
            "MarginV, Encoding\nStyle: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,"
            "&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\n"
            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n")
    end = "0:%02d:%02d.00" % (seconds // 60, seconds % 60)
    fill_to(path, lambda number: ("Dialogue: 0,0:00:00.00,%s,Default,,0,0,0,,%s\n" % (
        end, cue_text(number).replace("\n", "\\N"))).encode(), head.encode(), limit=SCRIPT_BYTES)


def make_realtext(path, work, seconds=30):
    """RealText of 16 MiB: the same cues one after another, as close as its times allow."""
    count = SIDECAR_BYTES // 700
    fill_to(path, lambda number: ('<time start="%.3f"/>%s<clear/>\n' % (
        seconds * number / count, cue_text(number).replace("\n", "<br/>"))).encode(),
        b'<window type="generic" duration="%d">\n' % seconds, b"</window>\n")


def fill_to(path, make_cue, head=b"", tail=b"", limit=SIDECAR_BYTES):
    Path(path).write_bytes(fill(make_cue, head, tail, limit))


# Full-screen DVD sub-pictures of a VobSub pair: more than its 128 megapixels decoded at load.
VOBSUB_SIZE = (720, 576)
VOBSUB_PICTURES = 400


def make_vobsub(path, work, seconds=30):
    """A VobSub pair (".idx" at `path`, ".sub" beside it) of 400 full-screen sub-pictures, one
    after another over the clip."""
    import vobsubpair
    width, height = VOBSUB_SIZE
    pictures = [(0, seconds * number / VOBSUB_PICTURES, (0, 0, width - 1, height), None)
                for number in range(VOBSUB_PICTURES)]
    idx, sub = vobsubpair.make_pair(pictures, ["en"], size=VOBSUB_SIZE)
    vobsubpair.write_pair(Path(path).with_suffix(""), idx, sub)


# The sidecar kinds, each beside its own copy of an ordinary clip: (kind, extension, maker).
SIDECARS = [
    ("srt", "srt", make_srt),
    ("smi", "smi", make_sami),
    ("sub", "sub", make_microdvd),
    ("rt", "rt", make_realtext),
    ("ass", "ass", make_ass),
    ("idx", "idx", make_vobsub),
]


def make_sidecar_clips(folder, work, seconds=30):
    """An ordinary clip per sidecar kind, "sidecar-KIND.mp4" beside "sidecar-KIND.EXT"."""
    source = Path(work) / "sidecar-source.mp4"
    clip(source, seconds)
    for kind, extension, maker in SIDECARS:
        (Path(folder) / ("sidecar-%s.mp4" % kind)).write_bytes(source.read_bytes())
        maker(Path(folder) / ("sidecar-%s.%s" % (kind, extension)), work, seconds)
    source.unlink()


# (file name, maker(path, work, options)) of every shape made as one file.
SHAPES = [
    ("late-programs.ts", lambda path, work, options: make_ts_late_programs(
        path, work, options.programs, options.seconds, options.minute, options.late)),
    ("edit-list.mp4", lambda path, work, options: make_mp4_edit_list(
        path, work, options.entries, key_every=options.key_every)),
    ("late-elements.mkv", lambda path, work, options: make_mkv_late_elements(path, work)),
]
SIDECAR_NAME = "sidecars"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("names", nargs="*")
    parser.add_argument("--programs", type=int, default=8000)
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--key-every", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=TS_SECONDS)
    parser.add_argument("--minute", type=float, default=MINUTE)
    parser.add_argument("--late", type=float, default=TS_LATE_SECONDS)
    options = parser.parse_args(argv)
    folder = Path(options.folder)
    folder.mkdir(parents=True, exist_ok=True)
    makers = dict(SHAPES)
    names = options.names or list(makers) + [SIDECAR_NAME]
    for name in names:
        if name == SIDECAR_NAME:
            make_sidecar_clips(folder, folder)
        elif name in makers:
            makers[name](folder / name, folder, options)
        else:
            print("no shape %s" % name)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
