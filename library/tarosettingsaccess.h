#ifndef TAROSETTINGSACCESS_H
#define TAROSETTINGSACCESS_H

#include "core/tarosettings.h"

#include <memory>

// Settings given by the caller, or the shared settings file for this one access.
class TaroSettingsAccess
{
public:
    explicit TaroSettingsAccess(TaroSettings *given);
    ~TaroSettingsAccess();

    TaroSettings *operator->() const { return m_settings; }

    // Starts writing `array` afresh with `size` entries: a shorter array must not leave entries
    // of a longer earlier one behind. The caller writes every entry it read (lists are read by
    // the entries the file holds, whatever their size line said).
    void rewriteArray(const QString &array, int size);
    // Writes what was set to the file now; false, with why in `reason` when given, when it did not
    // reach it (and then none of it is read back as stored).
    bool store(QString *reason);

private:
    std::unique_ptr<TaroSettings> m_own;
    TaroSettings *m_settings;
};

#endif // TAROSETTINGSACCESS_H
