/*
 * Reads pass straight through to a borrowed I/O context, and the parts of the result that fall in
 * masked ranges are then overwritten in the caller's buffer. Positions and sizes stay the source's
 * own, so masking shifts no offset.
 */
#include "av/taroavmaskeddevice.h"

#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

TaroAvMaskedDevice::TaroAvMaskedDevice(AVIOContext *source, const QList<Range> &masked)
    : m_source(source)
    , m_masked(masked)
{
}

QString TaroAvMaskedDevice::type() const
{
    return QStringLiteral("masked file");
}

int TaroAvMaskedDevice::read(char *data, int maxSize)
{
    // Taken before the read, which moves the position.
    const qint64 at = avio_tell(m_source);
    const int read = avio_read(m_source, reinterpret_cast<unsigned char *>(data), maxSize);
    if (read == AVERROR_EOF)
        return 0;
    if (read <= 0)
        return read;
    for (const Range &range : m_masked) {
        // Range 100 to 150 and 64 bytes read at 90: bytes 10 to 59 of the buffer are replaced.
        const qint64 from = qMax(range.start, at);
        const qint64 to = qMin(range.start + range.length, at + read);
        if (from >= to)
            continue;
        if (range.bytes.isEmpty())
            memset(data + (from - at), 0, size_t(to - from));
        else
            memcpy(data + (from - at), range.bytes.constData() + (from - range.start),
                size_t(to - from));
    }
    return read;
}

bool TaroAvMaskedDevice::seek(qint64 position)
{
    return avio_seek(m_source, position, SEEK_SET) >= 0;
}

qint64 TaroAvMaskedDevice::pos() const
{
    return avio_tell(m_source);
}

qint64 TaroAvMaskedDevice::size() const
{
    return avio_size(m_source);
}
