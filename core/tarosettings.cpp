#include "core/tarosettings.h"

#include "core/tarologger.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTextCodec>

#include <sys/stat.h>
#include <unistd.h>

const char kDataRootVariable[] = "PLUME_DATA_ROOT";

namespace {

const QByteArray kTag("sys");

// Root of the common application data: the override, the system state folder for root,
// else the user's data folder.
QString dataRoot()
{
    const QString overridden = qEnvironmentVariable(kDataRootVariable);
    if (!overridden.isEmpty())
        return overridden;
    if (::geteuid() == 0)
        return QStringLiteral("/var/lib");
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

// Owner and group may read and write, nobody else: settings.ini holds accounts and the
// D-Bus address. The set-group-id bit keeps files made inside in the folder's group.
void restrictFolder(const QString &path)
{
    if (::chmod(QFile::encodeName(path).constData(), 02770) != 0)
        taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't set permissions of %1 : error = %2").arg(path).arg(errno));
}

} // namespace

TaroSettings::TaroSettings(QObject *parent)
    : QSettings(filePath(), QSettings::IniFormat, parent)
{
    setIniCodec("UTF-8");
}

QString TaroSettings::filePath()
{
    static const QString path = dataFolder() + QStringLiteral("/settings.ini");
    return path;
}

QString dataFolder()
{
    static const QString folder = [] {
        QString path = dataRoot();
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
        QDir().mkpath(path);
        for (const QString &made : qAsConst(created))
            restrictFolder(made);
        if (!created.contains(path))
            restrictFolder(path);
        return QDir::cleanPath(path);
    }();
    return folder;
}

QString cacheFolder()
{
    static const QString folder = [] {
        const QString path = dataFolder() + QStringLiteral("/cache");
        QDir().mkpath(path);
        return path;
    }();
    return folder;
}
