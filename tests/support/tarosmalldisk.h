#ifndef TAROSMALLDISK_H
#define TAROSMALLDISK_H

#include <QString>
#include <QStringList>

// A small file system of the test's own (tmpfs) mounted over a folder, in a mount namespace that
// only this process and what it starts afterwards see. A test running as root, for whom file
// modes don't bite, makes a full disk or a read-only file with it. Every step says what failed.
class TaroSmallDisk
{
public:
    // Leaves the machine's mounts for a private copy, once per process. Only the calling thread
    // moves: call it from the main thread before the threads and processes that must see the
    // mounts are started. Empty on success, else why not.
    static QString enterPrivateMounts();

    TaroSmallDisk() = default;
    ~TaroSmallDisk();
    TaroSmallDisk(const TaroSmallDisk &) = delete;
    TaroSmallDisk &operator=(const TaroSmallDisk &) = delete;

    // Mounts a tmpfs of `bytes` over `folder`, made when missing (what the folder held is hidden
    // until the disk goes).
    QString mount(const QString &folder, qint64 bytes);
    // Fills what is left with a file of its own, until the disk answers it is full.
    QString fill();
    // Removes that file again.
    QString release();
    // Binds `file` of the disk read-only over itself, or undoes that.
    QString setFileReadOnly(const QString &file, bool readOnly);
    // Remounts the whole disk read-only or writable.
    QString setReadOnly(bool readOnly);
    // Unmounts the disk and the read-only files on it (also done at destruction).
    QString unmount();

    QString folder() const { return m_folder; }

private:
    QString m_folder;
    QStringList m_readOnlyFiles;
};

#endif // TAROSMALLDISK_H
