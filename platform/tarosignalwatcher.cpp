#include "platform/tarosignalwatcher.h"

#include "core/tarologger.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

const QByteArray kTag("sys");
const int kMaxWatched = 2;

// What the handler writes: the signal and, for a queued control, its code.
struct Arrival
{
    int number;
    int value;
};

// Written by the signal handler, read on the watcher's thread; set up before the handlers.
int g_pipe[2] = { -1, -1 };
// SIGRTMIN is a function call in glibc; the handler compares with this copy.
std::atomic<int> g_controlSignal { 0 };
int g_watched[kMaxWatched] = {};
struct sigaction g_previous[kMaxWatched];
// The monotonic clock's reading when the first termination signal came, in nanoseconds; 0
// until then.
std::atomic<qint64> g_terminationArrival { 0 };
// An eventfd the handler writes at a termination signal, for a TaroTerminationDeadline; -1
// until the first one. Never read: once written it stays readable, as the arrival stays set.
std::atomic<int> g_terminationWake { -1 };
// A TaroTerminationDeadline watches.
std::atomic<bool> g_deadlineWatched { false };

void onSignal(int number, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    Arrival arrival = { number, 0 };
    if (number == g_controlSignal.load()) {
        if (!info || info->si_code != SI_QUEUE)
            return;
        arrival.value = info->si_value.sival_int;
    } else if (g_terminationArrival.load() == 0) {
        // The same clock as QDeadlineTimer's; clock_gettime may be called from a handler.
        timespec now;
        if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0)
            g_terminationArrival = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    if (number != g_controlSignal.load()) {
        const int wake = g_terminationWake.load();
        const quint64 one = 1;
        if (wake >= 0)
            [[maybe_unused]] const ssize_t woken = ::write(wake, &one, sizeof one);
    }
    if (g_pipe[1] >= 0) {
        // A full pipe already holds pending requests; nothing else is safe here.
        [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &arrival, sizeof arrival);
    }
    errno = savedErrno;
}

} // namespace

TaroSignalWatcher::TaroSignalWatcher(Mode mode, QObject *parent)
    : QObject(parent)
{
    if (g_pipe[0] >= 0) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("signals are already watched"));
        return;
    }
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't watch signals : %1")
                .arg(QString::fromLocal8Bit(strerror(errno))));
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    g_controlSignal = mode == Service ? SIGRTMIN : 0;
    g_watched[0] = SIGTERM;
    g_watched[1] = mode == Service ? int(SIGRTMIN) : SIGINT;

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kMaxWatched; ++i)
        ::sigaction(g_watched[i], &action, &g_previous[i]);

    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TaroSignalWatcher::readSignals);
}

TaroSignalWatcher::~TaroSignalWatcher()
{
    if (!m_notifier)
        return;
    for (int i = 0; i < kMaxWatched; ++i)
        ::sigaction(g_watched[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_pipe[1]);
    ::close(g_pipe[0]);
    g_pipe[0] = g_pipe[1] = -1;
}

bool TaroSignalWatcher::isWatching() const
{
    return m_notifier != nullptr;
}

QDeadlineTimer TaroSignalWatcher::terminationArrival()
{
    const qint64 arrival = g_terminationArrival.load();
    if (arrival == 0)
        return QDeadlineTimer(QDeadlineTimer::Forever);
    QDeadlineTimer deadline;
    deadline.setPreciseDeadline(arrival / 1000000000, arrival % 1000000000);
    return deadline;
}

void TaroSignalWatcher::readSignals()
{
    Arrival arrival = {};
    while (::read(g_pipe[0], &arrival, sizeof arrival) == ssize_t(sizeof arrival)) {
        if (arrival.number == g_controlSignal.load()) {
            if (arrival.value > 0)
                Q_EMIT controlReceived(arrival.value);
        } else {
            Q_EMIT terminationRequested(arrival.number);
        }
    }
}

TaroTerminationDeadline::TaroTerminationDeadline(const std::function<int()> &after,
    int exitCode, const TaroExitDeadline::LastWords &words)
    : m_after(after)
    , m_exitCode(exitCode)
    , m_words(words)
{
    // Made once and never closed: the handler may be about to write to it whenever it runs.
    if (g_terminationWake.load() < 0) {
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake >= 0)
            g_terminationWake = wake;
    }
    m_quit = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_terminationWake.load() < 0 || m_quit < 0) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("a termination signal arms no deadline by itself : %1")
                .arg(QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    bool watching = false;
    if (!g_deadlineWatched.compare_exchange_strong(watching, true)) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("a termination deadline is armed already"));
        return;
    }
    m_thread = std::thread([this] { watch(); });
}

TaroTerminationDeadline::~TaroTerminationDeadline()
{
    if (m_thread.joinable()) {
        const quint64 one = 1;
        if (::write(m_quit, &one, sizeof one) < 0)
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't end the termination watch : %1")
                    .arg(QString::fromLocal8Bit(strerror(errno))));
        m_thread.join();
        g_deadlineWatched = false;
    }
    if (m_quit >= 0)
        ::close(m_quit);
    TaroExitDeadline::leaveToExit(take());
}

std::unique_ptr<TaroExitDeadline> TaroTerminationDeadline::take()
{
    QMutexLocker lock(&m_mutex);
    m_taken = true;
    return std::move(m_armed);
}

void TaroTerminationDeadline::watch()
{
    pollfd watched[2] = { { g_terminationWake.load(), POLLIN, 0 }, { m_quit, POLLIN, 0 } };
    for (;;) {
        if (::poll(watched, 2, -1) < 0 && errno != EINTR)
            return;
        if (watched[1].revents)
            return;
        if (watched[0].revents)
            break;
    }
    // Counted from the signal, however late this thread got to it.
    const QDeadlineTimer arrival = TaroSignalWatcher::terminationArrival();
    QDeadlineTimer deadline = arrival.isForever() ? QDeadlineTimer(0) : arrival;
    deadline += m_after();
    TaroExitDeadline::LastWords words = m_words;
    words.since = arrival.isForever() ? QDeadlineTimer(0) : arrival;
    QMutexLocker lock(&m_mutex);
    if (!m_taken)
        m_armed.reset(new TaroExitDeadline(deadline, m_exitCode, words));
}
