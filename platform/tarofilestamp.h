#ifndef TAROFILESTAMP_H
#define TAROFILESTAMP_H

#include <QString>

// What a path names after its links are followed, and which state of its bytes: what a verdict
// on a file's content is kept by. Its size and times can be put back by whoever may write it;
// the device and inode it lives on and the time its inode last changed can't, so a file
// replaced or rewritten gets another stamp whatever times it is given.
struct TaroFileStamp
{
    enum Kind {
        Missing, // stat failed: see the error
        Regular,
        Directory,
        Fifo,
        CharacterDevice,
        BlockDevice,
        Socket,
        OtherKind,
    };

    Kind kind = Missing;
    qint64 size = -1;
    qint64 modified = 0; // ms since the epoch
    qint64 device = 0; // the bits of st_dev
    qint64 inode = 0; // the bits of st_ino
    qint64 changed = 0; // ns since the epoch: content or inode last changed (st_ctim)

    // Same file, same bytes as far as the system can tell.
    bool sameState(const TaroFileStamp &other) const
    {
        return kind == other.kind && size == other.size && modified == other.modified
            && device == other.device && inode == other.inode && changed == other.changed;
    }

    // Reads the stamp of `path`, following links; false when stat fails, `error` then says why.
    static bool read(const QString &path, TaroFileStamp *stamp, QString *error = nullptr);
    // "a FIFO", "a character device"...: how a message names a kind.
    static QString kindName(Kind kind);
};

#endif // TAROFILESTAMP_H
