/*
 * Carries signals from the service manager into Qt's event loop through a pipe. The handler only
 * writes a control code to the pipe; a socket notifier then wakes the main thread, where
 * readControls emits each code. Pipe and saved handlers are process-wide, so a second object stays
 * inactive while the first lives.
 */
#include "platform/taroservicesignals.h"

#include "core/tarologger.h"
#include "platform/taroservicemanager.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray kTag("sys");

// Written by the signal handler, read on the main thread; set up before the handlers.
int g_pipe[2] = { -1, -1 };
// SIGRTMIN is a function call in glibc; the handler compares with this copy.
std::atomic<int> g_controlSignal { 0 };
struct sigaction g_oldTerm;
struct sigaction g_oldControl;

// May interrupt any code, so it keeps to async-signal-safe calls and restores errno. A control
// signal not sent by sigqueue carries no code and is ignored.
void onSignal(int number, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    int control = 0;
    if (number == SIGTERM)
        control = TaroServiceManager::ControlStop;
    else if (number == g_controlSignal.load() && info && info->si_code == SI_QUEUE)
        control = info->si_value.sival_int;
    if (control > 0 && g_pipe[1] >= 0) {
        ssize_t written = ::write(g_pipe[1], &control, sizeof control);
        (void)written; // a full pipe drops the control; nothing else is safe here
    }
    errno = savedErrno;
}

} // namespace

TaroServiceSignals::TaroServiceSignals(QObject *parent)
    : QObject(parent)
{
    if (g_pipe[0] >= 0) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("service signals are already handled"));
        return;
    }
    // Non-blocking on both ends: the handler must never hang on a full pipe, and readControls
    // stops when it is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't handle service signals : %1")
                .arg(QString::fromLocal8Bit(strerror(errno))));
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    g_controlSignal = SIGRTMIN;

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onSignal;
    // SA_SIGINFO delivers the queued value; SA_RESTART resumes many interrupted system calls.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &g_oldTerm);
    ::sigaction(g_controlSignal.load(), &action, &g_oldControl);

    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TaroServiceSignals::readControls);
}

// The old handlers return before the pipe closes, so onSignal can't write to a closed descriptor.
TaroServiceSignals::~TaroServiceSignals()
{
    if (!m_notifier)
        return;
    ::sigaction(SIGTERM, &g_oldTerm, nullptr);
    ::sigaction(g_controlSignal.load(), &g_oldControl, nullptr);
    delete m_notifier;
    ::close(g_pipe[1]);
    ::close(g_pipe[0]);
    g_pipe[0] = g_pipe[1] = -1;
}

bool TaroServiceSignals::isListening() const
{
    return m_notifier != nullptr;
}

void TaroServiceSignals::readControls()
{
    int control = 0;
    // One wake-up may stand for several codes, so the pipe is drained.
    while (::read(g_pipe[0], &control, sizeof control) == ssize_t(sizeof control))
        Q_EMIT controlReceived(control);
}
