#include "daemon/tarodaemonlogger.h"

#include "av/taroavengine.h"
#include "core/tarosettings.h"
#include "core/taroevent.h"

#include <QCoreApplication>
#include <QTimerEvent>

namespace {
const char kLevelKey[] = "log/level";
const char kMediaLogKey[] = "log/debug.with.love";
// The media engine's own level when its log does not follow ours: panic messages only.
const int kAvPanicOnly = 5;
} // namespace

void followLevelInMediaLog(TaroCoreLogger *logger)
{
    const bool follows = TaroSettings().value(QLatin1String(kMediaLogKey), false).toBool();
    logger->setLevelFollower(
        [follows](int level) { setAvLogLevel(follows ? level : kAvPanicOnly); });
}

TaroDaemonLogger::TaroDaemonLogger(QObject *parent)
    : QObject(parent)
{
    followLevelInMediaLog(this);
    // The stored level is applied, not written back.
    TaroCoreLogger::setLevel(TaroSettings().value(QLatin1String(kLevelKey), 0).toInt());
}

TaroDaemonLogger::~TaroDaemonLogger()
{
    // Out of use before this part of it goes: another thread may be logging through it.
    resetActiveLogger(this);
    m_notifyTimer.stop();
}

void TaroDaemonLogger::setLevel(int level)
{
    TaroCoreLogger::setLevel(level);
    TaroSettings().setValue(QLatin1String(kLevelKey), level);
}

void TaroDaemonLogger::log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message)
{
    TaroCoreLogger::log(tag, level, message);
    // Any thread may log; the timer is only touched on this object's own thread.
    QCoreApplication::postEvent(this, new TaroEvent());
}

void TaroDaemonLogger::setNotifyInterval(int msec)
{
    m_notifyInterval = msec;
}

void TaroDaemonLogger::customEvent(QEvent *event)
{
    if (event->type() == TaroEvent::eventType() && !m_notifyTimer.isActive())
        m_notifyTimer.start(m_notifyInterval, Qt::PreciseTimer, this);
}

void TaroDaemonLogger::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_notifyTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_notifyTimer.stop();
    int rows = 0;
    const unsigned int top = logInfo(&rows);
    Q_EMIT logAvailable(top, rows);
}
