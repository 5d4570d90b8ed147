#ifndef TAROSTARTUPLOG_H
#define TAROSTARTUPLOG_H

#include "core/tarologger.h"

#include <QList>
#include <QMutex>

class TaroApp;

// The manager's logger until its window's log view exists: keeps what the start-up logs (the
// first read of the settings, which may set a damaged file aside), and hands it to the view.
// Active from its construction; any thread may log into it.
class TaroStartupLog : public TaroLogger
{
public:
    TaroStartupLog();
    ~TaroStartupLog() override;
    TaroStartupLog(const TaroStartupLog &) = delete;
    TaroStartupLog &operator=(const TaroStartupLog &) = delete;

    void log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message) override;

    // Once `window` is made (its log view is the active logger then): passes what was kept on to
    // the view, and tells the user in a notice where a settings file set aside was kept.
    void handOver(TaroApp *window);

private:
    struct Record
    {
        QByteArray tag;
        TaroLogLevel level;
        QByteArray message;
    };
    QMutex m_lock;
    QList<Record> m_records; // guarded by m_lock
};

#endif // TAROSTARTUPLOG_H
