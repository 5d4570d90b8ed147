#include "av/taroavtagchunks.h"

#include "av/taroavid3tags.h"

extern "C" {
#include <libavformat/avio.h>
}

// The walks follow FFmpeg's WAV and AIFF demuxers: where each goes on after a chunk decides
// which chunks it reads, so a chunk it reaches must be reached here too. Its DSF demuxer reads
// the tags where the file's first chunk says they are.

namespace {

constexpr quint32 fourcc(const char (&s)[5])
{
    return quint32(uchar(s[0])) | (quint32(uchar(s[1])) << 8) | (quint32(uchar(s[2])) << 16)
        | (quint32(uchar(s[3])) << 24);
}

constexpr int kChunkHeaderSize = 8;
// FFmpeg reads an AIFF chunk size past this as this.
constexpr qint64 kLargestAiffChunk = 0x7FFFFFFF;
// A version chunk holds 4 bytes; FFmpeg reads those and goes on after them, whatever its size.
constexpr qint64 kVersionChunkRead = 4;
// A channel layout chunk: its fixed fields, and each channel description after them. FFmpeg
// reads only the fixed fields of one that holds fewer descriptions than it counts.
constexpr qint64 kLayoutFields = 12;
constexpr qint64 kLayoutDescription = 20;
// Where a DSF file's first chunk holds the offset of its tags.
constexpr qint64 kDsfTagPointer = 20;

quint32 le32(const uchar *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

quint32 be32(const uchar *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

qint64 le64(const uchar *p)
{
    return qint64(quint64(le32(p)) | (quint64(le32(p + 4)) << 32));
}

int readAt(AVIOContext *io, qint64 offset, uchar *data, int size)
{
    if (avio_seek(io, offset, SEEK_SET) < 0)
        return 0;
    const int read = avio_read(io, data, size);
    return read < 0 ? 0 : read;
}

// Decides on the tags of one chunk; where FFmpeg's tag reader leaves off in the chunk (`body`
// when it finds no tag there, as when the chunk is hidden).
class Decider
{
public:
    Decider(AVIOContext *io, qint64 allowance, TaroAvTagChunks &chunks)
        : m_io(io)
        , m_left(allowance)
        , m_chunks(chunks)
    {
    }

    qint64 tagsAt(qint64 body, qint64 searchLimit)
    {
        const TaroAvId3Tags tags = TaroAvId3Tags::scan(m_io, body, searchLimit);
        if (tags.count == 0)
            return body;
        if (tags.inflatable > m_left) {
            m_chunks.hidden << body;
            m_chunks.hiddenClaims += tags.inflatable;
            return body;
        }
        m_left -= tags.inflatable;
        return tags.end;
    }

private:
    AVIOContext *m_io;
    qint64 m_left;
    TaroAvTagChunks &m_chunks;
};

void walkWave(AVIOContext *io, qint64 start, quint32 kind, Decider &decider)
{
    const bool bigEndian = kind == fourcc("RIFX");
    const bool rf64 = kind == fourcc("RF64");
    const bool wide = rf64 || kind == fourcc("BW64");
    const qint64 fileSize = avio_size(io);
    qint64 pos = start + 12;
    qint64 dataSize = 0;
    if (wide) {
        // ds64: its size, then the RIFF size, the data size and the sample count.
        uchar ds64[kChunkHeaderSize + 24];
        if (readAt(io, pos, ds64, sizeof ds64) < int(sizeof ds64) || le32(ds64) != fourcc("ds64")
            || le32(ds64 + 4) < 24)
            return;
        dataSize = le64(ds64 + 16);
        pos += kChunkHeaderSize + le32(ds64 + 4);
    }
    for (;;) {
        uchar header[kChunkHeaderSize];
        if (readAt(io, pos, header, kChunkHeaderSize) < kChunkHeaderSize)
            break;
        const quint32 id = le32(header);
        const quint32 size = bigEndian ? be32(header + 4) : le32(header + 4);
        const qint64 body = pos + kChunkHeaderSize;
        qint64 next = body + size;
        if (id == fourcc("data")) {
            if (wide) {
                if (dataSize < 0)
                    break;
                next = body + dataSize;
            } else if (size == 0xFFFFFFFF) {
                break;
            }
            // FFmpeg looks no further past audio of unknown length.
            if (!rf64 && size == 0)
                break;
        } else if (id == fourcc("ID3 ") || id == fourcc("id3 ")) {
            decider.tagsAt(body, 0);
        }
        if (fileSize > 0 && next >= fileSize)
            break;
        next += next & 1; // chunks start at even offsets
        if (next <= pos)
            break;
        pos = next;
    }
}

void walkAiff(AVIOContext *io, qint64 start, qint64 formSize, Decider &decider)
{
    const qint64 fileSize = avio_size(io);
    qint64 pos = start + 12;
    qint64 left = formSize - 4;
    while (left > 0) {
        uchar header[kChunkHeaderSize];
        if (readAt(io, pos, header, kChunkHeaderSize) < kChunkHeaderSize)
            break;
        const quint32 id = le32(header);
        const qint32 signedSize = qint32(be32(header + 4));
        const qint64 size = signedSize < 0 ? kLargestAiffChunk : signedSize;
        left -= size + kChunkHeaderSize;
        const qint64 body = pos + kChunkHeaderSize;
        qint64 next = body + size;
        if (id == fourcc("ID3 ")) {
            // Tags running past the chunk are read whole, and the walk goes on after them.
            next = qMax(next, decider.tagsAt(body, size));
        } else if (id == fourcc("FVER")) {
            next = body + kVersionChunkRead;
        } else if (id == fourcc("CHAN") && size >= kLayoutFields) {
            uchar count[4];
            if (readAt(io, body + 8, count, sizeof count) < int(sizeof count))
                break;
            if (size < kLayoutFields + kLayoutDescription * qint64(be32(count)))
                next = body + kLayoutFields;
        } else if (id == fourcc("COMM") && (size & 1)) {
            // The common chunk's reader takes its pad byte, and the walk one more.
            ++next;
        }
        if (size & 1) {
            --left;
            ++next;
        }
        if ((fileSize > 0 && next >= fileSize) || next <= pos)
            break;
        pos = next;
    }
}

// A DSF file names where its ID3v2 tags are in its first chunk.
void readDsf(AVIOContext *io, qint64 start, Decider &decider)
{
    uchar pointer[8];
    if (readAt(io, start + kDsfTagPointer, pointer, sizeof pointer) < int(sizeof pointer))
        return;
    const qint64 tags = le64(pointer);
    if (tags > 0)
        decider.tagsAt(tags, 0);
}

} // namespace

TaroAvTagChunks TaroAvTagChunks::scan(AVIOContext *io, qint64 start, qint64 allowance)
{
    TaroAvTagChunks chunks;
    uchar header[12];
    if (readAt(io, start, header, sizeof header) < int(sizeof header))
        return chunks;
    Decider decider(io, allowance, chunks);
    const quint32 kind = le32(header);
    const quint32 form = le32(header + 8);
    if (form == fourcc("WAVE")
        && (kind == fourcc("RIFF") || kind == fourcc("RIFX") || kind == fourcc("RF64")
            || kind == fourcc("BW64")))
        walkWave(io, start, kind, decider);
    else if (kind == fourcc("FORM") && (form == fourcc("AIFF") || form == fourcc("AIFC")))
        walkAiff(io, start, qint32(be32(header + 4)) < 0 ? kLargestAiffChunk : be32(header + 4),
            decider);
    else if (kind == fourcc("DSD "))
        readDsf(io, start, decider);
    return chunks;
}
