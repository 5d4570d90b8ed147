/*
 * Collects log records in memory, taking over as the active logger on construction and handing
 * back to the one before on destruction. A mutex guards the list, and readers get copies.
 */
#include "support/tarorecordinglogger.h"

#include <QStringList>

TaroRecordingLogger::TaroRecordingLogger()
    : m_previous(activeLogger())
{
    setActiveLogger(this);
}

TaroRecordingLogger::~TaroRecordingLogger()
{
    // The previous logger returns only if none is active after this one steps down, so a logger
    // installed later stays in place.
    resetActiveLogger(this);
    if (!activeLogger())
        setActiveLogger(m_previous);
}

void TaroRecordingLogger::log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message)
{
    QMutexLocker lock(&m_mutex);
    m_records.append({ tag, level, QString::fromUtf8(message) });
}

QList<TaroRecordingLogger::Record> TaroRecordingLogger::records() const
{
    QMutexLocker lock(&m_mutex);
    return m_records;
}

QStringList TaroRecordingLogger::messages(const QByteArray &tag) const
{
    QMutexLocker lock(&m_mutex);
    QStringList out;
    for (const Record &r : m_records) {
        if (tag.isEmpty() || r.tag == tag)
            out << r.message;
    }
    return out;
}

bool TaroRecordingLogger::contains(const QString &message) const
{
    // Compares whole messages. Locking here as well would deadlock, since messages() takes the
    // same non-recursive mutex.
    return messages().contains(message);
}

void TaroRecordingLogger::clear()
{
    QMutexLocker lock(&m_mutex);
    m_records.clear();
}
