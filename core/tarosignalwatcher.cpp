/*
 * Carries SIGTERM and SIGINT out of signal context into the Qt event loop. The handler writes one
 * byte into a socket pair, and a notifier on the other end wakes readSignal(), which emits it. The
 * descriptors and saved handlers are shared by the whole process, so a second watcher made
 * meanwhile stays inert.
 */
#include "core/tarosignalwatcher.h"

#include "core/tarologger.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QByteArray kTag("sys");
const int kWatched[] = { SIGTERM, SIGINT };

// Written by the signal handler, read on the watcher's thread; -1 while no watcher lives.
volatile sig_atomic_t g_writeFd = -1;
int g_readFd = -1;
// Filled and restored by the index of kWatched, so both arrays need the same length.
struct sigaction g_previous[2];

extern "C" void onTerminationSignal(int signalNumber)
{
    // The interrupted code may be about to look at errno, which write() can change.
    const int savedErrno = errno;
    const int fd = g_writeFd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pair already holds a pending request; dropping this one loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

TaroSignalWatcher::TaroSignalWatcher(QObject *parent)
    : QObject(parent)
{
    if (g_readFd >= 0)
        return;
    int fds[2];
    // Non-blocking matters at both ends: the handler can't hang on a full pair, and readSignal()
    // stops once it is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't watch termination signals : error = %1").arg(errno));
        return;
    }
    g_readFd = fds[0];
    g_writeFd = fds[1];
    m_notifier = new QSocketNotifier(g_readFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TaroSignalWatcher::readSignal);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof(kWatched) / sizeof(kWatched[0]); ++i)
        ::sigaction(kWatched[i], &action, &g_previous[i]);
}

TaroSignalWatcher::~TaroSignalWatcher()
{
    if (!m_notifier)
        return;
    // The handlers go back first, so no later signal writes to a descriptor that is being closed.
    for (size_t i = 0; i < sizeof(kWatched) / sizeof(kWatched[0]); ++i)
        ::sigaction(kWatched[i], &g_previous[i], nullptr);
    const int writeFd = g_writeFd;
    g_writeFd = -1;
    delete m_notifier;
    ::close(writeFd);
    ::close(g_readFd);
    g_readFd = -1;
}

bool TaroSignalWatcher::isWatching() const
{
    return m_notifier != nullptr;
}

void TaroSignalWatcher::readSignal()
{
    // SIGTERM and then SIGINT before this runs leave bytes 15 and 2, giving two emissions; the
    // next read fails and ends the loop.
    unsigned char byte = 0;
    while (::read(g_readFd, &byte, 1) == 1)
        Q_EMIT terminationRequested(byte);
}
