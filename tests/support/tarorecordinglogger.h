#ifndef TARORECORDINGLOGGER_H
#define TARORECORDINGLOGGER_H

#include "core/tarologger.h"

#include <QList>
#include <QMutex>

// A logger for tests: keeps every record and becomes the active logger while it lives.
class TaroRecordingLogger : public TaroLogger
{
public:
    struct Record
    {
        QByteArray tag;
        int level;
        QString message;
    };

    TaroRecordingLogger();
    ~TaroRecordingLogger() override;

    void log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message) override;

    QList<Record> records() const;
    // Messages logged under `tag` (all tags when empty), oldest first.
    QStringList messages(const QByteArray &tag = QByteArray()) const;
    bool contains(const QString &message) const;
    void clear();

private:
    TaroLogger *m_previous;
    mutable QMutex m_mutex; // guards m_records
    QList<Record> m_records;
};

#endif // TARORECORDINGLOGGER_H
