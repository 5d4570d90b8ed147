#ifndef TAROSIGNALWATCHER_H
#define TAROSIGNALWATCHER_H

#include <QDeadlineTimer>
#include <QObject>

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

#endif // TAROSIGNALWATCHER_H
