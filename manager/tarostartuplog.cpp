#include "manager/tarostartuplog.h"

#include "core/tarosettings.h"
#include "manager/taroapp.h"

#include <QTimer>

TaroStartupLog::TaroStartupLog()
{
    setActiveLogger(this);
}

TaroStartupLog::~TaroStartupLog()
{
    resetActiveLogger(this);
}

void TaroStartupLog::log(const QByteArray &tag, TaroLogLevel level, const QByteArray &message)
{
    QMutexLocker lock(&m_lock);
    m_records << Record { tag, level, message };
}

void TaroStartupLog::handOver(TaroApp *window)
{
    // Not active any more (the view took its place), and no call is still inside it after this.
    resetActiveLogger(this);
    QList<Record> records;
    {
        QMutexLocker lock(&m_lock);
        records.swap(m_records);
    }
    for (const Record &record : qAsConst(records))
        taroLog(record.tag, record.level, QString::fromUtf8(record.message));
    const TaroSettings::KeptAside kept = TaroSettings::takeKeptAside();
    // Once the loop runs, after the window is shown: a notice opened before would lie under it.
    if (!kept.file.isEmpty())
        QTimer::singleShot(0, window,
            [window, kept] { window->noticeSettingsSetAside(kept.file, kept.restored); });
}
