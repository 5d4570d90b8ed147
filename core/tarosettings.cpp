#include "core/tarosettings.h"

#include "platform/taroaccounts.h"
#include "platform/taroplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>


const char kDataRootVariable[] = "PLUME_DATA_ROOT";

namespace {
const char kSettingsFile[] = "/settings.ini";
const char kCacheFolder[] = "/cache";
const char kSystemStateFolder[] = "/var/lib";
} // namespace

TaroSettings::TaroSettings(QObject *parent)
    : QSettings(filePath(), QSettings::IniFormat, parent)
{
    setIniCodec("UTF-8");
}

QString TaroSettings::filePath()
{
    static const QString path = dataFolder() + QLatin1String(kSettingsFile);
    return path;
}

QString chooseDataRoot(const QString &overridden, bool asRoot, bool systemFolderUsable,
    const QString &userDataFolder)
{
    if (!overridden.isEmpty())
        return overridden;
    if (asRoot || systemFolderUsable)
        return QString::fromLatin1(kSystemStateFolder);
    return userDataFolder;
}

bool isWritableFolder(const QString &folder)
{
    const QFileInfo info(folder);
    return info.isDir() && info.isWritable() && info.isExecutable();
}

QString systemDataFolder()
{
    QString path = QString::fromLatin1(kSystemStateFolder);
    for (const QString &name :
        { QCoreApplication::organizationName(), QCoreApplication::applicationName() }) {
        if (!name.isEmpty())
            path += QLatin1Char('/') + name;
    }
    return path;
}

QString dataFolder()
{
    static const QString folder = [] {
        // A user of the install's group shares the daemon's folder rather than making one.
        const QString overridden = qEnvironmentVariable(kDataRootVariable);
        const bool systemUsable = overridden.isEmpty() && isWritableFolder(systemDataFolder());
        QString path = chooseDataRoot(overridden, runsAsSuperuser(), systemUsable,
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
        QStringList created;
        for (const QString &name :
            { QCoreApplication::organizationName(), QCoreApplication::applicationName() }) {
            if (name.isEmpty())
                continue;
            path += QLatin1Char('/') + name;
            if (!QFileInfo::exists(path))
                created << path;
        }
        if (path.isEmpty())
            path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        path = QDir::cleanPath(path);
        QDir().mkpath(path);
        // The organisation folder made here is closed like the data folder itself; a folder
        // that existed before keeps the rights its owner gave it.
        for (const QString &made : qAsConst(created)) {
            if (QDir::cleanPath(made) != path)
                grantUsersFullAccess(made);
        }
        grantUsersFullAccess(path);
        return path;
    }();
    return folder;
}

QString cacheFolder()
{
    static const QString folder = [] {
        const QString path = dataFolder() + QLatin1String(kCacheFolder);
        QDir().mkpath(path);
        return path;
    }();
    return folder;
}
