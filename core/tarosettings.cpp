#include "core/tarosettings.h"

#include "core/taroinitext.h"
#include "core/tarologger.h"
#include "platform/taroaccounts.h"
#include "platform/taroplatform.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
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
const char kLastStoredSuffix[] = ".last";
const char kServerPortKey[] = "server/port";
const int kDefaultServerPort = 8888;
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

// The lock beside the file that every write takes, as Qt's own QSettings does.
const char kSettingsLockSuffix[] = ".lock";
// A write holds it for a moment (a second at most to reach the disk); one held longer was left
// by a writer killed half-way (before it could say whose it is) or one that hangs, and is taken
// over.
const int kSettingsLockStaleMsec = 5000;
// Longer than that, so a lock left behind is taken over before a writer gives up on it.
const int kSettingsLockWaitMsec = 2 * kSettingsLockStaleMsec;
// A damaged file that is replaced while it is kept aside is looked at again, this many times at
// most: a file rewritten without pause won't read whole by looking longer.
const int kDamagedLooks = 5;
const char kUnreadableMessage[] = "settings file %1 can't be read (%3) and is kept as %2 : shared "
                                  "folders, accounts and settings start anew, with router port "
                                  "mapping and PIN registration off until they are turned on";
const char kRestoredMessage[] = "settings file %1 can't be read (%3) and is kept as %2 : what "
                                "was read of it before is written back in its place";
const char kLastRestoredMessage[] = "settings file %1 can't be read (%3) and is kept as %2 : what "
                                    "was stored in it last (%4) is written back in its place";
const char kLastNotKeptMessage[] = "can't keep settings file %1 a second time as %2 : %3";
const char kUnreadableKeptMessage[] = "settings file %1 can't be read nor kept aside : %2";
const char kNotStartedMessage[] = "can't write settings file %1 anew : %2";
const char kLineLeftOutMessage[] = "settings file %1 line %2 is left out : %3";
const char kLineInPartMessage[] = "settings file %1 line %2 : %3";
const char kLatin1LineMessage[]
    = "settings file %1 line %2 is not UTF-8 and is read as Windows-1252";
const char kReadFailedMessage[] = "can't read settings file %1 : %2 ; what was read of it last "
                                  "stays in use, and no change is stored until it reads again";
const char kReadAgainMessage[] = "settings file %1 reads again";
const char kDamagedProblem[] = "damaged: %1, and it could not be kept aside";
const char kUnreadProblem[] = "the settings file can't be read (%1)";
const char kLockedProblem[] = "its lock %1 is held by a program that does not let go";
// A file of which more than one byte in this many is a control byte is not text.
const int kBinaryControlShare = 16;
const char kNotBooleanMessage[]
    = "settings file %1 line %2 : %3 is neither true nor false and reads as false";
// A list (a Qt settings array) is read by the entries the file holds; its size line only
// counts them, and a hand edit may have left it out or wrong.
const char kListSizeMissing[] = "%1 has no size line : the entries it holds (%2) are read";
const char kListSizeNotNumber[]
    = "%1/size is \"%2\", not a number : the entries the list holds (%3) are read";
const char kListSizeWrong[] = "%1/size is %2, but the list holds %3 : the entries it holds are read";
const char kListNumbering[]
    = "%1 numbers its entries %2 : they are read in that order as 1 to %3";
// A number with more digits than this is no list index.
const int kListIndexDigits = 9;
const char kCutShort[]
    = "the file ends in this line, with no line end and no value : it was cut short";
// Keys whose value is a whole number, and what is used when the file's is not one.
const char kNotNumberMessage[] = "%1 is \"%2\", not %3 : %4 is used instead";
const char kAwakePolicyKey[] = "server/awake.policy";
const int kDefaultAwakePolicy = 0;
const int kLowestPort = 1;
const int kHighestPort = 65535;
struct NumberKey
{
    const char *key;
    int lowest;
    int highest;
    int fallback;
    const char *what;
};
const NumberKey kNumberKeys[] = {
    { kServerPortKey, kLowestPort, kHighestPort, kDefaultServerPort, "a port number from 1 to 65535" },
    { kAwakePolicyKey, 0, 2, kDefaultAwakePolicy, "0, 1 or 2" },
};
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
// Where each object keeps its values: a resource path, which no file has and Qt never reads
// nor writes; one of its own for each object, so that Qt shares them with no other object.
const char kMemoryPathPattern[] = ":/taro-settings/%1";

// Set while writes of the settings file fail, since the first failure was logged.
std::atomic<bool> g_storeFailing { false };
// Numbers the objects' memory paths.
std::atomic<quint64> g_memoryCount { 0 };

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
    // Lines read otherwise than they stand, with why: a list's size, a value its key can't take,
    // a line cut short.
    QList<QPair<int, QString>> notes;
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

bool isListIndex(const QString &part)
{
    if (part.isEmpty() || part.size() > kListIndexDigits)
        return false;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// A list of the file: its entries by index (as a number, then as written) with their keys.
struct ListHeld
{
    QMap<QPair<int, QString>, QStringList> entries;
    // Keys directly in the list's group other than its size.
    bool otherKeys = false;
};

// Reads every list (a Qt settings array, "users/1/name", "users/size") by the entries it holds:
// numbered 1 to n in the order of their indexes, with size n, whatever its size line said. A
// size line with too high a count would read as entries the file never held, one too low or
// missing would hide entries it holds, and a write would then drop them.
void settleLists(TaroIniText::Reading *reading, QList<QPair<int, QString>> *notes)
{
    const QLatin1Char slash('/');
    const QLatin1String sizeName("size");
    QMap<QString, ListHeld> lists;
    for (auto it = reading->keys.cbegin(); it != reading->keys.cend(); ++it) {
        const QStringList parts = it.key().split(slash);
        bool entry = false;
        // Only the outermost list: one inside an entry moves with its entry.
        for (int i = 1; i + 1 < parts.size() && !entry; ++i) {
            if (!isListIndex(parts.at(i)))
                continue;
            const QString prefix = QStringList(parts.mid(0, i)).join(slash);
            lists[prefix].entries[qMakePair(parts.at(i).toInt(), parts.at(i))] << it.key();
            entry = true;
        }
        if (!entry && parts.size() >= 2) {
            const QString prefix = QStringList(parts.mid(0, parts.size() - 1)).join(slash);
            if (parts.last() == sizeName)
                lists[prefix];
            else
                lists[prefix].otherKeys = true;
        }
    }
    for (auto list = lists.cbegin(); list != lists.cend(); ++list) {
        const QString sizeKey = list.key() + slash + sizeName;
        const auto size = reading->keys.constFind(sizeKey);
        const bool hasSize = size != reading->keys.cend();
        const int held = list.value().entries.size();
        bool sizeOk = false;
        const QString sizeText = hasSize && size.value().userType() == QMetaType::QString
            ? size.value().toString()
            : QString();
        const int sizeCount = sizeText.toInt(&sizeOk);
        if (held == 0) {
            // A size of its own in a group of other keys may be no list at all.
            if (!hasSize || !sizeOk || sizeCount <= 0 || list.value().otherKeys)
                continue;
        } else if (!hasSize && list.value().otherKeys) {
            // Keys of their own beside numbered groups, without a size: no list of Qt's.
            continue;
        }
        QStringList indexes;
        bool numbered = true;
        int line = 0;
        int expected = 1;
        for (auto entry = list.value().entries.cbegin(); entry != list.value().entries.cend();
             ++entry, ++expected) {
            indexes << entry.key().second;
            numbered = numbered && entry.key().second == QString::number(expected);
            for (const QString &key : entry.value()) {
                const int at = reading->keyLines.value(key);
                if (line == 0 || at < line)
                    line = at;
            }
        }
        if (hasSize && sizeOk && sizeCount == held && numbered)
            continue;
        QString note;
        if (!hasSize) {
            note = QString::fromLatin1(kListSizeMissing).arg(list.key()).arg(held);
        } else {
            line = reading->keyLines.value(sizeKey, line);
            if (!sizeOk)
                note = QString::fromLatin1(kListSizeNotNumber)
                           .arg(list.key(), size.value().toString())
                           .arg(held);
            else if (sizeCount != held)
                note = QString::fromLatin1(kListSizeWrong).arg(list.key()).arg(sizeCount).arg(held);
            else
                note = QString::fromLatin1(kListNumbering)
                           .arg(list.key(), indexes.join(QLatin1String(", ")))
                           .arg(held);
        }
        notes->append(qMakePair(line, note));
        if (!numbered) {
            QSettings::SettingsMap moved;
            QHash<QString, int> movedLines;
            int index = 1;
            for (auto entry = list.value().entries.cbegin();
                 entry != list.value().entries.cend(); ++entry, ++index) {
                const int restAt = list.key().size() + 1 + entry.key().second.size();
                for (const QString &key : entry.value()) {
                    const QString renamed
                        = list.key() + slash + QString::number(index) + key.mid(restAt);
                    moved.insert(renamed, reading->keys.take(key));
                    movedLines.insert(renamed, reading->keyLines.take(key));
                }
            }
            for (auto it = moved.cbegin(); it != moved.cend(); ++it) {
                reading->keys.insert(it.key(), it.value());
                reading->keyLines.insert(it.key(), movedLines.value(it.key()));
            }
        }
        reading->keys.insert(sizeKey, QString::number(held));
        reading->keyLines.insert(sizeKey, line);
    }
}

// The number `value` holds, when it is a whole number from `key.lowest` to `key.highest`.
bool readsAsNumber(const QVariant &value, const NumberKey &key, int *number)
{
    bool ok = false;
    if (value.userType() == QMetaType::QString)
        *number = value.toString().trimmed().toInt(&ok);
    else if (value.userType() == QMetaType::Int || value.userType() == QMetaType::LongLong)
        *number = value.toInt(&ok);
    return ok && *number >= key.lowest && *number <= key.highest;
}

// A value its key can't take is replaced with what is used instead (the reader's default), so
// that every reader of either program, and what it shows, uses the same.
void keepNumbersStrict(QSettings::SettingsMap *map)
{
    for (const NumberKey &key : kNumberKeys) {
        const auto found = map->find(QLatin1String(key.key));
        int number = 0;
        if (found != map->end() && !readsAsNumber(found.value(), key, &number))
            found.value() = QString::number(key.fallback);
    }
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
    // A file whose last line stops at its "=" was cut short there (a crash, a full disk).
    if (look.reading.unendedLine > 0) {
        for (auto it = look.reading.keyLines.cbegin(); it != look.reading.keyLines.cend(); ++it) {
            if (it.value() != look.reading.unendedLine)
                continue;
            const QVariant value = look.reading.keys.value(it.key());
            if (value.userType() == QMetaType::QString && value.toString().isEmpty())
                look.notes << qMakePair(it.value(), QString::fromLatin1(kCutShort));
        }
    }
    settleLists(&look.reading, &look.notes);
    for (const NumberKey &key : kNumberKeys) {
        const auto found = look.reading.keys.constFind(QLatin1String(key.key));
        int number = 0;
        if (found == look.reading.keys.cend() || readsAsNumber(found.value(), key, &number))
            continue;
        const QVariant &value = found.value();
        const QString text = value.userType() == QMetaType::QStringList
            ? value.toStringList().join(QLatin1String(", "))
            : value.toString();
        look.notes << qMakePair(look.reading.keyLines.value(QLatin1String(key.key)),
            QString::fromLatin1(kNotNumberMessage)
                .arg(QLatin1String(key.key), text, QLatin1String(key.what))
                .arg(key.fallback));
    }
    std::stable_sort(look.notes.begin(), look.notes.end(),
        [](const QPair<int, QString> &a, const QPair<int, QString> &b) {
            return a.first < b.first;
        });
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

// What was read of the settings file last, for the whole process.
struct Store
{
    // The file the rest is of; another one starts the store anew.
    QString path;
    // Whether it was there, and its text, at the last read that worked.
    bool exists = false;
    QByteArray text;
    // What was read of it then.
    QSettings::SettingsMap keys;
    // When the file read was stored: what is newer than a copy kept beside it.
    QDateTime stamp;
    // Whether a read of it worked here since it was last found missing.
    bool everRead = false;
    // Why it can't be read now; empty while it can.
    QString problem;
    // The text of a damaged file that could not be kept aside; null when there is none.
    QByteArray unkept;
};

// Lock order: g_storeLock, then the file's lock. Nothing is logged while it is held: a logger
// may read the settings.
QMutex g_storeLock;
Store g_store; // guarded by g_storeLock
TaroSettings::KeptAside g_keptAside; // guarded by g_storeLock; until taken
std::function<void()> g_keptAsideListener; // guarded by g_storeLock

// Takes the lock beside the settings file; false, with `lock` telling why, when it can't.
bool lockSettings(QLockFile *lock)
{
    lock->setStaleLockTime(kSettingsLockStaleMsec);
    return lock->tryLock(kSettingsLockWaitMsec);
}

// What a step under g_storeLock has to tell, told once the lock is released.
struct Afterwards
{
    QList<QPair<TaroLogLevel, QString>> messages;
    bool keptAside = false;

    void log(TaroLogLevel level, const QString &message) { messages << qMakePair(level, message); }
    void tell()
    {
        for (const auto &message : qAsConst(messages))
            taroLog(kTag, message.first, message.second);
        if (!keptAside)
            return;
        std::function<void()> listener;
        {
            QMutexLocker lock(&g_storeLock);
            listener = g_keptAsideListener;
        }
        if (listener)
            listener();
    }
};

// Qt's form of a key: no empty parts, so no "/" first, last or twice.
QString normalizedKey(const QString &key)
{
    const QLatin1Char slash('/');
    if (!key.startsWith(slash) && !key.endsWith(slash) && !key.contains(QLatin1String("//")))
        return key;
    return key.split(slash, Qt::SkipEmptyParts).join(slash);
}

// What the file at `path` holds, read whole: false, with why, when it can't be read.
bool readWhole(const QString &path, QByteArray *text, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return false;
    }
    *text = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *why = file.errorString();
        return false;
    }
    return true;
}

// Writes `text` as the file `path`: a new file beside it, every write checked, flushed and on
// the disk before it is renamed over the old one, so the file is the old one or the new one,
// whole. Empty, or why not.
QString writeWhole(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    int error = 0;
    if (file.write(text) != text.size() || !file.flush())
        return file.errorString();
    if (!syncFileData(file.handle(), &error))
        return QString::fromLocal8Bit(std::strerror(error));
    if (!file.commit())
        return file.errorString();
    return QString();
}

// The time the file `path` was last changed.
QDateTime stampOf(const QString &path)
{
    return QFileInfo(path).lastModified();
}

// Writes `text` as the settings file `path` (writeWhole()), then keeps it once more beside it:
// the newest either program stored, for a damaged file found later. Empty, or why the file
// itself was not written.
QString storeText(const QString &path, const QByteArray &text, Afterwards *after)
{
    const QString failure = writeWhole(path, text);
    if (!failure.isEmpty())
        return failure;
    const QString copy = path + QLatin1String(kLastStoredSuffix);
    const QString copyFailure = writeWhole(copy, text);
    // Closed as the file is (a new one takes the creation mask of whichever program made it).
    if (copyFailure.isEmpty() && QFile::permissions(copy) != QFile::permissions(path))
        QFile::setPermissions(copy, QFile::permissions(path));
    if (!copyFailure.isEmpty()) {
        // An older copy would read as newer than the file.
        QFile::remove(copy);
        after->log(
            TaroLogWarning, QString::fromLatin1(kLastNotKeptMessage).arg(path, copy, copyFailure));
    }
    return QString();
}

// The text that stores `map`: one without keys says so in a line, since an empty file reads as
// damaged (what a write that lost its data leaves).
QByteArray textOf(const QSettings::SettingsMap &map)
{
    return map.isEmpty() ? QByteArray(kNoKeysText) : TaroIniText::write(map);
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

// Takes `text`, read whole from the store's file as it was at `stamp`, as what it holds now.
// g_storeLock held.
void takeRead(const QByteArray &text, const TextLook &look, const QDateTime &stamp,
    Afterwards *after)
{
    const QString &path = g_store.path;
    QList<QPair<int, QString>> lines;
    for (const auto &line : look.reading.leftOut)
        lines << qMakePair(line.first,
            QString::fromLatin1(kLineLeftOutMessage).arg(path).arg(line.first).arg(line.second));
    for (const auto &line : look.reading.readInPart)
        lines << qMakePair(line.first,
            QString::fromLatin1(kLineInPartMessage).arg(path).arg(line.first).arg(line.second));
    for (const int line : look.reading.latin1Lines)
        lines << qMakePair(line, QString::fromLatin1(kLatin1LineMessage).arg(path).arg(line));
    for (const auto &line : look.notBoolean)
        lines << qMakePair(line.first,
            QString::fromLatin1(kNotBooleanMessage).arg(path).arg(line.first).arg(line.second));
    for (const auto &line : look.notes)
        lines << qMakePair(line.first,
            QString::fromLatin1(kLineInPartMessage).arg(path).arg(line.first).arg(line.second));
    std::stable_sort(
        lines.begin(), lines.end(), [](const QPair<int, QString> &a, const QPair<int, QString> &b) {
            return a.first < b.first;
        });
    for (const auto &line : qAsConst(lines))
        after->log(TaroLogWarning, line.second);
    g_store.exists = true;
    g_store.text = text;
    g_store.keys = look.reading.keys;
    keepOutsideReachStrict(&g_store.keys);
    keepNumbersStrict(&g_store.keys);
    g_store.stamp = stamp;
    g_store.everRead = true;
}

void readFileAt(const QString &path, bool locked, Afterwards *after, int looks);

// The damaged `text` could not be kept aside, for `why`: nothing of it is used and no change is
// stored over it. g_storeLock held.
void setUnkept(const QByteArray &text, const QString &why)
{
    g_store.problem = QString::fromLatin1(kDamagedProblem).arg(why);
    g_store.unkept = text.isNull() ? QByteArray("") : text;
}

// Renames the damaged file `path`, whose text is `damaged`, to a free ".bad" name and writes
// in its place what was read of it before, or a file started anew with nothing reaching
// outside. Under the file's lock (taken here unless `locked`), so no write of either program
// falls in between. `again`: it could not be kept aside before, which was said then.
// g_storeLock held.
void keepAside(const QString &path, const QByteArray &damaged, const QString &why, bool locked,
    bool again, Afterwards *after, int looks)
{
    const auto fail = [&](const QString &message) {
        if (!again)
            after->log(TaroLogError, message);
        setUnkept(damaged, why);
    };
    std::unique_ptr<QLockFile> lock;
    if (!locked) {
        lock.reset(new QLockFile(path + QLatin1String(kSettingsLockSuffix)));
        // A lock that can't be made (a read-only folder) keeps no writer out; the rename then
        // says why it fails.
        if (!lockSettings(lock.get()) && lock->error() == QLockFile::LockFailedError) {
            fail(
                QString::fromLatin1(kUnreadableKeptMessage)
                    .arg(path,
                        QStringLiteral("can't take its lock, error = %1").arg(int(lock->error()))));
            return;
        }
        // Another program may have kept it aside or replaced it meanwhile.
        QByteArray now;
        QString unread;
        if (!QFileInfo::exists(path) || !readWhole(path, &now, &unread) || now != damaged) {
            if (looks < kDamagedLooks)
                readFileAt(path, true, after, looks + 1);
            else
                setUnkept(damaged, why);
            return;
        }
    }
    QString kept = path + QLatin1String(kUnreadableSuffix);
    for (int n = 2; QFileInfo::exists(kept); ++n)
        kept = path + QLatin1String(kUnreadableSuffix) + QLatin1Char('.') + QString::number(n);
    QFile file(path);
    // A rename never replaces a file: one kept meanwhile under that name fails it.
    if (!file.rename(kept)) {
        fail(QString::fromLatin1(kUnreadableKeptMessage).arg(path, file.errorString()));
        return;
    }
    // The newest the file held goes back: what this process read of it last, or the copy the
    // last write of either program kept beside it when that is newer (the other program stored
    // since). With neither, the file starts anew, and what Qt could read of it may have been
    // without accounts: nothing reaches outside until the user says so.
    const bool haveRead = g_store.everRead && !g_store.keys.isEmpty();
    const QString copy = path + QLatin1String(kLastStoredSuffix);
    QByteArray copied;
    QString unread;
    const QDateTime copyStamp = stampOf(copy);
    const bool haveCopy = QFileInfo::exists(copy) && readWhole(copy, &copied, &unread)
        && lookAt(copied).damage.isEmpty();
    const bool fromCopy = haveCopy
        && (!haveRead || (copied != g_store.text && !(g_store.stamp > copyStamp)));
    const bool restore = haveRead || fromCopy;
    QByteArray text;
    if (fromCopy) {
        text = copied;
    } else if (haveRead) {
        text = textOf(g_store.keys);
    } else {
        QSettings::SettingsMap keys;
        keys.insert(QLatin1String(kPortMappingKey), false);
        keys.insert(QLatin1String(kPinRegistrationKey), false);
        text = textOf(keys);
    }
    const QString failure = storeText(path, text, after);
    if (!failure.isEmpty()) {
        const QString probe = storeProbe(path);
        // No file at all would be a first start, with everything that reaches outside on: the
        // damaged one goes back, and is kept aside at a later look.
        if (!QFileInfo::exists(path))
            QFile::rename(kept, path);
        fail(QString::fromLatin1(kNotStartedMessage).arg(path, probe.isEmpty() ? failure : probe));
        return;
    }
    if (fromCopy)
        after->log(TaroLogError,
            QString::fromLatin1(kLastRestoredMessage)
                .arg(path, kept, why, copyStamp.toString(Qt::ISODateWithMs)));
    else
        after->log(TaroLogError,
            QString::fromLatin1(restore ? kRestoredMessage : kUnreadableMessage)
                .arg(path, kept, why));
    g_keptAside.file = kept;
    g_keptAside.restored = restore;
    after->keptAside = true;
    TextLook look;
    look.reading = TaroIniText::read(text);
    g_store.problem.clear();
    g_store.unkept.clear();
    takeRead(text, look, stampOf(path), after);
}

// Reads the file `path` into the store when it changed since the last read: a damaged one is
// kept aside, a failed read keeps what was read last. `locked`: the file's lock is held.
// g_storeLock held.
void readFileAt(const QString &path, bool locked, Afterwards *after, int looks)
{
    if (g_store.path != path) {
        g_store = Store();
        g_store.path = path;
    }
    QByteArray text;
    QString why;
    const bool exists = QFileInfo::exists(path);
    // Taken before the read: a file replaced in between reads as older than it is, never newer.
    const QDateTime stamp = stampOf(path);
    if (exists && !readWhole(path, &text, &why)) {
        if (g_store.problem.isEmpty())
            after->log(TaroLogError, QString::fromLatin1(kReadFailedMessage).arg(path, why));
        g_store.problem = why;
        g_store.unkept.clear();
        return;
    }
    // A damaged file that could not be kept aside is tried again, without saying so again.
    const bool again = exists && !g_store.unkept.isNull() && text == g_store.unkept;
    if (!again) {
        g_store.unkept.clear();
        if (!g_store.problem.isEmpty())
            after->log(TaroLogInfo, QString::fromLatin1(kReadAgainMessage).arg(path));
        g_store.problem.clear();
    }
    if (!exists) {
        // None yet, or removed: nothing is set, and nothing of a file is known.
        g_store.exists = false;
        g_store.text.clear();
        g_store.keys.clear();
        g_store.everRead = false;
        return;
    }
    if (!again && g_store.exists && text == g_store.text)
        return;
    const TextLook look = lookAt(text);
    if (!look.damage.isEmpty()) {
        keepAside(path, text, look.damage, locked, again, after, looks);
        return;
    }
    takeRead(text, look, stamp, after);
}

void readFile(const QString &path, bool locked, Afterwards *after)
{
    readFileAt(path, locked, after, 0);
}

// Why the store's values are not the file's, empty when they are.
QString unreadProblem()
{
    return g_store.problem.isEmpty() ? QString()
                                     : QString::fromLatin1(kUnreadProblem).arg(g_store.problem);
}

// The changes one object made to its values.
struct Changes
{
    QSettings::SettingsMap set;
    QStringList removed;
    bool isEmpty() const { return set.isEmpty() && removed.isEmpty(); }
};

// Stores `changes` in the file `path` onto what it holds now; empty, or why not. g_storeLock
// held.
QString storeChanges(const QString &path, const Changes &changes, Afterwards *after)
{
    QLockFile lock(path + QLatin1String(kSettingsLockSuffix));
    // A lock that can't be made (a read-only folder) keeps no writer out; the write then says
    // why it fails.
    if (!lockSettings(&lock) && lock.error() == QLockFile::LockFailedError)
        return QString::fromLatin1(kLockedProblem).arg(path + QLatin1String(kSettingsLockSuffix));
    // Onto what the file holds now, whatever the other program stored since this object read it.
    readFile(path, true, after);
    if (!g_store.problem.isEmpty())
        return unreadProblem();
    QSettings::SettingsMap keys = g_store.keys;
    // A hand edit's key Qt can't name as it stands ("a//b") is the key it names.
    QMultiHash<QString, QString> oddKeys;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        const QString normal = normalizedKey(it.key());
        if (normal != it.key())
            oddKeys.insert(normal, it.key());
    }
    const auto drop = [&](const QString &key) {
        keys.remove(key);
        for (const QString &odd : oddKeys.values(key))
            keys.remove(odd);
    };
    for (const QString &key : changes.removed)
        drop(key);
    for (auto it = changes.set.cbegin(); it != changes.set.cend(); ++it) {
        drop(it.key());
        keys.insert(it.key(), it.value());
    }
    // A list is written as it reads: its entries numbered from 1, their count as its size.
    TaroIniText::Reading written;
    written.keys = keys;
    QList<QPair<int, QString>> unsaid;
    settleLists(&written, &unsaid);
    const QByteArray text = textOf(written.keys);
    if (g_store.exists && text == g_store.text)
        return QString();
    const QString failure = storeText(path, text, after);
    if (!failure.isEmpty()) {
        // The system's words for it, as a probe beside the file finds, tell more than the
        // rename's.
        const QString probe = storeProbe(path);
        return probe.isEmpty() ? failure : probe;
    }
    TextLook look;
    look.reading = TaroIniText::read(text);
    takeRead(text, look, stampOf(path), after);
    return QString();
}

// The values `settings` holds, whatever its group.
QSettings::SettingsMap valuesOf(const QSettings &settings)
{
    QSettings::SettingsMap values;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        values.insert(key, settings.value(key));
    return values;
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    return a.userType() == b.userType() && a == b;
}
} // namespace

TaroSettings::TaroSettings(QObject *parent)
    : TaroSettings(QString::fromLatin1(kMemoryPathPattern).arg(++g_memoryCount), parent)
{
}

TaroSettings::TaroSettings(const QString &memory, QObject *parent)
    : QObject(parent)
    , m_path(filePath())
    , m_values(new QSettings(memory, QSettings::IniFormat))
    , m_all(new QSettings(memory, QSettings::IniFormat))
{
    // QSettings asks to store its changes from the event loop: so do these.
    m_values->installEventFilter(this);
    Afterwards after;
    {
        QMutexLocker lock(&g_storeLock);
        readFile(m_path, false, &after);
        reload();
    }
    after.tell();
}

TaroSettings::~TaroSettings()
{
    writeThrough();
}

void TaroSettings::reload()
{
    m_all->clear();
    m_read.clear();
    for (auto it = g_store.keys.cbegin(); it != g_store.keys.cend(); ++it) {
        const QString key = normalizedKey(it.key());
        if (key.isEmpty())
            continue;
        m_all->setValue(key, it.value());
        m_read.insert(key, it.value());
    }
    m_readProblem = g_store.problem;
    if (m_readProblem.isEmpty())
        m_readState = FileRead;
    else
        m_readState = g_store.everRead ? LastRead : NothingRead;
    // Nothing of a damaged file that can't be kept aside is used, and nothing reaches outside.
    if (m_readState == NothingRead) {
        for (const char *key : { kPortMappingKey, kPinRegistrationKey }) {
            m_all->setValue(QLatin1String(key), false);
            m_read.insert(QLatin1String(key), false);
        }
    }
}

bool TaroSettings::hasChanges() const
{
    const QSettings::SettingsMap now = valuesOf(*m_all);
    if (now.size() != m_read.size())
        return true;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto read = m_read.constFind(it.key());
        if (read == m_read.cend() || !sameValue(read.value(), it.value()))
            return true;
    }
    return false;
}

bool TaroSettings::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_values.get() && event->type() == QEvent::UpdateRequest) {
        writeThrough();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool TaroSettings::writeThrough(QString *reason)
{
    // QSettings' own store of the memory the values are kept in does nothing; it lets the next
    // change ask for another store from the event loop.
    m_values->sync();
    Changes changes;
    const QSettings::SettingsMap now = valuesOf(*m_all);
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto read = m_read.constFind(it.key());
        if (read == m_read.cend() || !sameValue(read.value(), it.value()))
            changes.set.insert(it.key(), it.value());
    }
    for (auto it = m_read.cbegin(); it != m_read.cend(); ++it) {
        if (!now.contains(it.key()))
            changes.removed << it.key();
    }
    if (changes.isEmpty())
        return true;
    Afterwards after;
    QString why;
    {
        QMutexLocker lock(&g_storeLock);
        why = storeChanges(m_path, changes, &after);
        // Stored or dropped: what holds now is what this object reads.
        reload();
    }
    if (why.isEmpty()) {
        g_storeFailing = false;
        m_status = QSettings::NoError;
    } else {
        m_status = QSettings::AccessError;
        if (!g_storeFailing.exchange(true))
            after.log(TaroLogError, QString::fromLatin1(kNotStoredMessage).arg(m_path, why));
        if (reason)
            *reason = why;
    }
    after.tell();
    return why.isEmpty();
}

void TaroSettings::sync()
{
    if (hasChanges()) {
        writeThrough();
        return;
    }
    Afterwards after;
    {
        QMutexLocker lock(&g_storeLock);
        readFile(m_path, false, &after);
        reload();
    }
    after.tell();
}

QVariant TaroSettings::value(const QString &key, const QVariant &fallback) const
{
    return m_values->value(key, fallback);
}

void TaroSettings::setValue(const QString &key, const QVariant &value)
{
    m_values->setValue(key, value);
}

bool TaroSettings::contains(const QString &key) const
{
    return m_values->contains(key);
}

void TaroSettings::remove(const QString &key)
{
    m_values->remove(key);
}

void TaroSettings::clear()
{
    m_values->clear();
}

QStringList TaroSettings::allKeys() const
{
    return m_values->allKeys();
}

QStringList TaroSettings::childKeys() const
{
    return m_values->childKeys();
}

QStringList TaroSettings::childGroups() const
{
    return m_values->childGroups();
}

void TaroSettings::beginGroup(const QString &prefix)
{
    m_values->beginGroup(prefix);
}

void TaroSettings::endGroup()
{
    m_values->endGroup();
}

QString TaroSettings::group() const
{
    return m_values->group();
}

int TaroSettings::beginReadArray(const QString &prefix)
{
    return m_values->beginReadArray(prefix);
}

void TaroSettings::beginWriteArray(const QString &prefix, int size)
{
    m_values->beginWriteArray(prefix, size);
}

void TaroSettings::setArrayIndex(int index)
{
    m_values->setArrayIndex(index);
}

void TaroSettings::endArray()
{
    m_values->endArray();
}

TaroSettings::ReadState TaroSettings::readState() const
{
    return m_readState;
}

QString TaroSettings::readProblem() const
{
    return m_readProblem;
}

QString TaroSettings::fileName() const
{
    return m_path;
}

QSettings::Status TaroSettings::status() const
{
    return m_status;
}

bool TaroSettings::isWritable() const
{
    return settingsStoreProblem().isEmpty();
}

TaroSettings::KeptAside TaroSettings::takeKeptAside()
{
    QMutexLocker lock(&g_storeLock);
    KeptAside kept;
    std::swap(kept, g_keptAside);
    return kept;
}

void TaroSettings::setKeptAsideListener(const std::function<void()> &listener)
{
    QMutexLocker lock(&g_storeLock);
    g_keptAsideListener = listener;
}

QString settingsReadProblem()
{
    Afterwards after;
    QString problem;
    {
        QMutexLocker lock(&g_storeLock);
        readFile(TaroSettings::filePath(), false, &after);
        problem = unreadProblem();
    }
    after.tell();
    return problem;
}

QString settingsStoreProblem()
{
    const QString problem = settingsReadProblem();
    return problem.isEmpty() ? storeProbe(TaroSettings::filePath()) : problem;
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
