#ifndef TAROAVEDITLISTS_H
#define TAROAVEDITLISTS_H

#include <QtGlobal>

struct AVIOContext;

// The edit lists of an MP4 (ISO base media) file's movie header, found box by box as FFmpeg's
// mov demuxer finds them. FFmpeg adds to a track's index, for every edit, the pictures from the
// key frame before it, as it opens the file, and the index lives as long as the file is open:
// a million edits of one picture each, a key frame every 50 pictures, took 290 MB to open (and
// each session of it as much again). Headers only; one thread; reads through the caller's I/O
// context and leaves it anywhere.
class TaroAvEditLists
{
public:
    // Entries of one list FFmpeg may follow: real files hold one or two a track, an edited
    // movie a few dozen. Each entry may cost FFmpeg an index entry for every picture since the
    // last key frame (measured: 2.7 KB an entry at a key frame every 50 pictures), so this many
    // cost a few megabytes at most.
    static constexpr qint64 kEditListLimit = 1024;

    // Walks the boxes of the file from its start; nothing found in a file that is no MP4.
    static TaroAvEditLists scan(AVIOContext *io);

    qint64 longest = 0; // entries of the longest list, as FFmpeg counts them
    int lists = 0; // lists found
};

#endif // TAROAVEDITLISTS_H
