#ifndef TAROLOGGER_H
#define TAROLOGGER_H

#include <QByteArray>
#include <QString>

// Log levels as stored in records: 0 debug "D", 1 verbose "V", 2 info "I", 3 warning "W", 4 error "E".
enum TaroLogLevel : int {
    TaroLogDebug = 0,
    TaroLogVerbose = 1,
    TaroLogInfo = 2,
    TaroLogWarning = 3,
    TaroLogError = 4,
};

// The sink every component logs through; the daemon and the manager each implement it.
class TaroLogger
{
public:
    virtual ~TaroLogger();
    virtual void log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message) = 0;
};

// The process-wide active logger, null when there is none; callers skip logging then.
TaroLogger *activeLogger();
void setActiveLogger(TaroLogger *logger);
// Clears the active logger only when it is still `logger` (an older one is not reinstated),
// after every taroLog call already inside it has returned: it may be destroyed then. Never
// call it from a logger's own `log`, nor while holding a lock that `log` takes.
void resetActiveLogger(TaroLogger *logger);

// Logs `message` as UTF-8 through the active logger, when one is set.
void taroLog(const QByteArray &tag, TaroLogLevel level, const QString &message);

#endif // TAROLOGGER_H
