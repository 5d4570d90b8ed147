#include "core/tarosettings.h"

#include "core/tarologger.h"
#include "platform/taroaccounts.h"
#include "platform/taroplatform.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLockFile>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <memory>

const char kDataRootVariable[] = "PLUME_DATA_ROOT";
const char kSystemDataRootVariable[] = "PLUME_SYSTEM_DATA_ROOT";
const char kSettingsFileName[] = "settings.ini";
const char kDatabaseName[] = "metadata";
const char kUnreadableSuffix[] = ".bad";
const char kPortMappingKey[] = "server/use.auto.map";
const char kPinRegistrationKey[] = "server/use.pin";

namespace {
const QByteArray kTag("sys");
const char kCacheFolder[] = "/cache";
const char kSystemStateFolder[] = "/var/lib";
const char kDatabaseSuffix[] = ".db";
// SQLite's write-ahead log beside the database holds what is not yet in it; its index is
// rebuilt from the log and is never copied.
const char kWriteAheadLogSuffix[] = "-wal";
const char kWalIndexSuffix[] = "-shm";
const char kCopyFailed[] = "can't copy %1 to %2 : %3";

// QSettings' own lock beside the file, which its writes take.
const char kSettingsLockSuffix[] = ".lock";
// A write holds it for a moment; longer means a writer that hangs, and the file is left as is.
const int kSettingsLockWaitMsec = 10000;
// A file changing at each look is being rewritten without pause: reading it longer won't help.
const int kRereadLooks = 5;
const char kUnreadableMessage[] = "settings file %1 can't be read and is kept as %2 : shared "
                                  "folders, accounts and settings start anew, with router port "
                                  "mapping and PIN registration off until they are turned on";
const char kUnreadableKeptMessage[] = "settings file %1 can't be read nor kept aside : %2";
// What a write that failed is probed with: the file's size, which a settings file keeps far below
// this (a full disk fails on the first byte).
const qint64 kWriteProbeMaxBytes = 1 << 20;

// The last version of the file (path and stamp) found readable; another is parsed once whole
// before it is used. Guarded by g_checkedLock, which is held while a version is checked.
QMutex g_checkedLock;
QString g_checkedPath;
TaroSettings::FileStamp g_checkedStamp;

QMutex g_folderLock;
QString g_dataFolder; // guarded by g_folderLock; empty until chosen
QString g_cacheFolder; // guarded by g_folderLock; empty until made
std::function<bool()> g_superuserTest; // guarded by g_folderLock; null: the process's own

bool asSuperuser()
{
    std::function<bool()> test;
    {
        QMutexLocker lock(&g_folderLock);
        test = g_superuserTest;
    }
    return test ? test() : runsAsSuperuser();
}

// The chosen folder and the folders on the way to it that do not exist yet.
QString choosePath(QStringList *missing)
{
    // A user of the install's group shares the daemon's folder rather than making one.
    const QString overridden = qEnvironmentVariable(kDataRootVariable);
    const bool systemUsable = overridden.isEmpty() && isWritableFolder(systemDataFolder());
    QString path = chooseDataRoot(overridden, asSuperuser(), systemUsable, systemDataRoot(),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    for (const QString &name :
        { QCoreApplication::organizationName(), QCoreApplication::applicationName() }) {
        if (name.isEmpty())
            continue;
        path += QLatin1Char('/') + name;
        if (missing && !QFileInfo::exists(path))
            *missing << path;
    }
    if (path.isEmpty())
        path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return QDir::cleanPath(path);
}

QString makeDataFolder()
{
    QStringList created;
    const QString path = choosePath(&created);
    QDir().mkpath(path);
    // The organisation folder made here is closed like the data folder itself; a folder
    // that existed before keeps the rights its owner gave it.
    for (const QString &made : qAsConst(created)) {
        if (QDir::cleanPath(made) != path)
            grantUsersFullAccess(made);
    }
    grantUsersFullAccess(path);
    return path;
}

// Writes `path` again with the same content, under the lock QSettings takes to write it, and
// a modification time past the one it had: a size and time that no cached copy holds.
bool republish(const QString &path)
{
    QLockFile lock(path + QLatin1String(kSettingsLockSuffix));
    if (!lock.tryLock(kSettingsLockWaitMsec)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't lock %1 to publish it again : error = %2")
                .arg(path)
                .arg(int(lock.error())));
        return false;
    }
    QFile current(path);
    if (!current.open(QIODevice::ReadOnly))
        return false; // gone: nothing is cached under its stamp any more
    const QByteArray content = current.readAll();
    const QDateTime was = current.fileTime(QFileDevice::FileModificationTime);
    current.close();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime time = now > was ? now : was.addMSecs(1);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush()
        || !file.setFileTime(time, QFileDevice::FileModificationTime) || !file.commit()) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't publish %1 again : %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

bool copyReplacing(const QString &from, const QString &to)
{
    if (QFileInfo::exists(to) && !QFile::remove(to)) {
        taroLog(kTag, TaroLogWarning,
            QString::fromLatin1(kCopyFailed)
                .arg(from, to, QStringLiteral("can't remove the old file")));
        return false;
    }
    QFile source(from);
    if (!source.copy(to)) {
        taroLog(kTag, TaroLogWarning,
            QString::fromLatin1(kCopyFailed).arg(from, to, source.errorString()));
        return false;
    }
    return true;
}

std::unique_ptr<QSettings> openIni(const QString &path)
{
    std::unique_ptr<QSettings> settings(new QSettings(path, QSettings::IniFormat));
    settings->setIniCodec("UTF-8");
    return settings;
}

// Whether Qt parses the whole file without a format error. It parses a section only when a key
// of it is first read, and tells a file's error only to the object that parsed it.
bool parsesWhole(const QString &path)
{
    const std::unique_ptr<QSettings> probe = openIni(path);
    probe->allKeys();
    return probe->status() != QSettings::FormatError;
}

// Why a write to the settings file `path` fails, in the system's words: the file can't be
// opened for writing, or a file beside it of its size can't be written (a full disk).
QString writeProblem(const QString &path)
{
    QFile file(path);
    if (file.exists() && !file.open(QIODevice::WriteOnly | QIODevice::Append))
        return file.errorString();
    file.close();
    QTemporaryFile probe(path + QStringLiteral(".XXXXXX"));
    if (!probe.open())
        return probe.errorString();
    const QByteArray filler(
        int(qBound<qint64>(1, QFileInfo(path).size(), kWriteProbeMaxBytes)), '\n');
    if (probe.write(filler) != filler.size() || !probe.flush())
        return probe.errorString();
    return QStringLiteral("the file was not written");
}

// Renames the unreadable file `path`, still as `stamp` says, to a free ".bad" name, and starts
// the file anew with nothing reaching outside. Under QSettings' own lock, so no write of either
// program falls in between.
void keepAside(const QString &path, const TaroSettings::FileStamp &stamp)
{
    {
        QLockFile lock(path + QLatin1String(kSettingsLockSuffix));
        if (!lock.tryLock(kSettingsLockWaitMsec)) {
            taroLog(kTag, TaroLogError,
                QString::fromLatin1(kUnreadableKeptMessage)
                    .arg(path,
                        QStringLiteral("can't take its lock, error = %1").arg(int(lock.error()))));
            return;
        }
        // Another look (the other program's) has kept it aside or replaced it meanwhile.
        if (!(TaroSettings::stampOf(path) == stamp))
            return;
        QString kept = path + QLatin1String(kUnreadableSuffix);
        for (int n = 2; QFileInfo::exists(kept); ++n)
            kept = path + QLatin1String(kUnreadableSuffix) + QLatin1Char('.') + QString::number(n);
        QFile file(path);
        // A rename never replaces a file: one kept meanwhile under that name fails it.
        if (!file.rename(kept)) {
            taroLog(kTag, TaroLogError,
                QString::fromLatin1(kUnreadableKeptMessage).arg(path, file.errorString()));
            return;
        }
        taroLog(kTag, TaroLogError, QString::fromLatin1(kUnreadableMessage).arg(path, kept));
    }
    // Qt's lock is free again for this write. What Qt could read of the lost file may have
    // been without accounts; a fresh one reaches nothing outside until the user says so.
    const std::unique_ptr<QSettings> fresh = openIni(path);
    fresh->setValue(QLatin1String(kPortMappingKey), false);
    fresh->setValue(QLatin1String(kPinRegistrationKey), false);
    // Unwritten, the values stay this process's until a write gets through; the daemon then
    // can't store its address either and ends before it serves.
    fresh->sync();
    if (fresh->status() != QSettings::NoError)
        taroLog(kTag, TaroLogError,
            QStringLiteral("can't start settings file %1 anew : %2").arg(path, writeProblem(path)));
}
} // namespace

TaroSettings::TaroSettings(QObject *parent)
    : TaroSettings(checkedStamp(filePath()), parent)
{
}

TaroSettings::FileStamp TaroSettings::checkedStamp(const QString &path)
{
    // One look at a time: another thread waits for an unreadable file to be kept aside instead
    // of reading what Qt made of it meanwhile.
    QMutexLocker lock(&g_checkedLock);
    const FileStamp stamp = stampOf(path);
    if (!stamp.exists || (g_checkedPath == path && g_checkedStamp == stamp))
        return stamp;
    if (!parsesWhole(path)) {
        keepAside(path, stamp);
        return stampOf(path);
    }
    g_checkedPath = path;
    g_checkedStamp = stamp;
    return stamp;
}

bool TaroSettings::writeThrough(QString *reason)
{
    sync();
    if (status() == QSettings::NoError)
        return true;
    if (reason)
        *reason = writeProblem(fileName());
    return false;
}

TaroSettings::TaroSettings(const FileStamp &before, QObject *parent)
    : QSettings(filePath(), QSettings::IniFormat, parent)
{
    setIniCodec("UTF-8");
    // QSettings keeps what it read in a cache the whole process shares, under the file's size
    // and time, and trusts it while they stay. It looks at them after reading: a file the other
    // program replaced in between stays cached with the older content, so reads here miss what
    // it wrote and the next write here drops it. A file that changed while it was read is
    // published again, unchanged but with a later time, so every cached copy is read anew.
    const QString path = filePath();
    FileStamp seen = before;
    for (int look = 0;; ++look) {
        const FileStamp now = stampOf(path);
        if (now == seen)
            return;
        if (look == kRereadLooks) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("%1 keeps changing while it is read").arg(path));
            return;
        }
        if (!republish(path))
            return;
        seen = stampOf(path);
        sync();
    }
}

bool TaroSettings::FileStamp::operator==(const FileStamp &other) const
{
    return exists == other.exists && size == other.size && modifiedMs == other.modifiedMs
        && changedMs == other.changedMs;
}

TaroSettings::FileStamp TaroSettings::stampOf(const QString &path)
{
    const QFileInfo info(path);
    FileStamp stamp;
    stamp.exists = info.exists();
    if (stamp.exists) {
        stamp.size = info.size();
        stamp.modifiedMs = info.lastModified().toMSecsSinceEpoch();
        stamp.changedMs = info.metadataChangeTime().toMSecsSinceEpoch();
    }
    return stamp;
}

QString TaroSettings::filePath()
{
    return dataFolder() + QLatin1Char('/') + QLatin1String(kSettingsFileName);
}

QString chooseDataRoot(const QString &overridden, bool asRoot, bool systemFolderUsable,
    const QString &systemRoot, const QString &userDataFolder)
{
    if (!overridden.isEmpty())
        return overridden;
    if (asRoot || systemFolderUsable)
        return systemRoot;
    return userDataFolder;
}

bool isWritableFolder(const QString &folder)
{
    const QFileInfo info(folder);
    return info.isDir() && info.isWritable() && info.isExecutable();
}

QString systemDataRoot()
{
    const QString moved = qEnvironmentVariable(kSystemDataRootVariable);
    return moved.isEmpty() ? QString::fromLatin1(kSystemStateFolder) : QDir::cleanPath(moved);
}

QString systemDataFolder()
{
    QString path = systemDataRoot();
    for (const QString &name :
        { QCoreApplication::organizationName(), QCoreApplication::applicationName() }) {
        if (!name.isEmpty())
            path += QLatin1Char('/') + name;
    }
    return path;
}

QString dataFolder()
{
    QMutexLocker lock(&g_folderLock);
    if (g_dataFolder.isEmpty()) {
        lock.unlock();
        const QString made = makeDataFolder();
        lock.relock();
        // Another thread's choice, made meanwhile, stands.
        if (g_dataFolder.isEmpty())
            g_dataFolder = made;
    }
    return g_dataFolder;
}

QString chooseDataFolder()
{
    return choosePath(nullptr);
}

void rechooseDataFolder()
{
    QMutexLocker lock(&g_folderLock);
    g_dataFolder.clear();
    g_cacheFolder.clear();
}

QString cacheFolder()
{
    const QString folder = dataFolder();
    QMutexLocker lock(&g_folderLock);
    if (g_cacheFolder.isEmpty()) {
        g_cacheFolder = folder + QLatin1String(kCacheFolder);
        QDir().mkpath(g_cacheFolder);
    }
    return g_cacheFolder;
}

void setDataRootSuperuserTest(const std::function<bool()> &asRoot)
{
    QMutexLocker lock(&g_folderLock);
    g_superuserTest = asRoot;
}

QString databasePath(const QString &folder)
{
    return folder + QLatin1Char('/') + QLatin1String(kDatabaseName)
        + QLatin1String(kDatabaseSuffix);
}

bool copyDataFiles(const QString &from, const QString &to)
{
    const QString database = databasePath(QString());
    const QString log = database + QLatin1String(kWriteAheadLogSuffix);
    // Another database's log or index left there would be read as this one's.
    for (const char *suffix : { kWriteAheadLogSuffix, kWalIndexSuffix }) {
        const QString stale = to + database + QLatin1String(suffix);
        if (QFileInfo::exists(stale) && !QFile::remove(stale)) {
            taroLog(kTag, TaroLogWarning,
                QString::fromLatin1(kCopyFailed)
                    .arg(from + database, to + database, QStringLiteral("can't remove ") + stale));
            return false;
        }
    }
    bool ok = true;
    for (const QString &name :
        { QLatin1Char('/') + QLatin1String(kSettingsFileName), database, log }) {
        if (QFileInfo::exists(from + name))
            ok = copyReplacing(from + name, to + name) && ok;
    }
    return ok;
}

bool handOverDataFolder(const QString &folder, uint uid, uint gid)
{
    bool ok = changeOwner(folder, uid, gid, true);
    // The organisation folder must let the group through; what else it holds is not ours.
    const QString parent = QDir::cleanPath(QFileInfo(folder).path());
    if (parent != systemDataRoot())
        ok = changeOwner(parent, uid, gid, false) && ok;
    return ok;
}
