/*
 * Passes D-Bus calls on to the daemon's logger and relays its logAvailable signal, so a client can
 * wait for the signal and then fetch records with getLog.
 */
#include "daemon/taroserverlogadaptor.h"

#include "daemon/tarodaemonlogger.h"

#include <QList>

TaroServerLogAdaptor::TaroServerLogAdaptor(TaroDaemonLogger *log)
    : QDBusAbstractAdaptor(log)
    , m_log(log)
{
    connect(log, &TaroDaemonLogger::logAvailable, this, &TaroServerLogAdaptor::logAvailable);
}

TaroServerLogAdaptor::~TaroServerLogAdaptor() = default;

bool TaroServerLogAdaptor::getLogInfo(uint &idx, int &rows)
{
    idx = m_log->logInfo(&rows);
    return true;
}

uint TaroServerLogAdaptor::getLog(uint idx, int rows, QByteArray &logs)
{
    QList<QByteArray> records;
    const uint next = m_log->readLines(idx, rows, records);
    // Separators stand only between records: three records carry two, and none follows the last.
    logs = records.isEmpty() ? QByteArray() : records.join(kRecordSeparator);
    return next;
}

bool TaroServerLogAdaptor::clearLog()
{
    m_log->clear();
    return true;
}

int TaroServerLogAdaptor::getLogLevel()
{
    return m_log->level();
}

bool TaroServerLogAdaptor::setLogLevel(int level)
{
    // Goes through the daemon logger's override, which also writes the level to the settings.
    m_log->setLevel(level);
    return true;
}
