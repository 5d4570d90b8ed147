#ifndef TAROAVTAGCOUNTS_H
#define TAROAVTAGCOUNTS_H

#include <QByteArray>
#include <QList>
#include <QtGlobal>

struct AVIOContext;

// The tag lists in the headers of FLAC, Ogg (Vorbis, Opus) and ASF files whose entries FFmpeg
// would put one by one into its metadata dictionary, which compares each new key with every one
// it holds: a million comments cost it hours. A list past kContainerTagLimit entries, or whose
// entries pass kContainerTagBytes, is cut by showing FFmpeg a smaller count, so it reads the first
// entries and steps over the rest. Headers only; one thread; reads through the caller's I/O
// context and leaves it anywhere.
class TaroAvTagCounts
{
public:
    // Bytes FFmpeg is to read in place of the file's, at an offset of the file.
    struct Patch
    {
        qint64 start;
        QByteArray bytes;
    };

    // Entries of one list FFmpeg reads: real files hold a few dozen.
    static constexpr int kContainerTagLimit = 1024;
    // Bytes of the entries of one list FFmpeg reads, which it copies several times over.
    static constexpr qint64 kContainerTagBytes = 16 * 1024 * 1024;

    // Walks the file whose header is at `start` (past any ID3v2 tags).
    static TaroAvTagCounts scan(AVIOContext *io, qint64 start);

    QList<Patch> patches;
    int cutLists = 0; // lists cut
    qint64 entries = 0; // what those lists claimed, all together
};

#endif // TAROAVTAGCOUNTS_H
