#ifndef TARODAEMONLOGGER_H
#define TARODAEMONLOGGER_H

#include "core/tarocorelogger.h"

#include <QBasicTimer>
#include <QObject>

// The daemon's log: a core logger whose level lives in the settings file and which tells its
// readers, at most once per notification interval, that records arrived. Lives on the main
// thread; other threads only post it a wake-up event.
class TaroDaemonLogger : public QObject, public TaroCoreLogger
{
    Q_OBJECT
public:
    // Time between the first record of a burst and the notification about it.
    static constexpr int kNotifyInterval = 500;

    explicit TaroDaemonLogger(QObject *parent = nullptr);
    ~TaroDaemonLogger() override;

    // Sets the level and keeps it under "log/level".
    void setLevel(int level) override;
    void log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message) override;

    // Shortens the notification interval; tests only.
    void setNotifyInterval(int msec);

Q_SIGNALS:
    // `top` is the absolute number of the oldest held record, `rows` the number held.
    void logAvailable(uint top, int rows);

protected:
    void customEvent(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    QBasicTimer m_notifyTimer;
    int m_notifyInterval = kNotifyInterval;
};

// Makes the media engine's own log follow `logger`'s level when the settings' media-log flag
// is set; otherwise it keeps to panic messages.
void followLevelInMediaLog(TaroCoreLogger *logger);

#endif // TARODAEMONLOGGER_H
