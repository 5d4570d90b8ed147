#ifndef TAROSETTINGS_H
#define TAROSETTINGS_H

#include <QSettings>

// The shared "settings.ini" of both programs (INI, UTF-8), made on the stack for each access.
class TaroSettings : public QSettings
{
    Q_OBJECT
public:
    explicit TaroSettings(QObject *parent = nullptr);
    // The full path of the settings file, fixed at the first call.
    static QString filePath();
};

// Environment variable naming the application-data root; tests and users point it elsewhere.
extern const char kDataRootVariable[];

// The root under which the data folder lies: `overridden` when set, else the system state
// folder when running as root or when `systemFolderUsable` (the installed system data folder
// exists and this account may write it), else the user's data folder.
QString chooseDataRoot(const QString &overridden, bool asRoot, bool systemFolderUsable,
    const QString &userDataFolder);
// Whether `folder` exists as a folder this account may write in and enter.
bool isWritableFolder(const QString &folder);
// The data folder the system install makes: /var/lib/<organisation>/<application>.
QString systemDataFolder();

// The data folder shared by the daemon and the manager: <root>/<organisation>/<application>,
// created on first use with owner and group access only (never for others). Fixed for the
// life of the process; the process environment (HOME) is left alone.
QString dataFolder();
// dataFolder() + "/cache", created on first use.
QString cacheFolder();

#endif // TAROSETTINGS_H
