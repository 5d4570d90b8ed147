/*
 * Passes a short text between processes through a named pipe, with a closing NUL as the only
 * framing. The sending side creates the pipe, keeps one descriptor open and puts text and mark in
 * a single write, so the bytes wait in the kernel. The other process calls receive() with the same
 * path and collects bytes up to the mark. send() and isTaken() answer false until create() has
 * opened the descriptor.
 */
#include "platform/tarohandoffpipe.h"

#include "core/tarologger.h"

#include <QDeadlineTimer>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kTag("sys");

// Ends the text: a path holds no NUL.
const char kEndMark = '\0';

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// A write of up to PIPE_BUF bytes goes whole or not at all.
const int TaroHandoffPipe::kMaxText = PIPE_BUF - 1;

TaroHandoffPipe::TaroHandoffPipe() = default;

TaroHandoffPipe::~TaroHandoffPipe()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_path.isEmpty())
        ::unlink(QFile::encodeName(m_path).constData());
}

bool TaroHandoffPipe::create(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkfifo(name.constData(), S_IRUSR | S_IWUSR) != 0) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't make the pipe %1: %2").arg(path, systemError(errno)));
        return false;
    }
    // Set only after mkfifo() succeeded, so the destructor can't unlink a name that was already
    // taken, yet before the open, so a failed open still gets the name removed.
    m_path = path;
    // Open for reading too: it never blocks, and what is written stays until the child reads.
    m_fd = ::open(name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't open the pipe %1: %2").arg(path, systemError(errno)));
        return false;
    }
    return true;
}

bool TaroHandoffPipe::send(const QByteArray &text)
{
    if (m_fd < 0 || text.size() > kMaxText || text.contains(kEndMark))
        return false;
    const QByteArray whole = text + kEndMark;
    ssize_t written;
    do {
        // With the mark the longest text is exactly PIPE_BUF bytes: on Linux 4095 + 1 = 4096. A
        // pipe too full for it gives EAGAIN, and so false, without waiting.
        written = ::write(m_fd, whole.constData(), size_t(whole.size()));
    } while (written < 0 && errno == EINTR);
    return written == whole.size();
}

bool TaroHandoffPipe::isTaken() const
{
    int waiting = 0;
    return m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

bool TaroHandoffPipe::receive(const QString &path, int timeoutMs, QByteArray *text)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    QDeadlineTimer deadline(timeoutMs);
    QByteArray got;
    bool whole = false;
    while (!whole) {
        struct pollfd watched = { fd, POLLIN, 0 };
        // Only the remaining time is waited for, so interrupted or partial rounds don't extend the
        // timeout.
        const int ready = ::poll(&watched, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char chunk[PIPE_BUF];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            break;
        got.append(chunk, int(count));
        const int end = got.indexOf(kEndMark);
        if (end >= 0) {
            got.truncate(end);
            whole = true;
        } else if (got.size() > kMaxText) {
            // send() can't produce this many bytes without a mark, so reading on would be
            // pointless.
            break;
        }
    }
    ::close(fd);
    if (whole)
        *text = got;
    return whole;
}
