/*
 * Builds ID3v2 tags in memory, above all compressed frames that inflate to far more than they take
 * up. zlibRun() makes the compressed data, compressedFrame() or frameFlaggedAs24() puts a frame
 * header before it, and tag() puts the tag header before the joined frames. Version 3 frames get
 * plain big-endian sizes, any other version synchsafe ones.
 */
#include "support/taroid3fixtures.h"

#include <QList>
#include <QPair>

#include <zlib.h>

namespace {

constexpr qint64 kChunk = 1024 * 1024;

// Raw deflate blocks of data that refer to nothing before them and end on a byte boundary, so
// that they may be put anywhere in a stream, any number of times.
QByteArray deflateAlone(const QByteArray &data, bool last)
{
    z_stream z {};
    // Negative window bits give raw deflate without the zlib header and checksum, which zlibRun()
    // adds once for the whole stream. Z_RLE looks for runs of one byte, which is all the filler
    // needs.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK)
        return QByteArray();
    QByteArray out(int(deflateBound(&z, uLong(data.size())) + 64), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    // A full flush ends on a byte boundary and forgets the earlier data, so the block can be
    // repeated. Z_FINISH marks the final block. The output must hold everything, as deflate is
    // called just once.
    const int rc = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
    out.truncate(int(z.total_out));
    deflateEnd(&z);
    return rc == (last ? Z_STREAM_END : Z_OK) ? out : QByteArray();
}

uLong adler(uLong check, const QByteArray &data)
{
    return adler32(check, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
}

// The frames of the attack and the start of each one's inflated body; the rest is filler.
QList<QPair<QByteArray, QByteArray>> bombFrameStarts()
{
    // The length is given because a zero byte would otherwise end the string at once. This byte
    // names the text encoding.
    const QByteArray latin1(1, '\0');
    return {
        { "TIT2", latin1 },
        { "TPE1", latin1 },
        { "TALB", latin1 },
        { "TCON", latin1 },
        { "TYER", latin1 },
        { "TRCK", latin1 },
        { "COMM", latin1 + "eng" + '\0' },
        // A front cover that starts as a PNG does.
        { "APIC", latin1 + "image/png" + '\0' + '\3' + '\0' + "\x89PNG\r\n\x1a\n" },
    };
}

} // namespace

QByteArray TaroId3Fixtures::zlibRun(const QByteArray &prefix, qint64 total, char fill)
{
    QByteArray out("\x78\xda", 2);
    out += deflateAlone(prefix, false);
    uLong check = adler(adler32(0, nullptr, 0), prefix);
    const QByteArray chunk(int(kChunk), fill);
    const QByteArray block = deflateAlone(chunk, false);
    const uLong chunkCheck = adler(adler32(0, nullptr, 0), chunk);
    // The prefix counts towards the total, which must not be smaller. With 3 MiB and a prefix of 1
    // byte, two whole chunks are added and the tail has 1048575 bytes.
    qint64 left = total - prefix.size();
    for (; left >= kChunk; left -= kChunk) {
        out += block;
        // Works out the checksum of the joined data from both checksums and the chunk's length,
        // without reading the chunk again.
        check = adler32_combine(check, chunkCheck, kChunk);
    }
    // Even an empty tail is deflated, as it carries the final block that ends the stream.
    const QByteArray tail(int(left), fill);
    out += deflateAlone(tail, true);
    check = adler(check, tail);
    return out + be32(quint32(check));
}

QByteArray TaroId3Fixtures::synchsafe(quint32 v)
{
    // Seven bits go into each byte, so 300 becomes 00 00 02 2C. Values from 2^28 on lose their
    // upper bits.
    QByteArray b(4, '\0');
    b[0] = char((v >> 21) & 0x7F);
    b[1] = char((v >> 14) & 0x7F);
    b[2] = char((v >> 7) & 0x7F);
    b[3] = char(v & 0x7F);
    return b;
}

QByteArray TaroId3Fixtures::unsynchronise(const QByteArray &data)
{
    QByteArray out;
    for (int i = 0; i < data.size(); ++i) {
        out.append(data.at(i));
        // A zero goes in where 0xFF could be read as a sync or as an inserted zero: FF E0 becomes
        // FF 00 E0, while FF 41 stays.
        if (uchar(data.at(i)) == 0xFF
            && (i + 1 == data.size() || data.at(i + 1) == 0 || uchar(data.at(i + 1)) >= 0xE0))
            out.append('\0');
    }
    return out;
}

QByteArray TaroId3Fixtures::compressedFrame(int version, const QByteArray &id,
    const QByteArray &zlib, quint32 announced, bool unsynchronised)
{
    if (version == 3) {
        const QByteArray body = be32(announced) + zlib;
        return id + be32(quint32(body.size())) + '\0' + '\x80' + body;
    }
    QByteArray body = synchsafe(announced) + zlib;
    // This comes before the size is taken, so the size counts the inserted zeros. Version 3
    // returned above and ignores the argument.
    if (unsynchronised)
        body = unsynchronise(body);
    return id + synchsafe(quint32(body.size())) + '\0' + char(unsynchronised ? 0x0B : 0x09) + body;
}

QByteArray TaroId3Fixtures::textFrame(int version, const QByteArray &id, const QByteArray &text)
{
    const QByteArray body = '\0' + text;
    const QByteArray size
        = version == 3 ? be32(quint32(body.size())) : synchsafe(quint32(body.size()));
    return id + size + '\0' + '\0' + body;
}

QByteArray TaroId3Fixtures::tag(int version, const QByteArray &frames, uchar flags)
{
    // The size leaves out the ten header bytes and is synchsafe in every version.
    return QByteArray("ID3") + char(version) + '\0' + char(flags)
        + synchsafe(quint32(frames.size())) + frames;
}

QByteArray TaroId3Fixtures::frameFlaggedAs24(
    int version, const QByteArray &id, const QByteArray &zlib, quint32 announced)
{
    // The announced length is plain big-endian here in both versions: 300 is 00 00 01 2C, where
    // compressedFrame() writes 00 00 02 2C for version 4.
    const QByteArray body = be32(announced) + zlib;
    const QByteArray size
        = version == 3 ? be32(quint32(body.size())) : synchsafe(quint32(body.size()));
    return id + size + '\0' + '\x09' + body;
}

QByteArray TaroId3Fixtures::bombFrames(int version, qint64 inflated, bool unsynchronised)
{
    QByteArray out;
    // Each of the eight frames inflates to the full amount, so 16 MiB makes 128 MiB in all.
    for (const auto &frame : bombFrameStarts())
        out += compressedFrame(version, frame.first, zlibRun(frame.second, inflated),
            quint32(inflated), unsynchronised);
    return out;
}

QByteArray TaroId3Fixtures::bombFramesFlaggedAs24(int version, qint64 inflated)
{
    QByteArray out;
    for (const auto &frame : bombFrameStarts())
        out += frameFlaggedAs24(
            version, frame.first, zlibRun(frame.second, inflated), quint32(inflated));
    return out;
}

QByteArray TaroId3Fixtures::be32(quint32 v)
{
    QByteArray b(4, '\0');
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}
