#ifndef TAROAVTAGCHUNKS_H
#define TAROAVTAGCHUNKS_H

#include <QList>
#include <QtGlobal>

struct AVIOContext;

// The "ID3 " chunks of a WAV (RIFF, RIFX, RF64, BW64) or AIFF file, and the tag chunk a DSF file
// points to, whose ID3v2 tags FFmpeg reads while it opens the file, found by walking the chunks
// as FFmpeg walks them (headers only, and the tags' frame headers). Where FFmpeg would stop early
// the walk goes on: hiding a chunk FFmpeg never reaches changes nothing. One thread; reads
// through the caller's I/O context and leaves it anywhere.
class TaroAvTagChunks
{
public:
    // Walks the file whose header is at `start`. In the walk's order, a chunk whose compressed
    // frames would take what the chunks left to FFmpeg claim past `allowance` is to be hidden:
    // FFmpeg then finds no tag in it and reads on past its end.
    static TaroAvTagChunks scan(AVIOContext *io, qint64 start, qint64 allowance);

    QList<qint64> hidden; // where each chunk to hide holds its first tag
    qint64 hiddenClaims = 0; // what the compressed frames of those claim, all together
};

#endif // TAROAVTAGCHUNKS_H
