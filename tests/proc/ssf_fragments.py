"""Smooth Streaming as a client sees it: the manifest read, fragments fetched with curl, their
boxes checked, and the samples rebuilt as Annex B H.264 and ADTS AAC for the ffmpeg tools.
"""

import struct
import subprocess
import xml.etree.ElementTree as ElementTree

CHUNK = 80000000
VIDEO_TRUN_FLAGS = 0x000B05
AUDIO_TRUN_FLAGS = 0x000301
# sdtp bytes: bits 25 to 20 of the sample flags.
SDTP_KEY, SDTP_OTHER, SDTP_AAC = 0x24, 0x14, 0x28
ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
              8000, 7350]


class FragmentError(Exception):
    """A fragment or manifest breaks the format."""


def check(condition, message):
    if not condition:
        raise FragmentError(message)


def curl(url, head=False, timeout=240):
    """GET (or HEAD) with curl; (status, headers text, body)."""
    # With -I curl writes the head alone; it reads no body after a HEAD.
    arguments = ["curl", "-sS", "--max-time", str(timeout)]
    arguments += ["-I"] if head else ["-D", "-", "-o", "-"]
    done = subprocess.run(arguments + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout + 10)
    check(done.returncode == 0, "curl %s: %s" % (url, done.stderr.decode(errors="replace")))
    raw = done.stdout
    split = raw.find(b"\r\n\r\n")
    check(split >= 0, "curl %s: no response head" % url)
    head_text = raw[:split].decode("latin-1")
    status = int(head_text.split(" ", 2)[1])
    return status, head_text, raw[split + 4:]


def header(head_text, name):
    for line in head_text.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def read_manifest(text):
    """The streams of a manifest: {"video"|"audio": dict(bitrate, private, url, chunks)}."""
    root = ElementTree.fromstring(text)
    streams = {}
    for index in root.findall("StreamIndex"):
        level = index.find("QualityLevel")
        streams[index.get("Type")] = {
            "bitrate": int(level.get("Bitrate")),
            "private": bytes.fromhex(level.get("CodecPrivateData")),
            "url": index.get("Url"),
            "chunks": [int(chunk.get("d")) for chunk in index.findall("c")],
        }
    return int(root.get("Duration")), streams


def fragment_url(manifest_url, stream, number):
    """The URL of chunk `number` of a stream, built as a player builds it."""
    base = manifest_url[:-len("Manifest")]
    path = stream["url"].replace("{bitrate}", str(stream["bitrate"]))
    return base + path.replace("{start time}", str(number * CHUNK))


def boxes(data, offset, end):
    """(type, start, size) of the boxes in data[offset:end]."""
    found = []
    while offset < end:
        check(end - offset >= 8, "a box header is cut at %d" % offset)
        size, kind = struct.unpack(">I4s", data[offset:offset + 8])
        check(size >= 8 and offset + size <= end, "box %r of %d bytes at %d" % (kind, size, offset))
        check(size % 8 == 0, "box %r is %d bytes, not a multiple of 8" % (kind, size))
        found.append((kind.decode("latin-1"), offset, size))
        offset += size
    return found


def parse_fragment(data, video, track_id, sequence):
    """Checks one fragment; returns its samples [(duration, payload bytes, flags byte)]."""
    return [(duration, payload, flag) for duration, _, payload, flag
            in parse_samples(data, video, track_id, sequence)]


def parse_samples(data, video, track_id, sequence):
    """Checks one fragment; returns its samples [(duration, composition offset, payload bytes,
    flags byte)], times in units of 100 ns."""
    top = boxes(data, 0, len(data))
    check([kind for kind, _, _ in top] == ["moof", "mdat"], "top boxes %r" % top)
    _, moof_at, moof_size = top[0]
    inner = boxes(data, moof_at + 8, moof_at + moof_size)
    check([kind for kind, _, _ in inner] == ["mfhd", "traf"], "moof holds %r" % inner)
    mfhd_at = inner[0][1]
    check(data[mfhd_at + 8:mfhd_at + 12] == b"\0\0\0\0", "mfhd version and flags")
    got_sequence = struct.unpack(">I", data[mfhd_at + 12:mfhd_at + 16])[0]
    check(got_sequence == sequence, "mfhd sequence %d, expected %d" % (got_sequence, sequence))
    traf_at, traf_size = inner[1][1], inner[1][2]
    parts = boxes(data, traf_at + 8, traf_at + traf_size)
    check([kind for kind, _, _ in parts] == ["tfhd", "trun", "sdtp"], "traf holds %r" % parts)
    tfhd_at = parts[0][1]
    check(data[tfhd_at + 8:tfhd_at + 12] == b"\0\0\0\0", "tfhd flags not 0")
    got_track = struct.unpack(">I", data[tfhd_at + 12:tfhd_at + 16])[0]
    check(got_track == track_id, "tfhd track %d, expected %d" % (got_track, track_id))

    trun_at, trun_size = parts[1][1], parts[1][2]
    flags, count = struct.unpack(">II", data[trun_at + 8:trun_at + 16])
    check(flags == (VIDEO_TRUN_FLAGS if video else AUDIO_TRUN_FLAGS), "trun flags %06x" % flags)
    data_offset = struct.unpack(">I", data[trun_at + 16:trun_at + 20])[0]
    check(data_offset == moof_size + 8, "trun data offset %d for a moof of %d bytes"
          % (data_offset, moof_size))
    entries = []
    at = trun_at + 20
    if video:
        check(data[at:at + 4] == b"\0\0\0\0", "first sample flags not 0")
        at += 4
        for _ in range(count):
            # Version 0: unsigned, no picture is shown before it is decoded.
            entries.append(struct.unpack(">III", data[at:at + 12]))
            check(entries[-1][2] < 1 << 31, "a picture shown %d before it is decoded"
                  % ((1 << 32) - entries[-1][2]))
            at += 12
    else:
        for _ in range(count):
            entries.append(struct.unpack(">II", data[at:at + 8]) + (0,))
            at += 8
    check(at <= trun_at + trun_size and at + 8 > trun_at + trun_size, "trun padding")
    check(not any(data[at:trun_at + trun_size]), "trun padding is not zero")

    sdtp_at, sdtp_size = parts[2][1], parts[2][2]
    check(data[sdtp_at + 8:sdtp_at + 12] == b"\0\0\0\0", "sdtp version and flags")
    sdtp = data[sdtp_at + 12:sdtp_at + 12 + count]
    check(len(sdtp) == count and 12 + count <= sdtp_size < 12 + count + 8, "sdtp length")
    allowed = (SDTP_KEY, SDTP_OTHER) if video else (SDTP_AAC,)
    check(all(byte in allowed for byte in sdtp), "sdtp bytes %r" % sdtp[:16])
    if video and count:
        check(sdtp[0] == SDTP_KEY, "a video fragment starts with a non-key frame")

    _, mdat_at, mdat_size = top[1]
    total = sum(size for _, size, _ in entries)
    payload_end = mdat_at + 8 + total
    check(payload_end <= mdat_at + mdat_size < payload_end + 8,
          "trun sizes %d against an mdat of %d bytes" % (total, mdat_size))
    check(not any(data[payload_end:mdat_at + mdat_size]), "mdat padding is not zero")
    samples = []
    at = mdat_at + 8
    for (duration, size, offset), flag in zip(entries, sdtp):
        check(duration > 0, "a sample lasts %d" % duration)
        samples.append((duration, offset, data[at:at + size], flag))
        at += size
    return samples


def annex_b(private, samples):
    """H.264 in Annex B: the parameter sets of CodecPrivateData, then every sample's NAL units."""
    out = bytearray(private)
    for _, payload, _ in samples:
        at = 0
        while at < len(payload):
            check(len(payload) - at >= 4, "a NAL length is cut")
            size = struct.unpack(">I", payload[at:at + 4])[0]
            check(size > 0 and at + 4 + size <= len(payload), "a NAL unit runs past its sample")
            out += b"\0\0\0\1" + payload[at + 4:at + 4 + size]
            at += 4 + size
    return bytes(out)


def adts(config, samples):
    """AAC in ADTS frames made from an AudioSpecificConfig and raw access units."""
    check(len(config) >= 2, "AudioSpecificConfig of %d bytes" % len(config))
    object_type = config[0] >> 3
    rate_index = ((config[0] & 7) << 1) | (config[1] >> 7)
    channels = (config[1] >> 3) & 15
    check(1 <= object_type <= 4, "AudioSpecificConfig %s: object type %d" % (config.hex(),
                                                                            object_type))
    out = bytearray()
    for number, (_, payload, _) in enumerate(samples):
        length = len(payload) + 7
        check(length < 8192, "AAC sample %d of %d bytes: no access unit" % (number,
                                                                          len(payload)))
        out += bytes([
            0xFF, 0xF1,
            ((object_type - 1) << 6) | (rate_index << 2) | (channels >> 2),
            ((channels & 3) << 6) | (length >> 11),
            (length >> 3) & 0xFF,
            ((length & 7) << 5) | 0x1F,
            0xFC])
        out += payload
    return bytes(out), ADTS_RATES[rate_index]
