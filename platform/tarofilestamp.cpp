/*
 * Turns one stat call into a stamp that can be compared later, and words a file's kind for
 * messages. A read first resets the caller's stamp, so a failure leaves the defaults, not an
 * earlier file's values.
 */
#include "platform/tarofilestamp.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace {

TaroFileStamp::Kind kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return TaroFileStamp::Regular;
    if (S_ISDIR(mode))
        return TaroFileStamp::Directory;
    if (S_ISFIFO(mode))
        return TaroFileStamp::Fifo;
    if (S_ISCHR(mode))
        return TaroFileStamp::CharacterDevice;
    if (S_ISBLK(mode))
        return TaroFileStamp::BlockDevice;
    if (S_ISSOCK(mode))
        return TaroFileStamp::Socket;
    return TaroFileStamp::OtherKind;
}

} // namespace

bool TaroFileStamp::read(const QString &path, TaroFileStamp *stamp, QString *error)
{
    *stamp = TaroFileStamp();
    struct stat status;
    // Links are followed, so one whose target is gone fails here and stays Missing with size -1.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    stamp->kind = kindOf(status.st_mode);
    stamp->size = qint64(status.st_size);
    // Whole milliseconds, the rest cut off: 5 s and 1999999 ns give 5001.
    stamp->modified
        = qint64(status.st_mtim.tv_sec) * 1000 + qint64(status.st_mtim.tv_nsec) / 1000000;
    stamp->device = qint64(status.st_dev);
    stamp->inode = qint64(status.st_ino);
    // Kept to the nanosecond, so changes within one millisecond can still differ: the same 5 s and
    // 1999999 ns give 5001999999.
    stamp->changed = qint64(status.st_ctim.tv_sec) * 1000000000 + qint64(status.st_ctim.tv_nsec);
    return true;
}

QString TaroFileStamp::kindName(Kind kind)
{
    switch (kind) {
    case Missing:
        return QStringLiteral("missing");
    case Regular:
        return QStringLiteral("a regular file");
    case Directory:
        return QStringLiteral("a folder");
    case Fifo:
        return QStringLiteral("a FIFO");
    case CharacterDevice:
        return QStringLiteral("a character device");
    case BlockDevice:
        return QStringLiteral("a block device");
    case Socket:
        return QStringLiteral("a socket");
    case OtherKind:
        break;
    }
    // Also reached by a value outside the enum.
    return QStringLiteral("no regular file");
}
