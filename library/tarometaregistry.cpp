/*
 * Keeps media information, playback progress and the verdicts on local files in three tables of
 * one SQLite file. The constructor prepares the tables and records in m_usable and
 * m_verdictsUsable what can be used. Later reads and writes go through preparedQuery(), which
 * yields a null query when the database can't serve, and the caller then answers false or a null
 * cursor. Each thread works on a connection of its own that threadConnection() opens on demand.
 * Paths are stored split: dir runs up to and including the last "/", file is the rest, and lookups
 * must follow this form.
 */
#include "library/tarometaregistry.h"

#include "core/tarologger.h"
#include "core/tarosettings.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QThreadStorage>

#include <algorithm>
#include <cmath>

namespace {

const QByteArray kTag("metadata");

const QString kDriver = QStringLiteral("QSQLITE");
// Writers of other threads wait for each other instead of failing at once.
const QString kConnectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000");
const QString kAnonymous = QStringLiteral("anonymous");
const qint64 kModifiedTolerance = 3000; // ms

const QString kPragmaFormat = QStringLiteral("pragma legacy_file_format = 0");
// SQLite fixes the encoding once the database has content, so initDatabase() sets it on a new file
// before it creates a table.
const QString kPragmaEncoding = QStringLiteral("pragma encoding = 'UTF-16'");
const QString kPragmaWal = QStringLiteral("pragma journal_mode = WAL");
// With write-ahead logging a commit needs no sync of its own: a crash cannot corrupt the
// file, at worst the last commits of a cache and of playback positions are lost.
const QString kPragmaSync = QStringLiteral("pragma synchronous = NORMAL");
const QString kCreateInfo = QStringLiteral(
    "create table if not exists info (dir text, file text, title text, artist text, "
    "album text, duration real, width integer, height integer, size integer, "
    "modified integer, image blob, primary key (dir, file) )");
const QString kCreateRecent = QStringLiteral(
    "create table if not exists recent (user text, dir text, file text, progress real, "
    "updated integer, primary key (user, dir, file) )");
const QString kAddUpdated = QStringLiteral("alter table recent add column updated integer");
const QString kCreateVerdicts = QStringLiteral(
    "create table if not exists verdict (dir text, file text, size integer, modified integer, "
    "passed integer, reason text, device integer, inode integer, changed integer, "
    "primary key (dir, file) )");
// What identifies the vetted bytes besides size and time; a table of an older version lacks
// them, and its rows (NULL there) are no verdicts: their files are vetted again.
const char *const kVerdictIdentity[] = { "device", "inode", "changed" };
const QString kVerdictColumns = QStringLiteral("pragma table_info(verdict)");
const QString kAddVerdictColumn = QStringLiteral("alter table verdict add column %1 integer");

// readInfoRow() reads by position, so the four info selects must list these eleven columns in the
// same order; the two selects for a user add updated and progress behind them as columns 11 and
// 12.
const QString kSelectInfo = QStringLiteral(
    "select dir, file, title, artist, album, image, duration, width, height, size, "
    "modified from info where dir = :dir and file = :file");
// The user is matched in the join condition and not in the where clause, so a file without a
// progress row for this user is still returned, with NULL in both progress columns.
const QString kSelectInfoForUser = QStringLiteral(
    "select a.dir, a.file, a.title, a.artist, a.album, a.image, a.duration, a.width, "
    "a.height, a.size, a.modified,  b.updated, b.progress from info a left outer join "
    "recent b on b.dir = a.dir and b.file = a.file and b.user = :user where a.dir = :dir "
    "and a.file = :file");
const QString kSelectInfoList = QStringLiteral(
    "select dir, file, title, artist, album, image, duration, width, height, size, "
    "modified from info where dir = :dir");
const QString kSelectInfoListForUser = QStringLiteral(
    "select a.dir, a.file, a.title, a.artist, a.album, a.image, a.duration, a.width, "
    "a.height, a.size, a.modified,  b.updated, b.progress from info a left outer join "
    "recent b on a.dir = b.dir and a.file = b.file and b.user = :user where a.dir = :dir");
const QString kInsertInfo = QStringLiteral(
    "insert or replace into info (dir, file, title, artist, album, image, duration, "
    "width, height, size, modified) values (:dir, :file, :title, :artist, :album, "
    ":image, :duration, :width, :height, :size, :modified) ");
const QString kDeleteInfo = QStringLiteral("delete from info where dir = :dir and file = :file ");
// The rows of a folder and of every folder below it are those whose dir begins with the
// folder's own dir. A range up to the folder + "0" would be wrong on a UTF-16 database,
// whose byte order differs from code-point order ("/MoviesЯ/" lies inside "/Movies/".."/Movies0").
const QString kDeleteInfoTree
    = QStringLiteral("delete from info where substr(dir, 1, length(:dir)) = :dir");
const QString kDeleteInfoDir = QStringLiteral("delete from info where dir = :dir");
const QString kSelectRecent
    = QStringLiteral("select updated, progress from recent where user = :user and dir = :dir and "
                     "file = :file");
const QString kInsertRecent = QStringLiteral(
    "insert or replace into recent (user, dir, file, progress, updated) values (:user, "
    ":dir, :file, :progress, :updated) ");
// Progress of exactly 0 or 100 is left out. The columns stand in the order nextRecent() reads
// them. Rows without an updated value come last, since SQLite ranks NULL lowest.
const QString kSelectUnfinished = QStringLiteral(
    "select dir, file, updated, progress from recent where user = :user and progress > 0 "
    "and progress < 100 order by updated desc");
const QString kSelectUnfinishedDir = QStringLiteral(
    "select dir, file, updated, progress from recent where user = :user and dir = :dir "
    "and progress > 0 and progress < 100 order by updated desc");
const QString kDeleteRecentUser = QStringLiteral("delete from recent where user = :user");
const QString kDeleteRecent
    = QStringLiteral("delete from recent where user = :user and dir = :dir and file = :file");
const QString kDeleteRecentTree
    = QStringLiteral("delete from recent where substr(dir, 1, length(:dir)) = :dir");
const QString kDeleteRecentDir = QStringLiteral("delete from recent where dir = :dir");
const QString kSelectVerdict
    = QStringLiteral("select size, modified, passed, reason, device, inode, changed from verdict "
                     "where dir = :dir and file = :file");
const QString kInsertVerdict = QStringLiteral(
    "insert or replace into verdict (dir, file, size, modified, passed, reason, device, inode, "
    "changed) values (:dir, :file, :size, :modified, :passed, :reason, :device, :inode, "
    ":changed) ");
const QString kSelectVerdictDirs = QStringLiteral("select distinct dir from verdict");
const QString kDeleteVerdictDir = QStringLiteral("delete from verdict where dir = :dir");

const QString kDirKey = QStringLiteral(":dir");
const QString kFileKey = QStringLiteral(":file");
const QString kUserKey = QStringLiteral(":user");

// An empty text, never a null one: a NULL key would match no row.
QString text(const QString &value)
{
    return value.isNull() ? QString(QLatin1String("")) : value;
}

QString userKey(const QString &user)
{
    // Clients without a user name share one set of progress rows.
    return user.isEmpty() ? kAnonymous : user;
}

// A virtual file path split after its last "/"; false without one.
bool splitPath(const QString &path, QString *dir, QString *file)
{
    // "/Movies/a.mkv" becomes "/Movies/" and "a.mkv". The slash stays with dir, so dir and file
    // put together give the path again. A path ending in "/" gives an empty file part, and one
    // without a slash is refused with both outputs untouched.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return false;
    *dir = path.left(slash + 1);
    *file = text(path.mid(slash + 1));
    return true;
}

void closeConnection(const QString &connectionName)
{
    {
        // This handle has to go out of scope before removeDatabase(): while a copy of the
        // connection lives, Qt warns that it is still in use. The false keeps database() from
        // opening a closed connection just to close it.
        QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

// The connections one thread opened, by database file; closed on that thread when it ends.
// Qt refuses a connection on any thread but the one that made it.
struct ThreadConnections
{
    ~ThreadConnections()
    {
        for (const QString &connectionName : qAsConst(byFile))
            closeConnection(connectionName);
    }

    QHash<QString, QString> byFile;
};

QThreadStorage<ThreadConnections *> &threadConnections()
{
    // One storage serves all registries of the process; each thread sees its own ThreadConnections
    // in it, which QThreadStorage deletes when the thread ends.
    static QThreadStorage<ThreadConnections *> storage;
    return storage;
}

// This thread's connection to the file, opened when it is not; `reused` tells whether it
// was open already.
QSqlDatabase threadConnection(const QString &name, const QString &filePath, bool *reused)
{
    static QAtomicInt serial;
    QThreadStorage<ThreadConnections *> &storage = threadConnections();
    if (!storage.hasLocalData())
        storage.setLocalData(new ThreadConnections);
    ThreadConnections *connections = storage.localData();

    *reused = false;
    QString connectionName = connections->byFile.value(filePath);
    QSqlDatabase db;
    if (!connectionName.isEmpty()) {
        // Known but closed, for instance after a failed open(): the same connection is tried again
        // below instead of adding another one.
        db = QSqlDatabase::database(connectionName, false);
        if (db.isOpen()) {
            *reused = true;
            return db;
        }
    } else {
        // Connection names are global in Qt. The serial number keeps them apart even when the
        // system gives a new thread the id of one that ended, as in "media@7f10#4" and
        // "media@7f10#9".
        connectionName = QStringLiteral("%1@%2#%3")
                             .arg(name)
                             .arg(quintptr(QThread::currentThreadId()), 0, 16)
                             .arg(serial.fetchAndAddRelaxed(1));
        db = QSqlDatabase::addDatabase(kDriver, connectionName);
        db.setDatabaseName(filePath);
        db.setConnectOptions(kConnectOptions);
        connections->byFile.insert(filePath, connectionName);
    }
    // The synchronous setting belongs to a connection and is not stored in the file, so it is set
    // after each open. If open() fails, the closed connection is returned and the caller has to
    // test isOpen().
    if (db.open())
        QSqlQuery(db).exec(kPragmaSync);
    return db;
}

void releaseThreadConnection(const QString &filePath)
{
    QThreadStorage<ThreadConnections *> &storage = threadConnections();
    if (!storage.hasLocalData())
        return;
    const QString connectionName = storage.localData()->byFile.take(filePath);
    if (!connectionName.isEmpty())
        closeConnection(connectionName);
}

} // namespace

TaroMetaRegistry::TaroMetaRegistry(const QString &name, QObject *parent)
    : QObject(parent)
    , m_name(name)
    , m_filePath(QFileInfo(dataFolder() + QLatin1Char('/') + name + QStringLiteral(".db"))
                     .absoluteFilePath())
{
    const bool existed = QFileInfo::exists(m_filePath);
    bool reused = false;
    const QSqlDatabase db = threadConnection(m_name, m_filePath, &reused);
    if (!db.isOpen())
        return;
    m_usable = reused || initDatabase(!existed);
    // A registry already open on this thread made the table, or logged why not.
    if (reused)
        m_verdictsUsable = true;
}

TaroMetaRegistry::~TaroMetaRegistry()
{
    // Closes the connection of the calling thread only; those of other threads close when their
    // threads end.
    releaseThreadConnection(m_filePath);
}

bool TaroMetaRegistry::initDatabase(bool newFile)
{
    bool reused = false;
    QSqlQuery query(threadConnection(m_name, m_filePath, &reused));
    if (newFile && (!query.exec(kPragmaFormat) || !query.exec(kPragmaEncoding))) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't set db pragma, err = %1").arg(query.lastError().text()));
        return false;
    }
    if (!query.exec(kCreateInfo)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't create db, err = %1").arg(query.lastError().text()));
        return false;
    }
    if (!query.exec(kCreateRecent)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't create recent db, err = %1").arg(query.lastError().text()));
        return false;
    }
    // This fails when the column is already there, as in a table just created above, so the result
    // is not looked at.
    query.exec(kAddUpdated);
    // Without it files are only vetted again after each start.
    m_verdictsUsable = prepareVerdicts(query);
    // Readers on other threads' connections then never block the one writer.
    if (!query.exec(kPragmaWal) || !query.next()
        || query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't switch db to write-ahead logging, err = %1")
                .arg(query.lastError().text()));
    return true;
}

bool TaroMetaRegistry::prepareVerdicts(QSqlQuery &query)
{
    if (!query.exec(kCreateVerdicts)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't create verdict db, err = %1").arg(query.lastError().text()));
        return false;
    }
    QStringList columns;
    if (!query.exec(kVerdictColumns)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't read verdict db, err = %1").arg(query.lastError().text()));
        return false;
    }
    while (query.next())
        columns << query.value(1).toString();
    // "create table if not exists" leaves an existing table as it is, so missing columns are added
    // one by one. Rows already there get NULL in them, which verdict() takes as no verdict.
    for (const char *column : kVerdictIdentity) {
        const QString name = QString::fromLatin1(column);
        if (columns.contains(name, Qt::CaseInsensitive))
            continue;
        if (!query.exec(kAddVerdictColumn.arg(name))) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("can't add %1 to verdict db, err = %2")
                    .arg(name, query.lastError().text()));
            return false;
        }
    }
    return true;
}

QSqlDatabase TaroMetaRegistry::connection() const
{
    bool reused = false;
    QSqlDatabase db = threadConnection(m_name, m_filePath, &reused);
    if (!db.isOpen())
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't open db, err = %1").arg(db.lastError().text()));
    return db;
}

// Common way to the database once it is set up. A null result covers three cases: the registry is
// unusable, this thread can't open its connection, or the statement is rejected; the last two are
// logged. The query belongs to the calling thread's connection and must stay on that thread.
QSharedPointer<QSqlQuery> TaroMetaRegistry::preparedQuery(const QString &sql) const
{
    if (!m_usable)
        return {};
    const QSqlDatabase db = connection();
    if (!db.isOpen())
        return {};
    auto query = QSharedPointer<QSqlQuery>::create(db);
    // Rows already passed are not cached, which saves memory on long lists with images; the price
    // is that a result can only be stepped through with next().
    query->setForwardOnly(true);
    if (query->prepare(sql))
        return query;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("can't prepare sql, err = %1").arg(query->lastError().text()));
    return {};
}

// Binds the key of one file. Pass user as null for a statement without :user; otherwise it goes
// through userKey(), so an empty name is bound as the anonymous user. The result is null when the
// path has no "/" or the statement can't be prepared. The caller binds any remaining values and
// runs the query.
QSharedPointer<QSqlQuery> TaroMetaRegistry::fileQuery(
    const QString &sql, const QString *user, const QString &path) const
{
    QString dir;
    QString name;
    if (!splitPath(path, &dir, &name))
        return {};
    const QSharedPointer<QSqlQuery> query = preparedQuery(sql);
    if (!query)
        return {};
    if (user)
        query->bindValue(kUserKey, userKey(*user));
    query->bindValue(kDirKey, dir);
    query->bindValue(kFileKey, name);
    return query;
}

// Turns the current row into out, or returns false and leaves out untouched. A negative duration
// is refused in any case; when file names a path, the row must also match the file's present size
// and modification time, so information on a changed file is not used.
bool TaroMetaRegistry::readInfoRow(const QSqlQuery &row, const QFileInfo &file, TaroMediaInfo &out)
{
    const double duration = row.value(6).toDouble();
    if (duration < 0)
        return false;
    const qint64 size = row.value(9).toLongLong();
    const qint64 modified = row.value(10).toLongLong();
    if (!file.filePath().isEmpty()) {
        if (file.size() != size)
            return false;
        const qint64 fileModified = file.lastModified().toMSecsSinceEpoch();
        // A stored time of 10000 ms matches file times from 7000 to 13000; 13001 is refused.
        if (std::llabs(fileModified - modified) > kModifiedTolerance)
            return false;
    }
    // The plain selects have 11 columns, those for a user 13. The NULLs of a missing progress row
    // convert to 0.
    const bool withRecent = row.record().count() > 12;
    out.path = row.value(0).toString() + row.value(1).toString();
    out.title = row.value(2).toString();
    out.artist = row.value(3).toString();
    out.album = row.value(4).toString();
    out.image = row.value(5).toByteArray();
    out.duration = duration;
    out.width = row.value(7).toInt();
    out.height = row.value(8).toInt();
    out.size = size;
    out.modified = modified;
    out.updated = withRecent ? row.value(11).toLongLong() : 0;
    out.progress = withRecent ? row.value(12).toDouble() : 0;
    return true;
}

// One-row lookup behind info() and infoForUser(). A failed query, no row and a refused row all
// give the same false; an empty QFileInfo skips the comparison with the file.
bool TaroMetaRegistry::readOne(const QString &sql, const QString *user, const QString &path,
    const QFileInfo &file, TaroMediaInfo &out) const
{
    const QSharedPointer<QSqlQuery> query = fileQuery(sql, user, path);
    if (!query || !query->exec() || !query->next())
        return false;
    return readInfoRow(*query, file, out);
}

bool TaroMetaRegistry::info(const QString &path, const QFileInfo &file, TaroMediaInfo &out) const
{
    return readOne(kSelectInfo, nullptr, path, file, out);
}

bool TaroMetaRegistry::info(const QString &path, TaroMediaInfo &out) const
{
    return info(path, QFileInfo(), out);
}

bool TaroMetaRegistry::infoForUser(
    const QString &user, const QString &path, const QFileInfo &file, TaroMediaInfo &out) const
{
    return readOne(kSelectInfoForUser, &user, path, file, out);
}

bool TaroMetaRegistry::infoForUser(
    const QString &user, const QString &path, TaroMediaInfo &out) const
{
    return infoForUser(user, path, QFileInfo(), out);
}

bool TaroMetaRegistry::recent(const QString &user, const QString &path, TaroRecentEntry &out) const
{
    const QSharedPointer<QSqlQuery> query = fileQuery(kSelectRecent, &user, path);
    if (!query || !query->exec() || !query->next())
        return false;
    out.path = path;
    out.updated = query->value(0).toLongLong();
    out.progress = query->value(1).toDouble();
    return true;
}

// dir comes without its final "/": "/Movies" is bound as "/Movies/" and matches files directly in
// that folder, not in folders below it. The cursor shares the query, which keeps it alive while
// rows are read.
TaroMetaCursor TaroMetaRegistry::openCursor(
    const QString &sql, const QString *user, const QString *dir) const
{
    const QSharedPointer<QSqlQuery> query = preparedQuery(sql);
    if (!query)
        return TaroMetaCursor();
    if (user)
        query->bindValue(kUserKey, userKey(*user));
    if (dir)
        query->bindValue(kDirKey, text(*dir) + QLatin1Char('/'));
    if (!query->exec())
        return TaroMetaCursor();
    return TaroMetaCursor(query);
}

TaroMetaCursor TaroMetaRegistry::infoList(const QString &dir) const
{
    return openCursor(kSelectInfoList, nullptr, &dir);
}

TaroMetaCursor TaroMetaRegistry::infoListForUser(const QString &user, const QString &dir) const
{
    return openCursor(kSelectInfoListForUser, &user, &dir);
}

TaroMetaCursor TaroMetaRegistry::unfinished(const QString &user, const QString &dir) const
{
    // No folder means the user's unfinished files of all folders; the empty text must not reach
    // openCursor() as a dir, where it would turn into "/".
    if (dir.isEmpty())
        return openCursor(kSelectUnfinished, &user, nullptr);
    return openCursor(kSelectUnfinishedDir, &user, &dir);
}

// Replaces the row of the file as a whole, so a caller that changes one value has to pass the
// others along. The updated and progress fields of info are not stored here; putRecent() writes
// those.
bool TaroMetaRegistry::putInfo(const TaroMediaInfo &info)
{
    const QSharedPointer<QSqlQuery> query = fileQuery(kInsertInfo, nullptr, info.path);
    if (!query)
        return false;
    query->bindValue(QStringLiteral(":title"), text(info.title));
    query->bindValue(QStringLiteral(":artist"), text(info.artist));
    query->bindValue(QStringLiteral(":album"), text(info.album));
    query->bindValue(QStringLiteral(":image"), info.image);
    query->bindValue(QStringLiteral(":duration"), info.duration);
    query->bindValue(QStringLiteral(":width"), qint32(info.width));
    query->bindValue(QStringLiteral(":height"), qint32(info.height));
    query->bindValue(QStringLiteral(":size"), qlonglong(info.size));
    query->bindValue(QStringLiteral(":modified"), qlonglong(info.modified));
    return query->exec();
}

bool TaroMetaRegistry::putRecent(const QString &user, const QString &path, double progress)
{
    const QSharedPointer<QSqlQuery> query = fileQuery(kInsertRecent, &user, path);
    if (!query)
        return false;
    query->bindValue(QStringLiteral(":progress"), progress);
    // The time of the call is stored; unfinished() sorts by it, newest first.
    query->bindValue(QStringLiteral(":updated"), qlonglong(QDateTime::currentMSecsSinceEpoch()));
    return query->exec();
}

// Returns the verdict as stored. Size, times, device and inode are not compared with the file
// here; that is left to the caller.
bool TaroMetaRegistry::verdict(const QString &localPath, TaroMediaVerdict &out) const
{
    if (!m_verdictsUsable)
        return false;
    const QSharedPointer<QSqlQuery> query = fileQuery(kSelectVerdict, nullptr, localPath);
    if (!query || !query->exec() || !query->next())
        return false;
    // Kept by a version that knew less of the file (and measured its child wrongly).
    for (int column = 4; column <= 6; ++column) {
        if (query->isNull(column))
            return false;
    }
    out.path = localPath;
    out.size = query->value(0).toLongLong();
    out.modified = query->value(1).toLongLong();
    out.passed = query->value(2).toInt() != 0;
    out.reason = query->value(3).toString();
    out.device = query->value(4).toLongLong();
    out.inode = query->value(5).toLongLong();
    out.changed = query->value(6).toLongLong();
    return true;
}

bool TaroMetaRegistry::putVerdict(const TaroMediaVerdict &verdict)
{
    if (!m_verdictsUsable)
        return false;
    const QSharedPointer<QSqlQuery> query = fileQuery(kInsertVerdict, nullptr, verdict.path);
    if (!query)
        return false;
    query->bindValue(QStringLiteral(":size"), qlonglong(verdict.size));
    query->bindValue(QStringLiteral(":modified"), qlonglong(verdict.modified));
    query->bindValue(QStringLiteral(":passed"), verdict.passed ? 1 : 0);
    query->bindValue(QStringLiteral(":reason"), text(verdict.reason));
    query->bindValue(QStringLiteral(":device"), qlonglong(verdict.device));
    query->bindValue(QStringLiteral(":inode"), qlonglong(verdict.inode));
    query->bindValue(QStringLiteral(":changed"), qlonglong(verdict.changed));
    if (query->exec())
        return true;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("can't keep the verdict on %1, err = %2")
            .arg(verdict.path, query->lastError().text()));
    return false;
}

// Deletes the verdicts on files that lie neither in one of the folders nor below it. Empty folder
// names are dropped, and if no folder remains every verdict goes.
bool TaroMetaRegistry::removeVerdictsOutside(const QStringList &folders)
{
    if (!m_verdictsUsable)
        return false;
    QStringList prefixes;
    for (const QString &folder : folders) {
        // The closing "/" makes "/srv/media" cover "/srv/media/a/" but not "/srv/media2/".
        if (!folder.isEmpty())
            prefixes << (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
    }
    // The dirs are collected first and the select is dropped before the deletes start, so it is
    // not still reading the table while rows go.
    QStringList outside;
    {
        const QSharedPointer<QSqlQuery> dirs = preparedQuery(kSelectVerdictDirs);
        if (!dirs || !dirs->exec())
            return false;
        while (dirs->next()) {
            const QString dir = dirs->value(0).toString();
            const bool inside = std::any_of(prefixes.cbegin(), prefixes.cend(),
                [&dir](const QString &prefix) { return dir.startsWith(prefix); });
            if (!inside)
                outside << dir;
        }
    }
    const QSharedPointer<QSqlQuery> query = preparedQuery(kDeleteVerdictDir);
    if (!query)
        return false;
    bool removed = true;
    for (const QString &dir : qAsConst(outside)) {
        query->bindValue(kDirKey, dir);
        // exec() stands first so that a failure doesn't stop the remaining deletes; one failure
        // makes the result false.
        removed = query->exec() && removed;
    }
    return removed;
}

bool TaroMetaRegistry::remove(const QString &path)
{
    return remove(QStringList { path });
}

// One prepared statement is run again for each path. The result is true when at least one delete
// ran without error, even if it matched no row; an empty list, or one whose paths all lack a "/",
// gives false.
bool TaroMetaRegistry::remove(const QStringList &pathList)
{
    const QSharedPointer<QSqlQuery> query = preparedQuery(kDeleteInfo);
    if (!query)
        return false;
    bool removed = false;
    for (const QString &path : pathList) {
        QString dir;
        QString name;
        if (!splitPath(path, &dir, &name))
            continue;
        query->bindValue(kDirKey, dir);
        query->bindValue(kFileKey, name);
        // exec() stands before the ||; the other way round the first success would end the
        // deleting.
        removed = query->exec() || removed;
    }
    return removed;
}

// dir "/Movies" becomes "/Movies/". A tree statement then removes the rows of "/Movies/" and
// "/Movies/A/" but not of "/Movies2/"; a plain one removes just those of "/Movies/" itself. True
// means the statement ran, not that rows were found.
bool TaroMetaRegistry::removeFolderRows(const QString &sql, const QString &dir)
{
    const QSharedPointer<QSqlQuery> query = preparedQuery(sql);
    if (!query)
        return false;
    query->bindValue(kDirKey, text(dir) + QLatin1Char('/'));
    return query->exec();
}

bool TaroMetaRegistry::removeDir(const QString &dir, bool recursive)
{
    return removeFolderRows(recursive ? kDeleteInfoTree : kDeleteInfoDir, dir);
}

bool TaroMetaRegistry::removeRecent(const QString &user, const QString &path)
{
    QSharedPointer<QSqlQuery> query;
    // An empty path clears all of the user's progress; in fileQuery() it would be refused for lack
    // of a "/".
    if (path.isEmpty()) {
        query = preparedQuery(kDeleteRecentUser);
        if (query)
            query->bindValue(kUserKey, userKey(user));
    } else {
        query = fileQuery(kDeleteRecent, &user, path);
    }
    return query && query->exec();
}

bool TaroMetaRegistry::removeRecentDir(const QString &dir, bool recursive)
{
    return removeFolderRows(recursive ? kDeleteRecentTree : kDeleteRecentDir, dir);
}
