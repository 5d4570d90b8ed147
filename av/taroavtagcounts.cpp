#include "av/taroavtagcounts.h"

#include <QVector>

#include <cstring>

extern "C" {
#include <libavformat/avio.h>
}

// The walks follow FFmpeg's FLAC, Ogg and ASF demuxers: the counts they read and the entry sizes
// by which they step from one entry to the next.

namespace {

// Blocks, objects and pages looked at, at most: real headers hold a handful.
constexpr int kMostHeaderParts = 4096;
// Pages of an Ogg file's start looked at: each stream's headers come in its first pages.
constexpr int kMostOggPages = 64;
constexpr qint64 kFlacBlockHeader = 4;
constexpr uchar kFlacLastBlock = 0x80;
constexpr uchar kFlacBlockType = 0x7F;
constexpr uchar kFlacVorbisComment = 4;
constexpr qint64 kAsfObjectHeader = 24; // GUID and 64-bit size
constexpr qint64 kAsfHeaderFields = 30; // the header object's own fields before its objects
// Where the header extension object holds its data size and its first object.
constexpr qint64 kAsfExtensionSize = 42;
constexpr qint64 kAsfExtensionData = 46;
constexpr qint64 kAsfRecordHeader = 12; // of a metadata (library) record
constexpr qint64 kOggPageHeader = 27;
constexpr qint64 kOggCrcAt = 22;
constexpr uchar kOggContinued = 0x01;

const uchar kAsfHeader[16] = { 0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00,
    0xAA, 0x00, 0x62, 0xCE, 0x6C };
const uchar kAsfExtendedContent[16] = { 0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0,
    0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50 };
const uchar kAsfHeaderExtension[16] = { 0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3,
    0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65 };
const uchar kAsfMetadata[16] = { 0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA,
    0x8C, 0x44, 0xFA, 0x4C, 0xCA };
const uchar kAsfMetadataLibrary[16] = { 0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49, 0xA1, 0x41,
    0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54 };

quint32 le16(const uchar *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8);
}

quint32 le32(const uchar *p)
{
    return le16(p) | (le16(p + 2) << 16);
}

qint64 le64(const uchar *p)
{
    return qint64(quint64(le32(p)) | (quint64(le32(p + 4)) << 32));
}

QByteArray readAt(AVIOContext *io, qint64 offset, int size)
{
    QByteArray bytes;
    if (offset < 0 || size <= 0 || avio_seek(io, offset, SEEK_SET) < 0)
        return bytes;
    bytes.resize(size);
    const int read = avio_read(io, reinterpret_cast<uchar *>(bytes.data()), size);
    bytes.resize(read < 0 ? 0 : read);
    return bytes;
}

// A little-endian number of `width` bytes at offset; false when the file ends before it.
bool numberAt(AVIOContext *io, qint64 offset, int width, qint64 &value)
{
    const QByteArray bytes = readAt(io, offset, width);
    if (bytes.size() != width)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    value = width == 2 ? le16(p) : width == 4 ? le32(p) : le64(p);
    return true;
}

QByteArray littleEndian(quint32 value, int width)
{
    QByteArray bytes(width, '\0');
    for (int i = 0; i < width; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

quint32 oggCrc(const QByteArray &page)
{
    static const auto table = [] {
        QVector<quint32> t(256);
        for (quint32 i = 0; i < 256; ++i) {
            quint32 r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[int(i)] = r;
        }
        return t;
    }();
    quint32 crc = 0;
    for (char c : page)
        crc = (crc << 8) ^ table.at(int(((crc >> 24) ^ uchar(c)) & 0xFF));
    return crc;
}

class Walker
{
public:
    Walker(AVIOContext *io, TaroAvTagCounts &counts)
        : m_io(io)
        , m_counts(counts)
    {
    }

    // A list of `count` entries from `first` up to `end`, each `entrySize` long (its sizes
    // included; -1 when they can't be read); its count (`width` bytes) at `countAt` is cut where
    // the entries pass the bounds.
    template <typename EntrySize>
    void list(
        qint64 countAt, int width, qint64 count, qint64 first, qint64 end, EntrySize entrySize)
    {
        qint64 kept = 0;
        qint64 bytes = 0;
        for (qint64 at = first; kept < count && kept < TaroAvTagCounts::kContainerTagLimit;
             ++kept) {
            const qint64 size = entrySize(at);
            if (size < 0 || size > end - at)
                return; // FFmpeg stops here on its own
            if (bytes + size > TaroAvTagCounts::kContainerTagBytes)
                break;
            bytes += size;
            at += size;
        }
        if (kept < count)
            cut(countAt, width, count, kept);
    }

    void cut(qint64 countAt, int width, qint64 count, qint64 kept)
    {
        m_counts.patches << TaroAvTagCounts::Patch { countAt, littleEndian(quint32(kept), width) };
        ++m_counts.cutLists;
        m_counts.entries += count;
    }

    void flac(qint64 start)
    {
        qint64 at = start + 4;
        for (int block = 0; block < kMostHeaderParts; ++block) {
            const QByteArray head = readAt(m_io, at, kFlacBlockHeader);
            if (head.size() != kFlacBlockHeader)
                return;
            const auto *h = reinterpret_cast<const uchar *>(head.constData());
            const qint64 length = (qint64(h[1]) << 16) | (qint64(h[2]) << 8) | h[3];
            const qint64 body = at + kFlacBlockHeader;
            if ((h[0] & kFlacBlockType) == kFlacVorbisComment)
                vorbisComments(body, body + length);
            if (h[0] & kFlacLastBlock)
                return;
            at = body + length;
        }
    }

    // A Vorbis comment list at `at`: vendor string, count, entries of a length and its bytes.
    void vorbisComments(qint64 at, qint64 end)
    {
        qint64 vendor = 0;
        qint64 count = 0;
        if (!numberAt(m_io, at, 4, vendor) || !numberAt(m_io, at + 4 + vendor, 4, count))
            return;
        const qint64 countAt = at + 4 + vendor;
        list(countAt, 4, count, countAt + 4, end, [this](qint64 entry) {
            qint64 length = 0;
            return numberAt(m_io, entry, 4, length) ? 4 + length : -1;
        });
    }

    void asf(qint64 start)
    {
        qint64 size = 0;
        if (!numberAt(m_io, start + 16, 8, size) || size < kAsfHeaderFields)
            return;
        asfObjects(start + kAsfHeaderFields, start + size, true);
    }

    void asfObjects(qint64 at, qint64 end, bool topLevel)
    {
        for (int object = 0; object < kMostHeaderParts && at + kAsfObjectHeader <= end; ++object) {
            const QByteArray head = readAt(m_io, at, kAsfObjectHeader);
            if (head.size() != kAsfObjectHeader)
                return;
            const auto *h = reinterpret_cast<const uchar *>(head.constData());
            const qint64 size = le64(h + 16);
            if (size < kAsfObjectHeader || size > end - at)
                return;
            const qint64 objectEnd = at + size;
            qint64 count = 0;
            const qint64 countAt = at + kAsfObjectHeader;
            if (std::memcmp(h, kAsfExtendedContent, 16) == 0) {
                // A name, its type and a value; FFmpeg reads an odd name length one longer.
                if (numberAt(m_io, countAt, 2, count))
                    list(countAt, 2, count, countAt + 2, objectEnd, [this](qint64 entry) {
                        qint64 name = 0;
                        qint64 value = 0;
                        if (!numberAt(m_io, entry, 2, name))
                            return qint64(-1);
                        name += name % 2;
                        return numberAt(m_io, entry + 4 + name, 2, value) ? 6 + name + value
                                                                          : qint64(-1);
                    });
            } else if (std::memcmp(h, kAsfMetadata, 16) == 0
                || std::memcmp(h, kAsfMetadataLibrary, 16) == 0) {
                if (numberAt(m_io, countAt, 2, count))
                    list(countAt, 2, count, countAt + 2, objectEnd, [this](qint64 entry) {
                        const QByteArray head = readAt(m_io, entry, kAsfRecordHeader);
                        if (head.size() != kAsfRecordHeader)
                            return qint64(-1);
                        const auto *p = reinterpret_cast<const uchar *>(head.constData());
                        return kAsfRecordHeader + le16(p + 4) + qint64(le32(p + 8));
                    });
            } else if (topLevel && std::memcmp(h, kAsfHeaderExtension, 16) == 0) {
                qint64 dataSize = 0;
                if (numberAt(m_io, at + kAsfExtensionSize, 4, dataSize))
                    asfObjects(at + kAsfExtensionData,
                        qMin(objectEnd, at + kAsfExtensionData + dataSize), false);
            }
            at = objectEnd;
        }
    }

    // The comment header of a Vorbis or Opus stream, where it starts a page and its count lies
    // in that page: FFmpeg checks each page's CRC, so the page's is written anew with the count.
    // Its entries run on over further pages, so only the count is bounded.
    void ogg(qint64 start)
    {
        static const QByteArray kVorbis("\x03vorbis", 7);
        static const QByteArray kOpus("OpusTags");
        qint64 at = start;
        for (int page = 0; page < kMostOggPages; ++page) {
            const QByteArray head = readAt(m_io, at, kOggPageHeader);
            if (head.size() != kOggPageHeader || !head.startsWith("OggS"))
                return;
            const int segments = uchar(head.at(kOggPageHeader - 1));
            const QByteArray lacing = readAt(m_io, at + kOggPageHeader, segments);
            if (lacing.size() != segments)
                return;
            qint64 body = 0;
            for (char value : lacing)
                body += uchar(value);
            const qint64 data = at + kOggPageHeader + segments;
            if (!(uchar(head.at(5)) & kOggContinued)) {
                const QByteArray first = readAt(m_io, data, int(qMin<qint64>(body, kOpus.size())));
                const int signature = first.startsWith(kVorbis) ? kVorbis.size()
                    : first.startsWith(kOpus)                   ? kOpus.size()
                                                                : 0;
                qint64 vendor = 0;
                qint64 count = 0;
                if (signature > 0 && numberAt(m_io, data + signature, 4, vendor)
                    && data + signature + 8 + vendor <= data + body
                    && numberAt(m_io, data + signature + 4 + vendor, 4, count)
                    && count > TaroAvTagCounts::kContainerTagLimit) {
                    const qint64 countAt = data + signature + 4 + vendor;
                    QByteArray whole = readAt(m_io, at, int(data + body - at));
                    if (whole.size() != data + body - at)
                        return;
                    const QByteArray kept = littleEndian(TaroAvTagCounts::kContainerTagLimit, 4);
                    whole.replace(int(countAt - at), 4, kept);
                    whole.replace(int(kOggCrcAt), 4, QByteArray(4, '\0'));
                    cut(countAt, 4, count, TaroAvTagCounts::kContainerTagLimit);
                    m_counts.patches << TaroAvTagCounts::Patch { at + kOggCrcAt,
                        littleEndian(oggCrc(whole), 4) };
                }
            }
            at = data + body;
        }
    }

private:
    AVIOContext *m_io;
    TaroAvTagCounts &m_counts;
};

} // namespace

TaroAvTagCounts TaroAvTagCounts::scan(AVIOContext *io, qint64 start)
{
    TaroAvTagCounts counts;
    Walker walker(io, counts);
    const QByteArray magic = readAt(io, start, 16);
    if (magic.startsWith("fLaC"))
        walker.flac(start);
    else if (magic.startsWith("OggS"))
        walker.ogg(start);
    else if (magic.size() == 16 && std::memcmp(magic.constData(), kAsfHeader, 16) == 0)
        walker.asf(start);
    return counts;
}
