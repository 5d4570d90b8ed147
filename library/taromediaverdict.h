#ifndef TAROMEDIAVERDICT_H
#define TAROMEDIAVERDICT_H

#include <QString>

// Whether a local media file may be opened in the daemon, as vetting it found, and of which
// state of the file; keyed by its absolute local path.
struct TaroMediaVerdict
{
    QString path;
    qint64 size = -1; // bytes, when it was vetted
    qint64 modified = 0; // ms since the epoch, when it was vetted
    // What no one can put back: the file's device and inode, and when its inode last changed
    // (ns since the epoch).
    qint64 device = 0;
    qint64 inode = 0;
    qint64 changed = 0;
    bool passed = false;
    QString reason; // of a refusal
};

#endif // TAROMEDIAVERDICT_H
