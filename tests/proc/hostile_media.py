#!/usr/bin/env python3
"""Media files made to cost their reader: most small on disk (zlib runs, sparse holes), each costing
FFmpeg's own readers gigabytes or minutes when nothing bounds them, and Matroska files whose
streams have no start time. Imported by daemon_hostile_media.py; run by itself it writes them
all into a folder, for a run by hand:

    python3 hostile_media.py FOLDER
"""

import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from assscript import ass_script  # noqa: E402

MIB = 1024 * 1024
# What one compressed ID3v2 frame claims to inflate to: one byte short of 256 MiB.
ID3_FRAME_CLAIM = (1 << 28) - 1
CMOV_INFLATED = 1536 * MIB
FLAC_PICTURES = 36
FLAC_PICTURE_BYTES = 15 * MIB
MKV_ATTACHMENTS = 6
MKV_ATTACHMENT_BYTES = 80 * 1000 * 1000
MP4_COVER_BYTES = 100 * MIB
SLOW_HEADER_BYTES = 60 * MIB


def run(arguments):
    done = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (arguments[0], done.stderr.decode(errors="replace")))


def ffmpeg(arguments, path):
    run(["ffmpeg", "-hide_banner", "-v", "error", "-y"] + arguments + [str(path)])


def adler32_combine(first, second, second_length):
    """zlib's adler32_combine: the check of two pieces from the checks of each."""
    base = 65521
    rem = second_length % base
    sum1 = first & 0xFFFF
    sum2 = (rem * sum1) % base
    sum1 += (second & 0xFFFF) + base - 1
    sum2 += ((first >> 16) & 0xFFFF) + ((second >> 16) & 0xFFFF) + base - rem
    sum1 = sum1 - base if sum1 >= base else sum1
    sum1 = sum1 - base if sum1 >= base else sum1
    sum2 = sum2 - (base << 1) if sum2 >= (base << 1) else sum2
    sum2 = sum2 - base if sum2 >= base else sum2
    return sum1 | (sum2 << 16)


def zlib_run(prefix, total, pattern=b"A"):
    """zlib data that inflates to prefix and then pattern repeated, total bytes in all, made
    without holding them: 1 MiB of pattern deflated once, its self-contained blocks repeated."""
    chunk = (pattern * (MIB // len(pattern) + 1))[:MIB]

    def alone(data, last):
        strategy = zlib.Z_RLE if len(pattern) == 1 else zlib.Z_DEFAULT_STRATEGY
        packer = zlib.compressobj(9, zlib.DEFLATED, -15, 9, strategy)
        return packer.compress(data) + packer.flush(zlib.Z_FINISH if last else zlib.Z_FULL_FLUSH)

    out = [b"\x78\xda", alone(prefix, False)]
    check = zlib.adler32(prefix)
    block = alone(chunk, False)
    chunk_check = zlib.adler32(chunk)
    left = total - len(prefix)
    while left >= MIB:
        out.append(block)
        check = adler32_combine(check, chunk_check, MIB)
        left -= MIB
    tail = chunk[:left]
    out.append(alone(tail, True))
    check = zlib.adler32(tail, check)
    return b"".join(out) + struct.pack(">I", check)


def synchsafe(value):
    return bytes(((value >> 21) & 0x7F, (value >> 14) & 0x7F, (value >> 7) & 0x7F, value & 0x7F))


def id3_bomb(magic=b"ID3"):
    """An ID3v2.4 tag of eight compressed frames that each claim 256 MiB (about 2 MB)."""
    latin1 = b"\0"
    starts = [(b"TIT2", latin1), (b"TPE1", latin1), (b"TALB", latin1), (b"TCON", latin1),
              (b"TYER", latin1), (b"TRCK", latin1), (b"COMM", latin1 + b"eng\0"),
              (b"APIC", latin1 + b"image/png\0\x03\0\x89PNG\r\n\x1a\n")]
    frames = b""
    for name, start in starts:
        body = synchsafe(ID3_FRAME_CLAIM) + zlib_run(start, ID3_FRAME_CLAIM)
        frames += name + synchsafe(len(body)) + b"\0\x09" + body
    return magic + b"\x04\0\0" + synchsafe(len(frames)) + frames


def mp3(path, seconds=5):
    ffmpeg(["-f", "lavfi", "-i", "sine=duration=%g" % seconds, "-c:a", "libmp3lame", "-b:a",
            "64k", "-id3v2_version", "0", "-write_xing", "0", "-map_metadata", "-1"], path)


def make_oma(path, work):
    """An OMA file: its "ea3" tag the bomb, then the EA3 header of MP3 audio, then the audio."""
    audio = work / "oma-audio.mp3"
    mp3(audio)
    header = b"EA3\x01\x00\x60\xff\xff" + bytes(24) + b"\x03" + bytes(96 - 33)
    path.write_bytes(id3_bomb(b"ea3") + header + audio.read_bytes())


def adts_frames(data):
    frames = []
    at = 0
    while at + 7 <= len(data) and data[at] == 0xFF and (data[at + 1] & 0xF6) == 0xF0:
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        frames.append(data[at:at + length])
        at += length
    return frames


def make_adts(path, work):
    """ADTS AAC with the bomb after its first ten frames, where FFmpeg reads tags while it plays."""
    audio = work / "adts-audio.aac"
    ffmpeg(["-f", "lavfi", "-i", "sine=duration=5", "-c:a", "aac", "-b:a", "64k", "-f", "adts"],
           audio)
    frames = adts_frames(audio.read_bytes())
    if len(frames) < 20:
        raise RuntimeError("the ADTS stream holds %d frames" % len(frames))
    path.write_bytes(b"".join(frames[:10]) + id3_bomb() + b"".join(frames[10:]))


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def make_cmov(path, work):
    """An MP4 whose movie header is compressed: 1.5 MB inflating to 1.5 GiB of empty boxes."""
    del work
    inflated = zlib_run(b"", CMOV_INFLATED, struct.pack(">I", 8) + b"free")
    moov = box(b"moov", box(b"cmov", box(b"dcom", b"zlib")
                            + box(b"cmvd", struct.pack(">I", CMOV_INFLATED) + inflated)))
    path.write_bytes(box(b"ftyp", b"isom\0\0\2\0isommp41") + moov)


def make_slow_header(path, work):
    """An MP4 whose movie header is 60 MiB of empty boxes: within what opening may read, and
    seconds of FFmpeg's time to walk."""
    del work
    empty = box(b"free", b"")
    with open(path, "wb") as out:
        out.write(box(b"ftyp", b"isom\0\0\2\0isommp41"))
        out.write(struct.pack(">I", 8 + SLOW_HEADER_BYTES) + b"moov")
        piece = empty * (MIB // len(empty))
        for _ in range(SLOW_HEADER_BYTES // MIB):
            out.write(piece)


def flac_blocks(data):
    if data[:4] != b"fLaC":
        raise RuntimeError("no FLAC stream")
    at = 4
    blocks = []
    while True:
        kind = data[at]
        length = int.from_bytes(data[at + 1:at + 4], "big")
        blocks.append((kind & 0x7F, data[at + 4:at + 4 + length]))
        at += 4 + length
        if kind & 0x80:
            return blocks, data[at:]


def picture_block_head(size):
    """A FLAC PICTURE body up to its data: a front cover, image/png, size bytes of data."""
    mime = b"image/png"
    return (struct.pack(">II", 3, len(mime)) + mime + struct.pack(">IIIIII", 0, 1, 1, 24, 0, size))


def make_flac(path, work):
    """FLAC with 36 PICTURE blocks of 15 MiB each, their data holes in a sparse file."""
    audio = work / "flac-audio.flac"
    ffmpeg(["-f", "lavfi", "-i", "sine=duration=5:sample_rate=8000", "-c:a", "flac"], audio)
    blocks, frames = flac_blocks(audio.read_bytes())
    head = picture_block_head(FLAC_PICTURE_BYTES)
    with open(path, "wb") as out:
        out.write(b"fLaC")
        kind, body = blocks[0]
        out.write(bytes([kind]) + len(body).to_bytes(3, "big") + body)
        for _ in range(FLAC_PICTURES):
            size = len(head) + FLAC_PICTURE_BYTES
            out.write(bytes([6]) + size.to_bytes(3, "big") + head)
            out.seek(FLAC_PICTURE_BYTES, os.SEEK_CUR)
        rest = blocks[1:] or [(1, b"")]
        for number, (kind, body) in enumerate(rest):
            last = 0x80 if number == len(rest) - 1 else 0
            out.write(bytes([kind | last]) + len(body).to_bytes(3, "big") + body)
        out.write(frames)


def box_path(data, path):
    """(start, size) of each box along path ("moov", "udta", ...) from the file's top; a meta
    box's four bytes of version and flags are skipped over."""
    found = []
    at, end = 0, len(data)
    for kind in path:
        while at < end:
            size = struct.unpack(">I", data[at:at + 4])[0]
            if size < 8:
                raise RuntimeError("no %s box" % kind)
            if data[at + 4:at + 8] == kind.encode():
                break
            at += size
        else:
            raise RuntimeError("no %s box" % kind)
        found.append((at, size))
        at, end = at + 8 + (4 if kind == "meta" else 0), at + size
    return found


def make_mp4_cover(path, work):
    """An M4A whose front cover (its movie header last in the file) is 100 MiB, a hole."""
    source = work / "cover-audio.m4a"
    picture = work / "cover.png"
    ffmpeg(["-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1"], picture)
    ffmpeg(["-f", "lavfi", "-i", "sine=duration=5", "-i", str(picture), "-map", "0", "-map", "1",
            "-c:a", "aac", "-c:v", "copy", "-disposition:v:0", "attached_pic"], source)
    data = bytearray(source.read_bytes())
    chain = box_path(data, ["moov", "udta", "meta", "ilst", "covr", "data"])
    if chain[0][0] + chain[0][1] != len(data):
        raise RuntimeError("the movie header is not last")
    for start, size in chain:
        data[start:start + 4] = struct.pack(">I", size + MP4_COVER_BYTES)
    end = chain[-1][0] + chain[-1][1]
    with open(path, "wb") as out:
        out.write(data[:end])
        out.seek(MP4_COVER_BYTES, os.SEEK_CUR)
        out.write(data[end:])
        out.truncate()


def sparse_copy(source, target):
    """Copies a file, leaving holes where whole MiB of zeros were."""
    zeros = bytes(MIB)
    with open(source, "rb") as src, open(target, "wb") as out:
        while True:
            piece = src.read(MIB)
            if not piece:
                break
            if piece == zeros:
                out.seek(len(piece), os.SEEK_CUR)
            else:
                out.write(piece)
        out.truncate()


def make_mkv_attachments(path, work):
    """A clip with an ASS track and six attached "fonts" of 80 MB of zeros (sparse on disk)."""
    font = work / "font.ttf"
    with open(font, "wb") as out:
        out.truncate(MKV_ATTACHMENT_BYTES)
    script = work / "fonts.ass"
    script.write_text(ass_script(320, 240, "Attached fonts"))
    full = work / "attachments-full.mkv"
    arguments = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-i",
                 str(script), "-map", "0", "-map", "1", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p", "-c:s", "ass"]
    for number in range(MKV_ATTACHMENTS):
        copy = work / ("font%d.ttf" % number)
        if not copy.exists():
            os.link(font, copy)
        arguments += ["-attach", str(copy), "-metadata:s:t:%d" % number,
                      "mimetype=application/x-truetype-font"]
    ffmpeg(arguments, full)
    sparse_copy(full, path)
    full.unlink()


def ebml(element, payload):
    return element + b"\x01" + struct.pack(">Q", len(payload))[1:] + payload


def ebml_uint(element, value):
    return ebml(element, struct.pack(">Q", value))


def tracks_without_start_time(audio, subtitles):
    """A Matroska file of PCM and SubRip tracks and no block: no stream has a start time."""
    header = ebml(b"\x1a\x45\xdf\xa3", ebml_uint(b"\x42\x86", 1) + ebml_uint(b"\x42\xf7", 1)
                  + ebml_uint(b"\x42\xf2", 4) + ebml_uint(b"\x42\xf3", 8)
                  + ebml(b"\x42\x82", b"matroska") + ebml_uint(b"\x42\x87", 4)
                  + ebml_uint(b"\x42\x85", 2))
    entries = b""
    for number in range(1, audio + subtitles + 1):
        entry = ebml_uint(b"\xd7", number) + ebml_uint(b"\x73\xc5", number)
        if number <= audio:
            entry += (ebml_uint(b"\x83", 2) + ebml(b"\x86", b"A_PCM/INT/LIT")
                      + ebml(b"\xe1", ebml(b"\xb5", struct.pack(">d", 8000.0))
                             + ebml_uint(b"\x9f", 1) + ebml_uint(b"\x62\x64", 16)))
        else:
            entry += ebml_uint(b"\x83", 0x11) + ebml(b"\x86", b"S_TEXT/UTF8")
        entries += ebml(b"\xae", entry)
    segment = (ebml(b"\x15\x49\xa9\x66", ebml_uint(b"\x2a\xd7\xb1", 1000000))
               + ebml(b"\x16\x54\xae\x6b", entries)
               + ebml(b"\x1f\x43\xb6\x75", ebml_uint(b"\xe7", 0)))
    return header + ebml(b"\x18\x53\x80\x67", segment)


# (share, file name, maker): the audio files go to an audio share, the videos to a video share.
AUDIO_FILES = [
    ("oma-id3.aa3", make_oma),
    ("oma-id3.mp3", make_oma),
    ("adts-id3.aac", make_adts),
    ("pictures.flac", make_flac),
    ("cover.m4a", make_mp4_cover),
]
VIDEO_FILES = [
    ("cmov.mp4", make_cmov),
    ("slow-header.mp4", make_slow_header),
    ("attachments.mkv", make_mkv_attachments),
]
NO_START_FILES = [
    ("subtitles-17.mkv", 0, 17),
    ("subtitles-60.mkv", 0, 60),
    ("audio-17.mkv", 17, 0),
    ("audio-60.mkv", 60, 0),
]


def make_all(music, videos, work):
    for folder in (music, videos, work):
        folder.mkdir(parents=True, exist_ok=True)
    for name, maker in AUDIO_FILES:
        maker(music / name, work)
    for name, maker in VIDEO_FILES:
        maker(videos / name, work)
    for name, audio, subtitles in NO_START_FILES:
        (videos / name).write_bytes(tracks_without_start_time(audio, subtitles))


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = Path(argv[1])
    make_all(root / "Music", root / "Videos", root / "work")
    for path in sorted(root.glob("*/*")):
        if path.parent.name != "work":
            print("%10d bytes, %10d on disk  %s" % (path.stat().st_size,
                                                   path.stat().st_blocks * 512, path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
