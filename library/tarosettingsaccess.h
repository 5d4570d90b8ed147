#ifndef TAROSETTINGSACCESS_H
#define TAROSETTINGSACCESS_H

#include <QSettings>

#include <memory>

class TaroSettings;

// Settings given by the caller, or the shared settings file for this one access.
class TaroSettingsAccess
{
public:
    explicit TaroSettingsAccess(QSettings *given);
    ~TaroSettingsAccess();

    QSettings *operator->() const { return m_settings; }

    // Starts writing `array` afresh: a shorter array must not leave elements of a longer
    // earlier one behind.
    void rewriteArray(const QString &array, int size);
    // Writes what was set to the file now; false, with why in `reason` when given, when it did not
    // reach it (and then none of it is read back as stored).
    bool store(QString *reason);

private:
    std::unique_ptr<TaroSettings> m_own;
    QSettings *m_settings;
};

#endif // TAROSETTINGSACCESS_H
