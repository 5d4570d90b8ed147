#include "av/taroavid3tags.h"

extern "C" {
#include <libavformat/avio.h>
}

// The walk follows FFmpeg's own (libavformat's ID3v2 reader) step by step, where it ends a tag
// early and how it reads a frame's size included: a frame it would reach must be counted here.

namespace {

constexpr int kHeaderSize = 10;
// A frame larger than this ends FFmpeg's walk of the tag.
constexpr quint32 kMaxFrameSize = 1u << 28;

// FFmpeg reads the frame flags of 2.3 tags at the 2.4 places too.
constexpr quint16 kFlagDataLength = 0x0001;
constexpr quint16 kFlagEncrypted = 0x0004;
constexpr quint16 kFlagCompressed = 0x0008;
constexpr uchar kTagExtendedHeader = 0x40;
constexpr uchar kTagFooter = 0x10;

quint32 be32(const uchar *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// The seven low bits of each byte, as FFmpeg reads the sizes of tags and extended headers.
quint32 sevenBits(const uchar *p)
{
    return (quint32(p[0] & 0x7F) << 21) | (quint32(p[1] & 0x7F) << 14) | (quint32(p[2] & 0x7F) << 7)
        | quint32(p[3] & 0x7F);
}

// A 2.4 frame size some taggers wrote as a plain number, read as the synchsafe one it should be.
quint32 asSynchsafe(quint32 size)
{
    return (size & 0x7F) + ((size & 0x7F00) >> 1) + ((size & 0x7F0000) >> 2)
        + ((size & 0x7F000000) >> 3);
}

// Bytes read at `offset`, fewer at the end of the file or on a failure.
int readAt(AVIOContext *io, qint64 offset, uchar *data, int size)
{
    if (avio_seek(io, offset, SEEK_SET) < 0)
        return 0;
    const int read = avio_read(io, data, size);
    return read < 0 ? 0 : read;
}

// Whether a frame id starts at `offset`: 1 when the 4 bytes are letters and digits or all zero
// (padding), 0 when not, -1 when they can't be read.
int frameIdAt(AVIOContext *io, qint64 offset)
{
    uchar id[4];
    if (readAt(io, offset, id, 4) < 4)
        return -1;
    if (be32(id) == 0)
        return 1;
    for (uchar c : id) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return 0;
    }
    return 1;
}

bool isTagHeader(const uchar *h)
{
    return h[0] == 'I' && h[1] == 'D' && h[2] == '3' && h[3] != 0xFF && h[4] != 0xFF
        && !((h[6] | h[7] | h[8] | h[9]) & 0x80);
}

// Walks the frames of a 2.3 or 2.4 tag of `length` bytes after its header at `offset`, adding
// what compressed frames claim; false when FFmpeg gives the tag up as unreadable.
bool walkFrames(
    AVIOContext *io, int version, uchar flags, qint64 offset, qint64 length, qint64 &inflatable)
{
    qint64 left = length;
    if (flags & kTagExtendedHeader) {
        uchar size[4] = {};
        readAt(io, offset, size, 4);
        qint64 extended = sevenBits(size);
        // In 2.4 the size counts its own 4 bytes.
        if (version == 4)
            extended -= 4;
        if (extended < 0)
            return false;
        offset += 4 + extended;
        left -= extended + 4;
        if (left < 0)
            return false;
    }
    while (left >= kHeaderSize) {
        uchar header[kHeaderSize] = {};
        if (readAt(io, offset, header, kHeaderSize) < 4)
            break;
        const qint64 afterSize = offset + 8;
        quint32 size = be32(header + 4);
        if (version == 4 && size > 0x7F) {
            // FFmpeg takes the reading after which the next frame starts.
            if (size < left) {
                if (frameIdAt(io, afterSize + 2 + asSynchsafe(size)) == 1)
                    size = asSynchsafe(size);
                else if (frameIdAt(io, afterSize + 2 + size) != 1)
                    break;
            } else {
                size = asSynchsafe(size);
            }
        }
        const quint16 frameFlags = quint16((header[8] << 8) | header[9]);
        if (size > kMaxFrameSize)
            break;
        left -= kHeaderSize + qint64(size);
        if (left < 0)
            break;
        const qint64 next = afterSize + 2 + size;
        offset = next;
        if (size == 0)
            continue;
        quint32 claimed = size;
        if (frameFlags & kFlagDataLength) {
            if (size < 4)
                break;
            uchar dataLength[4] = {};
            readAt(io, afterSize + 2, dataLength, 4);
            // A plain number, not a synchsafe one, as FFmpeg reads it.
            claimed = be32(dataLength);
        }
        if (frameFlags & kFlagEncrypted)
            continue;
        if (header[0] == 0) // padding
            break;
        if (frameFlags & kFlagCompressed)
            inflatable += claimed;
    }
    return true;
}

} // namespace

TaroAvId3Tags TaroAvId3Tags::scan(AVIOContext *io, qint64 start, qint64 searchLimit)
{
    TaroAvId3Tags tags;
    tags.start = start;
    tags.end = start;
    if (searchLimit > 0 && searchLimit < kHeaderSize)
        return tags;
    for (;;) {
        if (searchLimit > 0 && tags.end - start >= searchLimit - kHeaderSize)
            break;
        uchar header[kHeaderSize];
        if (readAt(io, tags.end, header, kHeaderSize) < kHeaderSize || !isTagHeader(header))
            break;
        const int version = header[3];
        const uchar flags = header[5];
        const qint64 length = sevenBits(header + 6);
        bool readable = true;
        if (version == 3 || version == 4)
            readable
                = walkFrames(io, version, flags, tags.end + kHeaderSize, length, tags.inflatable);
        else if (version != 2)
            readable = false;
        tags.end += kHeaderSize + length;
        if (readable && version == 4 && (flags & kTagFooter))
            tags.end += kHeaderSize;
        ++tags.count;
    }
    return tags;
}
