/*
 * Prepares what a child process starts with and reads back what it used. Raw pipe ends pass
 * through aboveStandardError into Descriptor owners, which close them on a failed path too. The
 * strings environmentWith builds are the storage that pointersTo points into, so they must stay
 * alive and unchanged until the array has been used. limitSelf lowers the limits of the process
 * that calls it, so it belongs in the child, not in its parent. No state is kept between calls.
 */
#include "platform/tarochildio.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

namespace {

// The line of /proc/<pid>/status with the high-water mark of its resident size, in kB.
constexpr char kPeakField[] = "\nVmHWM:";

} // namespace

void TaroChildIo::Descriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int TaroChildIo::aboveStandardError(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    // Takes the lowest free number from 3 up. The old descriptor is closed even when this fails,
    // so the caller owns only what is returned, which may be -1.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

bool TaroChildIo::makePipe(Descriptor &readEnd, Descriptor &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Both ends get their owner before either is checked: if moving one failed, the other is still
    // closed by its Descriptor.
    readEnd.reset(aboveStandardError(fds[0]));
    writeEnd.reset(aboveStandardError(fds[1]));
    return readEnd.get() >= 0 && writeEnd.get() >= 0;
}

std::vector<QByteArray> TaroChildIo::environmentWith(const QStringList &extra)
{
    std::vector<QByteArray> entries;
    for (char **entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    for (const QString &item : extra) {
        const QByteArray bytes = QFile::encodeName(item);
        const int equals = bytes.indexOf('=');
        // The name keeps its "=", so "PATH=" does not match "PATH_INFO=x". An item without "="
        // gives an index of -1 and is appended as it stands.
        const QByteArray name = bytes.left(equals + 1);
        bool replaced = false;
        // No early exit: an environment may hold a name twice, and a stale duplicate would
        // otherwise survive.
        for (QByteArray &entry : entries) {
            if (equals > 0 && entry.startsWith(name)) {
                entry = bytes;
                replaced = true;
            }
        }
        if (!replaced)
            entries.push_back(bytes);
    }
    return entries;
}

std::vector<char *> TaroChildIo::pointersTo(std::vector<QByteArray> &strings)
{
    std::vector<char *> pointers;
    // data() detaches a shared byte array, so execve gets pointers into these very strings and not
    // into a copy held elsewhere.
    for (QByteArray &text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

qint64 TaroChildIo::residentPeakKiB(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    const Descriptor status(::open(path, O_RDONLY | O_CLOEXEC));
    if (status.get() < 0)
        return -1;
    char text[kReadChunk];
    ssize_t got;
    do {
        got = ::read(status.get(), text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return -1;
    text[got] = 0;
    // The line feed in the pattern ties the match to the start of a line.
    const char *field = std::strstr(text, kPeakField);
    if (!field)
        return -1;
    // sizeof counts the closing zero, hence the -1. strtoll skips the blanks after the colon; if
    // it finds no digits, `end` stays at `number`.
    const char *number = field + sizeof kPeakField - 1;
    char *end = nullptr;
    const long long kib = std::strtoll(number, &end, 10);
    return end != number ? qint64(kib) : -1;
}

qint64 TaroChildIo::milliseconds(const struct timeval &time)
{
    // Cuts the rest off: 2 s and 345678 us give 2345.
    return qint64(time.tv_sec) * 1000 + time.tv_usec / 1000;
}

bool TaroChildIo::limitSelf(qint64 addressSpaceBytes, qint64 cpuSeconds)
{
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
    if (addressSpaceBytes > 0) {
        // With the hard limit lowered too, an unprivileged child can't raise the bound again. A
        // bound above the inherited hard limit needs privilege and otherwise fails.
        limit.rlim_cur = limit.rlim_max = rlim_t(addressSpaceBytes);
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            return false;
    }
    if (cpuSeconds > 0) {
        limit.rlim_cur = rlim_t(cpuSeconds);
        limit.rlim_max = rlim_t(cpuSeconds) + 1;
        if (::setrlimit(RLIMIT_CPU, &limit) != 0)
            return false;
    }
    return true;
}
