/*
 * Mounts a small tmpfs in a private mount namespace so that a test can meet a full disk or files
 * it can't write. The namespace is entered once per process, then an object mounts its disk, fills
 * or write-protects it, and unmounts it at the latest in its destructor. The mounted folder and
 * the list of bound files are the state the steps share. Steps report failure as text built from
 * errno, and an empty string means success.
 */
#include "support/tarosmalldisk.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char kFillerName[] = "/filler";
// What one write of the filler adds; the last one the disk takes may be shorter.
const int kFillChunk = 65536;
// The disk's root as the data folder is made: owner and group only.
const char kRootMode[] = "2770";

// `what` failed on `path`, with the system's words for errno.
QString failure(const char *what, const QString &path)
{
    // Taken first, since building the strings below may change errno.
    const int code = errno;
    return QStringLiteral("%1 %2 : %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(code)));
}

} // namespace

QString TaroSmallDisk::enterPrivateMounts()
{
    static bool entered = false;
    if (entered)
        return QString();
    if (::unshare(CLONE_NEWNS) != 0)
        return failure("can't make a mount namespace (unshare)", QString());
    // Nothing mounted here may reach the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("can't make the mounts private", QStringLiteral("/"));
    // Set after both calls succeeded, so a failed attempt is tried again by the next call instead
    // of passing for done.
    entered = true;
    return QString();
}

TaroSmallDisk::~TaroSmallDisk()
{
    unmount();
}

// One object holds one disk at a time. The folder is remembered once the mount has worked, so
// unmount() doesn't touch a folder this object failed to mount on.
QString TaroSmallDisk::mount(const QString &folder, qint64 bytes)
{
    if (!m_folder.isEmpty())
        return QStringLiteral("a disk is mounted already on ") + m_folder;
    if (!QDir().mkpath(folder))
        return QStringLiteral("can't make ") + folder;
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=" + kRootMode;
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData())
        != 0)
        return failure("can't mount a tmpfs on", folder);
    m_folder = folder;
    return QString();
}

QString TaroSmallDisk::fill()
{
    const QString path = m_folder + QLatin1String(kFillerName);
    // Appending lets a second fill() go on after what the filler already holds, should space have
    // come free.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return failure("can't open", path);
    const QByteArray chunk(kFillChunk, 'x');
    QString error;
    for (;;) {
        const ssize_t written = ::write(fd, chunk.constData(), size_t(chunk.size()));
        // A short write counts as progress, and the next one then meets the full disk. With 100
        // KiB left, writes may add 65536 and 36864 bytes before ENOSPC ends the loop.
        if (written > 0)
            continue;
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != ENOSPC)
            error = failure("can't fill", path);
        break;
    }
    ::close(fd);
    return error;
}

QString TaroSmallDisk::release()
{
    const QString path = m_folder + QLatin1String(kFillerName);
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        return failure("can't remove", path);
    return QString();
}

QString TaroSmallDisk::setFileReadOnly(const QString &file, bool readOnly)
{
    const QByteArray path = QFile::encodeName(file);
    if (!readOnly) {
        if (::umount2(path.constData(), 0) != 0)
            return failure("can't unbind", file);
        m_readOnlyFiles.removeAll(file);
        return QString();
    }
    // A bind mount takes no read-only flag while it is being made, so it is made first and
    // remounted read-only in a second call.
    if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
        return failure("can't bind", file);
    // Listed before the remount, so unmount() also undoes a bind whose second step failed.
    m_readOnlyFiles << file;
    if (::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return failure("can't bind read-only", file);
    return QString();
}

QString TaroSmallDisk::setReadOnly(bool readOnly)
{
    // No options are passed, so the tmpfs keeps its size and mode. The kernel refuses read-only
    // while a file on the disk is open for writing.
    const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    if (::mount(nullptr, QFile::encodeName(m_folder).constData(), nullptr, flags, nullptr) != 0)
        return failure(readOnly ? "can't remount read-only" : "can't remount writable", m_folder);
    return QString();
}

// Takes the bound files off before the disk they lie on. It goes on after a failure and returns
// the first error. The state is cleared either way, so a second call, such as the destructor's,
// does nothing.
QString TaroSmallDisk::unmount()
{
    QString error;
    // Files or the disk still open in a process (a daemon killed a moment ago) go once closed.
    for (const QString &file : qAsConst(m_readOnlyFiles)) {
        if (::umount2(QFile::encodeName(file).constData(), MNT_DETACH) != 0 && error.isEmpty())
            error = failure("can't unbind", file);
    }
    m_readOnlyFiles.clear();
    if (!m_folder.isEmpty() && ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH) != 0
        && error.isEmpty())
        error = failure("can't unmount", m_folder);
    m_folder.clear();
    return error;
}
