#ifndef TAROSERVICESIGNALS_H
#define TAROSERVICESIGNALS_H

#include <QObject>

class QSocketNotifier;

// Turns what the service manager sends a service process into control codes on the main
// thread: SIGTERM becomes the stop control, a queued real-time signal carries any other code
// (TaroServiceManager::sendControl). One per process; make it on the main thread once the
// application exists.
class TaroServiceSignals : public QObject
{
    Q_OBJECT
public:
    explicit TaroServiceSignals(QObject *parent = nullptr);
    ~TaroServiceSignals() override;

    bool isListening() const;

Q_SIGNALS:
    void controlReceived(int control);

private:
    void readControls();

    QSocketNotifier *m_notifier = nullptr;
};

#endif // TAROSERVICESIGNALS_H
