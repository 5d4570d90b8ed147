#include "av/taroaveditlists.h"

#include <algorithm>
#include <iterator>
#include <limits>

extern "C" {
#include <libavformat/avio.h>
}

// The walk follows FFmpeg's mov demuxer: the first movie header only, a box that claims to run
// past its parent cut at the parent's end, a box of size 0 running to it, and an edit list's
// count taken from its size where the two disagree.

namespace {

// Boxes looked at at the file's top, at most: a fragmented file holds a few per second of its
// media, after its movie header. Each costs a read of a few bytes.
constexpr int kMostTopBoxes = 1 << 20;
// Boxes looked at inside one box, at most: a movie header holds a few dozen.
constexpr int kMostInnerBoxes = 4096;
// Boxes inside boxes: FFmpeg reads an edit list wherever the track's boxes lead.
constexpr int kMostDepth = 6;
constexpr qint64 kBoxHeader = 8;
constexpr qint64 kLargeBoxHeader = 16;
constexpr qint64 kListHead = 8; // version, flags and the count
constexpr qint64 kEntryBytes = 12;
constexpr qint64 kLongEntryBytes = 20; // version 1: 64-bit times

constexpr quint32 fourCc(const char (&name)[5])
{
    return (quint32(uchar(name[0])) << 24) | (quint32(uchar(name[1])) << 16)
        | (quint32(uchar(name[2])) << 8) | quint32(uchar(name[3]));
}

constexpr quint32 kMovie = fourCc("moov");
constexpr quint32 kEditList = fourCc("elst");
// The boxes FFmpeg reads the children of on the way from a track to its edit list.
constexpr quint32 kContainers[]
    = { fourCc("trak"), fourCc("edts"), fourCc("mdia"), fourCc("minf"), fourCc("stbl") };

quint64 bigEndian(const uchar *p, int width)
{
    quint64 value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

struct Box
{
    quint32 type = 0;
    qint64 body = 0;
    qint64 end = 0;
};

// The box at `at`, inside a parent that ends at `end`; false where FFmpeg stops reading boxes.
bool readBox(AVIOContext *io, qint64 at, qint64 end, Box &box)
{
    uchar head[kLargeBoxHeader];
    if (end - at < kBoxHeader || avio_seek(io, at, SEEK_SET) < 0
        || avio_read(io, head, int(kBoxHeader)) != int(kBoxHeader))
        return false;
    quint64 size = bigEndian(head, 4);
    box.type = quint32(bigEndian(head + 4, 4));
    box.body = at + kBoxHeader;
    if (size == 1) {
        if (avio_read(io, head + kBoxHeader, int(kBoxHeader)) != int(kBoxHeader))
            return false;
        size = bigEndian(head + kBoxHeader, 8);
        box.body = at + kLargeBoxHeader;
    } else if (size == 0) {
        size = quint64(end - at);
    }
    if (size < quint64(box.body - at))
        return false;
    box.end = size > quint64(end - at) ? end : at + qint64(size);
    return true;
}

class Walker
{
public:
    Walker(AVIOContext *io, TaroAvEditLists &found)
        : m_io(io)
        , m_found(found)
    {
    }

    void inside(qint64 at, qint64 end, int depth)
    {
        Box box;
        for (int i = 0; i < kMostInnerBoxes && readBox(m_io, at, end, box); ++i) {
            if (box.type == kEditList)
                editList(box);
            else if (depth < kMostDepth
                && std::find(std::begin(kContainers), std::end(kContainers), box.type)
                    != std::end(kContainers))
                inside(box.body, box.end, depth + 1);
            at = box.end;
        }
    }

private:
    void editList(const Box &box)
    {
        uchar head[kListHead];
        if (box.end - box.body < kListHead || avio_seek(m_io, box.body, SEEK_SET) < 0
            || avio_read(m_io, head, int(kListHead)) != int(kListHead))
            return;
        const qint64 entry = head[0] == 1 ? kLongEntryBytes : kEntryBytes;
        const qint64 bytes = box.end - box.body - kListHead;
        const qint64 count = qint64(bigEndian(head + 4, 4));
        const qint64 entries = count * entry == bytes ? count : bytes / entry;
        ++m_found.lists;
        m_found.longest = std::max(m_found.longest, entries);
    }

    AVIOContext *m_io;
    TaroAvEditLists &m_found;
};

} // namespace

TaroAvEditLists TaroAvEditLists::scan(AVIOContext *io)
{
    TaroAvEditLists found;
    const qint64 size = avio_size(io);
    const qint64 end = size < 0 ? std::numeric_limits<qint64>::max() : size;
    Walker walker(io, found);
    Box box;
    qint64 at = 0;
    for (int i = 0; i < kMostTopBoxes && readBox(io, at, end, box); ++i) {
        if (box.type == kMovie) {
            walker.inside(box.body, box.end, 1);
            break;
        }
        at = box.end;
    }
    return found;
}
