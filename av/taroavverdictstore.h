#ifndef TAROAVVERDICTSTORE_H
#define TAROAVVERDICTSTORE_H

#include <QString>

// Where a vetter keeps its verdicts beyond the process's life, by a file's absolute path with
// the stamp it had when vetted (TaroFileStamp: size, modification time, device, inode and
// change time). The program hands in one over its own storage. Any thread; a store that can't
// be read or written only costs a vetting later.
class TaroAvVerdictStore
{
public:
    struct Entry
    {
        qint64 size = -1;
        qint64 modified = 0; // ms since the epoch
        qint64 device = 0;
        qint64 inode = 0;
        qint64 changed = 0; // ns since the epoch
        bool passed = false;
        QString why; // of a refusal, for the log
    };

    virtual ~TaroAvVerdictStore();

    // False when none is kept for `path`, or none with the whole stamp (kept by an older
    // version); the caller compares the stamp.
    virtual bool find(const QString &path, Entry *entry) = 0;
    virtual void keep(const QString &path, const Entry &entry) = 0;
};

#endif // TAROAVVERDICTSTORE_H
