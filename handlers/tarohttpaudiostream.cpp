#include "handlers/tarohttpaudiostream.h"

#include "net/taronetoutputstream.h"

namespace {

// Fewer bytes than an ID3v2.4 tag with footer and one frame needs are sent as zeros.
const qint64 kLongestZeroPadding = 39;
const int kHeaderSize = 10;
const int kFrameHeaderSize = 10;
const int kFooterSize = 10;
const char kOwner[] = "O..O";
// Large paddings go out in pieces, never as one buffer of their whole size.
const qint64 kPaddingPiece = 65536;

void appendSyncSafe(QByteArray &out, qint64 value)
{
    out.append(char((value >> 21) & 0x7F));
    out.append(char((value >> 14) & 0x7F));
    out.append(char((value >> 7) & 0x7F));
    out.append(char(value & 0x7F));
}

QByteArray tagHeader(const char *id, qint64 missing)
{
    QByteArray head(id, 3);
    head.append(char(0x04)).append(char(0x00)).append(char(0x10)); // v2.4, footer present
    appendSyncSafe(head, missing - kHeaderSize - kFooterSize);
    return head;
}

QByteArray frameHead(qint64 missing)
{
    QByteArray frame("PRIV");
    appendSyncSafe(frame, missing - kHeaderSize - kFooterSize - kFrameHeaderSize);
    frame.append(char(0x60)).append(char(0x00)); // dropped when the tag or file is altered
    frame.append(kOwner, 4);
    return frame;
}

} // namespace

TaroHttpAudioStream::TaroHttpAudioStream(qint64 announcedLength, TaroNetOutputStream *target)
    : m_announced(announcedLength)
    , m_target(target)
{
}

// Neither closes nor touches the target: the output closes this stream before deleting it.
TaroHttpAudioStream::~TaroHttpAudioStream() = default;

bool TaroHttpAudioStream::isSequential() const
{
    return true;
}

bool TaroHttpAudioStream::open(OpenMode mode)
{
    return QIODevice::open(mode | QIODevice::Unbuffered);
}

void TaroHttpAudioStream::close()
{
    if (!isOpen())
        return;
    if (m_target && m_written < m_announced && !isTargetAborted())
        writePadding(m_announced - m_written);
    QIODevice::close();
    if (m_target)
        m_target->close();
}

QByteArray TaroHttpAudioStream::padding(qint64 missing)
{
    if (missing <= 0)
        return QByteArray();
    if (missing <= kLongestZeroPadding)
        return QByteArray(int(missing), '\0');
    QByteArray tag = tagHeader("ID3", missing) + frameHead(missing);
    tag.append(QByteArray(int(missing - tag.size() - kFooterSize), '\0'));
    tag.append(tagHeader("3DI", missing));
    return tag;
}

void TaroHttpAudioStream::writePadding(qint64 missing)
{
    if (missing <= kLongestZeroPadding) {
        const QByteArray zeros = padding(missing);
        writeData(zeros.constData(), zeros.size());
        return;
    }
    const QByteArray head = tagHeader("ID3", missing) + frameHead(missing);
    if (writeData(head.constData(), head.size()) != head.size())
        return;
    qint64 zeros = missing - head.size() - kFooterSize;
    const QByteArray piece(int(qMin(zeros, kPaddingPiece)), '\0');
    while (zeros > 0) {
        const qint64 size = qMin(zeros, qint64(piece.size()));
        if (writeData(piece.constData(), size) != size)
            return;
        zeros -= size;
    }
    const QByteArray footer = tagHeader("3DI", missing);
    writeData(footer.constData(), footer.size());
}

qint64 TaroHttpAudioStream::readData(char *, qint64)
{
    return -1;
}

qint64 TaroHttpAudioStream::writeData(const char *data, qint64 size)
{
    if (!m_target || isTargetAborted())
        return -1;
    const qint64 remaining = m_announced - m_written;
    const qint64 take = size <= remaining ? size : remaining;
    // Beyond the announced length: dropped, and reported as written so the muxer goes on.
    if (take <= 0)
        return size;
    m_written += size;
    if (m_target->write(data, take) < take)
        return -1;
    return take;
}

bool TaroHttpAudioStream::isTargetAborted() const
{
    return m_target->isAborted();
}
