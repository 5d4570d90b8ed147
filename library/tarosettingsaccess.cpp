/*
 * Works on the caller's settings object, or on one created and owned here when none is given.
 */
#include "library/tarosettingsaccess.h"

#include "core/tarosettings.h"

// m_own is declared before m_settings, so it is already set when m_settings reads it.
TaroSettingsAccess::TaroSettingsAccess(TaroSettings *given)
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
    return m_settings->writeThrough(reason);
}
