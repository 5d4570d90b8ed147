/*
 * Packs and unpacks whole buffers as single gzip members with zlib, each in one call and with an
 * output buffer sized beforehand. The two functions share no state, and both close an opened zlib
 * stream before they judge the outcome, so a failed run leaks nothing and yields a null array.
 */
#include "core/tarogzip.h"

#include <QtEndian>

#include <limits>
#include <zlib.h>

namespace {

// 32 KB window with the gzip wrapper; inflate then refuses zlib and raw streams.
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;
// Header and trailer of a member without optional fields.
constexpr int kGzipFraming = 18;

} // namespace

QByteArray gzipCompress(const char *data, int size, int level)
{
    if (size < 0 || (size > 0 && !data))
        return QByteArray();
    // compressBound allows for the zlib wrapper only, so the gzip framing is added; with this much
    // room a single deflate with Z_FINISH can end the stream.
    const uLong bound = compressBound(uLong(size)) + kGzipFraming;
    if (bound > uLong(std::numeric_limits<int>::max()))
        return QByteArray();

    QByteArray out(int(bound), Qt::Uninitialized);
    z_stream stream = {};
    if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY)
        != Z_OK)
        return QByteArray();
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    stream.avail_in = uInt(size);
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int deflated = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    const int ended = deflateEnd(&stream);
    if (deflated != Z_STREAM_END || ended != Z_OK)
        return QByteArray();
    out.truncate(int(produced));
    return out;
}

QByteArray gzipUncompress(const char *data, int size)
{
    if (!data || size <= kGzipFraming || uchar(data[0]) != 0x1F || uchar(data[1]) != 0x8B
        || uchar(data[2]) != 0x08)
        return QByteArray();

    // The last four bytes of a member hold its uncompressed size, low byte first; the length check
    // above keeps this read inside the input.
    const quint32 announced = qFromLittleEndian<quint32>(data + size - 4);
    if (announced > quint32(kGzipMaxUncompressedSize))
        return QByteArray();

    QByteArray out(int(announced), Qt::Uninitialized);
    char spare = 0; // zlib wants an output pointer even when no output is expected
    z_stream stream = {};
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK)
        return QByteArray();
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    stream.avail_in = uInt(size);
    stream.next_out = reinterpret_cast<Bytef *>(out.isEmpty() ? &spare : out.data());
    stream.avail_out = uInt(out.size());
    const int inflated = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    const int ended = inflateEnd(&stream);
    // The buffer has exactly the announced size: longer content stops inflate before Z_STREAM_END,
    // shorter content shows in `produced`.
    if (inflated != Z_STREAM_END || ended != Z_OK || produced != uLong(announced))
        return QByteArray();
    return out;
}
