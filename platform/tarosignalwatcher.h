#ifndef TAROSIGNALWATCHER_H
#define TAROSIGNALWATCHER_H

#include "platform/taroexitdeadline.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QObject>

#include <functional>
#include <memory>
#include <thread>

class QSocketNotifier;

// Turns signals sent to the process into Qt signals on the thread that made the watcher. The
// handler only writes what arrived into a pipe, the one thing safe to do there. One watcher
// per process at a time; the previous handlers come back when it goes.
class TaroSignalWatcher : public QObject
{
    Q_OBJECT
public:
    enum Mode {
        // A run outside the service manager: SIGTERM and SIGINT ask the program to end.
        Console,
        // A process of the service manager: SIGTERM asks it to end, and a queued real-time
        // signal carries any other control code (TaroServiceManager::sendControl).
        Service,
    };

    explicit TaroSignalWatcher(Mode mode, QObject *parent = nullptr);
    ~TaroSignalWatcher() override;

    // False when the handlers could not be installed.
    bool isWatching() const;

    // When the first SIGTERM or SIGINT came, as a deadline that passed then: adding a time to
    // it gives a deadline that long after the signal, however late the thread that made the
    // watcher got to it. A deadline that never passes while none came.
    static QDeadlineTimer terminationArrival();

Q_SIGNALS:
    void terminationRequested(int signalNumber);
    void controlReceived(int control);

private:
    void readSignals();

    QSocketNotifier *m_notifier = nullptr;
};

// Arms an exit deadline the moment a termination signal comes, on a thread of its own: the
// thread that watches the signals may be held when it comes (inside a wait, or behind a queue
// of events), and the end must still come by the deadline. Made and destroyed on one thread;
// take() from any.
class TaroTerminationDeadline
{
public:
    // The deadline is `after()` ms after the signal, asked when it comes, on the deadline's
    // thread; `words` as TaroExitDeadline says them, counted from the signal.
    TaroTerminationDeadline(const std::function<int()> &after, int exitCode,
        const TaroExitDeadline::LastWords &words);
    // A deadline the signal armed and no one took still ends the process.
    ~TaroTerminationDeadline();

    // The deadline a signal armed, or null; from here nothing is armed any more, whatever
    // comes: the caller owns the end.
    std::unique_ptr<TaroExitDeadline> take();

private:
    TaroTerminationDeadline(const TaroTerminationDeadline &) = delete;
    TaroTerminationDeadline &operator=(const TaroTerminationDeadline &) = delete;

    void watch();

    const std::function<int()> m_after;
    const int m_exitCode;
    const TaroExitDeadline::LastWords m_words;
    int m_quit = -1; // an eventfd written when the watch is to end, owned
    QMutex m_mutex; // guards the two below
    std::unique_ptr<TaroExitDeadline> m_armed;
    bool m_taken = false;
    std::thread m_thread;
};

#endif // TAROSIGNALWATCHER_H
