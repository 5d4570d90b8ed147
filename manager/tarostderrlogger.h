#ifndef TAROSTDERRLOGGER_H
#define TAROSTDERRLOGGER_H

#include "core/tarologger.h"

// The manager's log until it has a log view: one line per record on standard error,
// "<level letter> <tag>: <message>". The active logger while it lives.
class TaroStderrLogger : public TaroLogger
{
public:
    TaroStderrLogger();
    ~TaroStderrLogger() override;

    void log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message) override;
};

#endif // TAROSTDERRLOGGER_H
