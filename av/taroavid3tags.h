#ifndef TAROAVID3TAGS_H
#define TAROAVID3TAGS_H

#include <QtGlobal>

struct AVIOContext;

// The ID3v2 tags in a row at one place of a file as FFmpeg's own tag reader walks them, judged
// from the tag and frame headers alone (nothing is inflated): where FFmpeg reads on after them,
// and the room it would make to inflate their compressed frames. FFmpeg inflates such a frame
// into room for the size the frame claims, so a tag of a few megabytes may claim gigabytes.
// One thread; reads through the caller's I/O context and leaves it anywhere.
class TaroAvId3Tags
{
public:
    // The tags from `start` on, one after another as long as each is followed by the next;
    // with a `searchLimit`, none is looked for from `searchLimit` - 10 bytes past `start` on.
    static TaroAvId3Tags scan(AVIOContext *io, qint64 start, qint64 searchLimit = 0);

    int count = 0;
    qint64 start = 0;
    qint64 end = 0; // past the last tag; `start` when none starts there
    // What the compressed frames claim, all tags together. Frames FFmpeg leaves alone as
    // encrypted are not counted; those of any other id are, read by this FFmpeg or not.
    qint64 inflatable = 0;

    qint64 length() const { return end - start; }
};

#endif // TAROAVID3TAGS_H
