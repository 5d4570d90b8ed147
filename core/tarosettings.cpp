#include "core/tarosettings.h"

#include "core/taroinitext.h"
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

#include <algorithm>
#include <atomic>
#include <cstring>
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
// What a copy reads and writes at a time.
const qint64 kCopyBlockBytes = 1 << 16;

// QSettings' own lock beside the file, which its writes take.
const char kSettingsLockSuffix[] = ".lock";
// A write holds it for a moment; longer means a writer that hangs, and the file is left as is.
const int kSettingsLockWaitMsec = 10000;
// A file changing at each look is being rewritten without pause: reading it longer won't help.
const int kRereadLooks = 5;
const char kUnreadableMessage[] = "settings file %1 can't be read (%3) and is kept as %2 : shared "
                                  "folders, accounts and settings start anew, with router port "
                                  "mapping and PIN registration off until they are turned on";
const char kUnreadableKeptMessage[] = "settings file %1 can't be read nor kept aside : %2";
const char kLineLeftOutMessage[] = "settings file %1 line %2 is left out : %3";
const char kLatin1LineMessage[]
    = "settings file %1 line %2 is not UTF-8 and is read as Latin-1 (ISO 8859-1)";
const char kReadFailedMessage[] = "can't read settings file %1 : %2 ; what was read of it last "
                                  "stays in use, and no change is stored until it reads again";
const char kReadAgainMessage[] = "settings file %1 reads again";
// A file of which more than one byte in this many is a control byte is not text.
const int kBinaryControlShare = 16;
const char kNotBooleanMessage[]
    = "settings file %1 line %2 : %3 is neither true nor false and reads as false";
const char kNotStoredMessage[] = "can't store settings file %1 : %2";
// Why a file is kept aside.
const char kEmptyFile[] = "it is empty";
const char kNulBytes[] = "it holds NUL bytes";
const char kNotText[] = "it is not text";
const char kNoKey[] = "no key can be read from it";
const char kTrueText[] = "true";
const char kFalseText[] = "false";
// The whole of a file all of whose keys were removed.
const char kNoKeysText[] = "[General]\n";
// What a write that failed is probed with: the file's size, which a settings file keeps far below
// this (a full disk fails on the first byte).
const qint64 kWriteProbeMaxBytes = 1 << 20;

// The last version of the file (path and stamp) found readable; another is parsed once whole
// before it is used. Guarded by g_checkedLock, which is held while a version is checked.
QMutex g_checkedLock;
QString g_checkedPath;
TaroSettings::FileStamp g_checkedStamp;
// The name the last unreadable file was kept under, until it is taken; guarded by g_checkedLock.
QString g_keptAside;

// Set while writes of the settings file fail, since the first failure was logged.
std::atomic<bool> g_storeFailing { false };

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

// The copy replaces `to` only once written whole: a full disk leaves the old file, never none or
// half of one.
bool copyReplacing(const QString &from, const QString &to)
{
    QFile source(from);
    QSaveFile target(to);
    const auto fail = [&](const QString &why) {
        taroLog(kTag, TaroLogWarning, QString::fromLatin1(kCopyFailed).arg(from, to, why));
        return false;
    };
    if (!source.open(QIODevice::ReadOnly))
        return fail(source.errorString());
    if (!target.open(QIODevice::WriteOnly))
        return fail(target.errorString());
    while (!source.atEnd()) {
        const QByteArray block = source.read(kCopyBlockBytes);
        if (block.isEmpty() && source.error() != QFileDevice::NoError)
            return fail(source.errorString());
        if (target.write(block) != block.size())
            return fail(target.errorString());
    }
    int error = 0;
    if (!target.flush())
        return fail(target.errorString());
    if (!syncFileData(target.handle(), &error))
        return fail(QString::fromLocal8Bit(std::strerror(error)));
    if (!target.commit())
        return fail(target.errorString());
    // As a copy does: the file's rights are the source's.
    QFile::setPermissions(to, source.permissions());
    return true;
}

// What a look at the text of a settings file finds.
struct TextLook
{
    TaroIniText::Reading reading;
    // Why the file is damaged, empty when it is not.
    QString damage;
    // Lines of what reaches outside whose value reads as false: line number and key.
    QList<QPair<int, QString>> notBoolean;
};

bool isBooleanText(const QString &text)
{
    return text.compare(QLatin1String(kTrueText), Qt::CaseInsensitive) == 0
        || text.compare(QLatin1String(kFalseText), Qt::CaseInsensitive) == 0;
}

// Control bytes other than blanks and line ends: text has next to none, other files many.
bool looksBinary(const QByteArray &bytes)
{
    int controls = 0;
    for (const char c : bytes) {
        const uchar byte = uchar(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\v' && byte != '\f'
            && byte != '\r')
            ++controls;
    }
    return qint64(controls) * kBinaryControlShare > bytes.size();
}

// A hand-edited file keeps every key Qt can read: comment lines ("#"), a byte-order mark, CRLF
// line ends and stray lines without "=" are left out with their line number, and a value that
// is not UTF-8 is read as Latin-1. Damaged is only an empty file, a binary one (NUL bytes, or
// control bytes all over), or one of whose lines none could be read as a key.
TextLook lookAt(const QByteArray &bytes)
{
    TextLook look;
    if (bytes.isEmpty()) {
        look.damage = QLatin1String(kEmptyFile);
        return look;
    }
    if (bytes.contains('\0')) {
        look.damage = QLatin1String(kNulBytes);
        return look;
    }
    if (looksBinary(bytes)) {
        look.damage = QLatin1String(kNotText);
        return look;
    }
    look.reading = TaroIniText::read(bytes);
    // Only sections and comments Qt reads is a file without settings, not a damaged one.
    if (look.reading.keyCount == 0 && !look.reading.leftOut.isEmpty()) {
        look.damage = QLatin1String(kNoKey);
        return look;
    }
    for (const char *key : { kPortMappingKey, kPinRegistrationKey }) {
        const auto found = look.reading.keys.constFind(QLatin1String(key));
        if (found == look.reading.keys.cend())
            continue;
        if (found.value().userType() != QMetaType::QString
            || !isBooleanText(found.value().toString()))
            look.notBoolean << qMakePair(
                look.reading.keyLines.value(QLatin1String(key)), QLatin1String(key));
    }
    std::sort(look.notBoolean.begin(), look.notBoolean.end());
    return look;
}

// What reaches outside is on only when the file says so: a value that is neither true nor false
// (cut short, typed by hand) reads as false.
void keepOutsideReachStrict(QSettings::SettingsMap *map)
{
    for (const char *key : { kPortMappingKey, kPinRegistrationKey }) {
        const auto found = map->find(QLatin1String(key));
        if (found == map->end())
            continue;
        const QVariant &value = found.value();
        const bool text = value.type() == QVariant::String || value.type() == QVariant::Bool;
        if (!text || !isBooleanText(value.toString()))
            found.value() = false;
    }
}

// The last content of the settings file read whole, and whether its last read failed since:
// while it fails, reads give that content and no write is made, since what the file holds now
// is not known. Guarded by g_lastReadLock, which is held for no call out.
QMutex g_lastReadLock;
QString g_lastReadPath;
QSettings::SettingsMap g_lastReadKeys;
bool g_readFailing = false;
// Why the reads fail, while they do.
QString g_readProblem;
// What a change of that state has to say, logged by the next access: Qt reads under a lock of
// its own, which a logger that reads the settings would take again.
QList<QPair<TaroLogLevel, QString>> g_readNews;

void keepRead(const QString &path, const QSettings::SettingsMap &keys)
{
    QMutexLocker lock(&g_lastReadLock);
    g_lastReadPath = path;
    g_lastReadKeys = keys;
    if (g_readFailing)
        g_readNews << qMakePair(TaroLogInfo, QString::fromLatin1(kReadAgainMessage).arg(path));
    g_readFailing = false;
    g_readProblem.clear();
}

// The keys last read from `path`, after a read of it failed with `why`.
QSettings::SettingsMap readFailed(const QString &path, const QString &why)
{
    QMutexLocker lock(&g_lastReadLock);
    if (!g_readFailing)
        g_readNews << qMakePair(
            TaroLogError, QString::fromLatin1(kReadFailedMessage).arg(path, why));
    g_readFailing = true;
    g_readProblem = why;
    return g_lastReadPath == path ? g_lastReadKeys : QSettings::SettingsMap();
}

// Why the last read of the file failed; empty when it did not.
QString readProblem()
{
    QMutexLocker lock(&g_lastReadLock);
    return g_readFailing ? g_readProblem : QString();
}

void logReadNews()
{
    QList<QPair<TaroLogLevel, QString>> news;
    {
        QMutexLocker lock(&g_lastReadLock);
        news.swap(g_readNews);
    }
    for (const auto &item : qAsConst(news))
        taroLog(kTag, item.first, item.second);
}

bool readSettingsText(QIODevice &device, QSettings::SettingsMap &map)
{
    const QByteArray bytes = device.readAll();
    const auto *file = qobject_cast<QFileDevice *>(&device);
    const QString path = file ? file->fileName() : QString();
    // Never taken for an empty file: Qt would keep that for the file as it is now, and write it.
    if (file && file->error() != QFileDevice::NoError) {
        map = readFailed(path, file->errorString());
        return true;
    }
    const TextLook look = lookAt(bytes);
    if (!look.damage.isEmpty()) {
        // A damaged file that could not be kept aside is read as the fresh one: nothing of it is
        // used, and nothing reaches outside.
        map.insert(QLatin1String(kPortMappingKey), false);
        map.insert(QLatin1String(kPinRegistrationKey), false);
        return true;
    }
    map = look.reading.keys;
    keepOutsideReachStrict(&map);
    keepRead(path, map);
    return true;
}

// Every write and the flush to the new file are checked, and its data reach the disk, before
// QSettings renames it over the old one: the file is the old one or the new one, whole.
bool writeSettingsText(QIODevice &device, const QSettings::SettingsMap &map)
{
    // Written over a file whose content is not known, it would lose what another program stored.
    if (!readProblem().isEmpty())
        return false;
    // An empty file reads as damaged (what a write that lost its data leaves): one without keys
    // says so in a line.
    const QByteArray text = map.isEmpty() ? QByteArray(kNoKeysText) : TaroIniText::write(map);
    if (device.write(text) != text.size())
        return false;
    auto *file = qobject_cast<QFileDevice *>(&device);
    return !file || (file->flush() && syncFileData(file->handle()));
}

// Both programs read and write the file through this format: INI as Qt writes it, in UTF-8.
QSettings::Format settingsFormat()
{
    static const QSettings::Format format = QSettings::registerFormat(
        QStringLiteral("ini"), readSettingsText, writeSettingsText, Qt::CaseSensitive);
    return format;
}

std::unique_ptr<QSettings> openIni(const QString &path)
{
    return std::unique_ptr<QSettings>(new QSettings(path, settingsFormat()));
}

// What the file at `path` holds now as this format reads it; false when it can't be read.
bool storedKeys(const QString &path, QSettings::SettingsMap *map)
{
    QFile file(path);
    if (!file.exists())
        return true;
    return file.open(QIODevice::ReadOnly) && readSettingsText(file, *map);
}

// Why a write to the settings file `path` would fail, in the system's words: the file can't be
// opened for writing, or a file beside it of its size can't be written (a full disk). Empty
// when neither fails.
QString storeProbe(const QString &path)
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
    return QString();
}

// Why a write to the settings file `path` failed.
QString writeProblem(const QString &path)
{
    const QString unread = readProblem();
    if (!unread.isEmpty())
        return QStringLiteral("it can't be read (%1)").arg(unread);
    const QString problem = storeProbe(path);
    return problem.isEmpty() ? QStringLiteral("the file was not written") : problem;
}

// Renames the unreadable file `path`, still as `stamp` says, to a free ".bad" name, and starts
// the file anew with nothing reaching outside. Under QSettings' own lock, so no write of either
// program falls in between.
void keepAside(const QString &path, const TaroSettings::FileStamp &stamp, const QString &why)
{
    QString kept;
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
        kept = path + QLatin1String(kUnreadableSuffix);
        for (int n = 2; QFileInfo::exists(kept); ++n)
            kept = path + QLatin1String(kUnreadableSuffix) + QLatin1Char('.') + QString::number(n);
        QFile file(path);
        // A rename never replaces a file: one kept meanwhile under that name fails it.
        if (!file.rename(kept)) {
            taroLog(kTag, TaroLogError,
                QString::fromLatin1(kUnreadableKeptMessage).arg(path, file.errorString()));
            return;
        }
        taroLog(kTag, TaroLogError, QString::fromLatin1(kUnreadableMessage).arg(path, kept, why));
        g_keptAside = kept;
    }
    // Qt's lock is free again for this write. What Qt could read of the lost file may have
    // been without accounts; a fresh one reaches nothing outside until the user says so.
    const std::unique_ptr<QSettings> fresh = openIni(path);
    fresh->setValue(QLatin1String(kPortMappingKey), false);
    fresh->setValue(QLatin1String(kPinRegistrationKey), false);
    // Unwritten, the values stay this process's until a write gets through; the daemon then
    // can't store its address either and ends before it serves.
    fresh->sync();
    if (fresh->status() == QSettings::NoError)
        return;
    taroLog(kTag, TaroLogError,
        QStringLiteral("can't start settings file %1 anew : %2").arg(path, writeProblem(path)));
    // No file at all would be a first start, with everything that reaches outside on: the
    // damaged one goes back, read as the fresh one, and is kept aside at a later look.
    QLockFile lock(path + QLatin1String(kSettingsLockSuffix));
    if (lock.tryLock(kSettingsLockWaitMsec) && !QFileInfo::exists(path))
        QFile::rename(kept, path);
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
    const bool failing = !readProblem().isEmpty();
    if (!stamp.exists || (!failing && g_checkedPath == path && g_checkedStamp == stamp))
        return stamp;
    QFile file(path);
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    if (file.error() != QFileDevice::NoError) {
        // Qt would read this as an empty file and write it so: the last read stays instead.
        readFailed(path, file.errorString());
        return stamp;
    }
    file.close();
    const TextLook look = lookAt(bytes);
    if (!look.damage.isEmpty()) {
        keepAside(path, stamp, look.damage);
        return stampOf(path);
    }
    for (const auto &line : look.reading.leftOut)
        taroLog(kTag, TaroLogWarning,
            QString::fromLatin1(kLineLeftOutMessage).arg(path).arg(line.first).arg(line.second));
    for (const int line : look.reading.latin1Lines)
        taroLog(kTag, TaroLogWarning, QString::fromLatin1(kLatin1LineMessage).arg(path).arg(line));
    for (const auto &line : look.notBoolean)
        taroLog(kTag, TaroLogWarning,
            QString::fromLatin1(kNotBooleanMessage).arg(path).arg(line.first).arg(line.second));
    g_checkedPath = path;
    g_checkedStamp = stamp;
    if (!failing)
        return stamp;
    // Reads work again, but Qt keeps what it had under the file's present size and time: the
    // file is published again so that it reads it anew, and writes go through after that.
    republish(path);
    return stampOf(path);
}

QString TaroSettings::takeKeptAsideFile()
{
    QMutexLocker lock(&g_checkedLock);
    QString kept;
    kept.swap(g_keptAside);
    return kept;
}

TaroSettings::~TaroSettings()
{
    // Changes undone after a failed write stay pending in Qt's cache and are tried again by
    // every access until one gets through: said once until then.
    QString reason;
    const bool stored = writeThrough(&reason);
    logReadNews();
    if (!stored && !g_storeFailing.exchange(true))
        taroLog(kTag, TaroLogError, QString::fromLatin1(kNotStoredMessage).arg(fileName(), reason));
}

bool TaroSettings::writeThrough(QString *reason)
{
    sync();
    if (status() == QSettings::NoError) {
        g_storeFailing = false;
        return true;
    }
    if (reason)
        *reason = writeProblem(fileName());
    forgetUnstored();
    return false;
}

void TaroSettings::forgetUnstored()
{
    // Qt keeps changes it could not write, in a cache the whole process shares, and reads them
    // back as if stored until a later write stores them. Set back to what the file holds, they
    // are neither seen here nor written later.
    QSettings::SettingsMap stored;
    if (!group().isEmpty() || !storedKeys(fileName(), &stored))
        return;
    const QStringList keys = allKeys();
    for (const QString &key : keys) {
        if (!stored.contains(key))
            remove(key);
    }
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (value(it.key()) != it.value())
            setValue(it.key(), it.value());
    }
}

TaroSettings::TaroSettings(const FileStamp &before, QObject *parent)
    : QSettings(filePath(), settingsFormat(), parent)
{
    // QSettings keeps what it read in a cache the whole process shares, under the file's size
    // and time, and trusts it while they stay. It looks at them after reading: a file the other
    // program replaced in between stays cached with the older content, so reads here miss what
    // it wrote and the next write here drops it. A file that changed while it was read is
    // published again, unchanged but with a later time, so every cached copy is read anew.
    logReadNews();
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

QString settingsStoreProblem()
{
    return storeProbe(TaroSettings::filePath());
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
