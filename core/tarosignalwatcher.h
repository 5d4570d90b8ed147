#ifndef TAROSIGNALWATCHER_H
#define TAROSIGNALWATCHER_H

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal on the thread that made the watcher. The signal
// handler only writes the signal number into a socket pair, the one thing safe to do there.
// At most one watcher lives at a time; the previous handlers come back when it goes.
class TaroSignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit TaroSignalWatcher(QObject *parent = nullptr);
    ~TaroSignalWatcher() override;

    // False when the handlers could not be installed.
    bool isWatching() const;

Q_SIGNALS:
    void terminationRequested(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};

#endif // TAROSIGNALWATCHER_H
