#include "library/tarosettingsaccess.h"

#include "core/tarosettings.h"

TaroSettingsAccess::TaroSettingsAccess(QSettings *given)
    : m_own(given ? nullptr : new TaroSettings)
    , m_settings(given ? given : m_own.get())
{
}

TaroSettingsAccess::~TaroSettingsAccess() = default;

void TaroSettingsAccess::rewriteArray(const QString &array, int size)
{
    m_settings->remove(array);
    m_settings->beginWriteArray(array, size);
}

bool TaroSettingsAccess::store(QString *reason)
{
    if (m_own)
        return m_own->writeThrough(reason);
    m_settings->sync();
    if (m_settings->status() == QSettings::NoError)
        return true;
    if (reason)
        *reason = QStringLiteral("QSettings status %1").arg(int(m_settings->status()));
    return false;
}
