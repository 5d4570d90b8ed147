/*
 * Exercises TaroMetaRegistry, an SQLite store of media information, playback progress per user and
 * verdicts on local files. Tests usually open a registry under a fresh name, write rows built by
 * two helpers, and check them by reading back and by running the sqlite3 tool, which shows what
 * really reached the file. Tests of older files run the tool first, since the registry upgrades a
 * file when it opens it. Where silence is part of the contract, a logger has to be set up before
 * the registry so that messages from opening count too. The last test shares one registry among
 * eight threads and gathers messages through a global handler.
 */
#include "core/tarosettings.h"
#include "library/tarometaregistry.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QMetaMethod>
#include <QMutex>
#include <QProcess>
#include <QSqlDatabase>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

// Guards g_messages, because Qt calls the message handler in whichever thread logs.
QMutex g_messagesMutex;
QStringList g_messages;
// Handler that was installed before recordMessage, kept for forwarding and for putting back at the
// end of the threaded test. Null means there is nothing to forward to.
QtMessageHandler g_previousHandler = nullptr;

// Keeps the text for a later check and passes the message on, so the normal test log still shows
// it.
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        // The inner block releases the lock before the message is forwarded, so slow output in one
        // thread does not hold up the others.
        QMutexLocker lock(&g_messagesMutex);
        g_messages << text;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

} // namespace

// QtTest runs the private slots as tests, in the order they are declared. A slot whose name ends
// in _data fills the table for the test of the same name, which then runs once per row and picks
// up its values with QFETCH.
class TestMetadata : public QObject
{
    Q_OBJECT

private:
    // Raised before use and not reset, so names run meta-1, meta-2 and so on, and no two runs
    // within one process share a file.
    int m_serial = 0;
    QString m_name;

    // Must give the same path that the registry makes from its name, or the tool would look at
    // another file.
    static QString dbPath(const QString &name) { return dataFolder() + "/" + name + ".db"; }

    // Runs the sqlite3 tool on the database and returns its output lines.
    static QStringList sqlite(const QString &name, const QString &command)
    {
        QProcess process;
        // The command goes to the tool as one argument with no shell between, so quotes and
        // semicolons in the SQL need no further escaping.
        process.start(QStringLiteral("sqlite3"), { dbPath(name), command });
        // waitForFinished also returns false when the tool could not be started, so a missing
        // sqlite3 ends up here as well as a timeout of 10 seconds.
        if (!process.waitForFinished(10000) || process.exitCode() != 0) {
            qWarning("sqlite3 failed: %s", process.readAllStandardError().constData());
            // A marker rather than an empty list, so that a failed command cannot pass for a query
            // without rows. Callers that only prepare a file ignore it and leave just the warning.
            return { QStringLiteral("<failed>") };
        }
        // Dropping empty parts removes the piece after the final newline. A row that prints as an
        // empty line would vanish too, so queries here select something visible.
        return QString::fromUtf8(process.readAllStandardOutput())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Builds a verdict whose numbers are chosen to show loss of width or sign on the way through
    // the database. Tests change single fields when they need a difference.
    static TaroMediaVerdict verdict(const QString &path, bool passed = true)
    {
        TaroMediaVerdict verdict;
        verdict.path = path;
        // Too large for 32 bits, whose unsigned limit is 4294967295, so a narrowed size would come
        // back different.
        verdict.size = 5000000000LL;
        verdict.modified = 1600000000123LL;
        verdict.device = 0x10302;
        // Stamps take the bits of unsigned system types: these may read as negative.
        verdict.inode = -9000000000000000000LL;
        // Has 19 digits, beyond the 2^53 up to which a double holds every integer, so a trip
        // through floating point would change the last digits.
        verdict.changed = 1600000000123456789LL;
        verdict.passed = passed;
        verdict.reason = passed ? QString() : QStringLiteral("its opening took 900 MiB");
        return verdict;
    }

    // Builds a full information row. Progress and update time are left alone because they belong
    // to the rows written by putRecent.
    static TaroMediaInfo media(const QString &path, double duration = 60)
    {
        TaroMediaInfo info;
        info.path = path;
        info.title = QStringLiteral("title of ") + path;
        info.artist = QStringLiteral("artist");
        info.album = QStringLiteral("album");
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end. The 9 counts three binary bytes, the space, the four letters and the
        // literal's closing zero, so the image also ends in a zero.
        info.image = QByteArray("\x00\xff\x10 jpeg", 9);
        info.duration = duration;
        info.width = 1280;
        info.height = 720;
        info.size = 5000000000LL;
        info.modified = 1600000000123LL;
        return info;
    }

private slots:
    // QtTest calls this before each test function and again before each data row, which gives
    // every run an empty database of its own.
    void init() { m_name = QStringLiteral("meta-%1").arg(++m_serial); }

    // Pins the exact schema and file settings. The inner scope destroys the registry first, so the
    // tool reads a file that its writer has let go.
    void createsSchemaInNewFile()
    {
        {
            TaroMetaRegistry meta(QStringLiteral("metadata"));
            QVERIFY(meta.isUsable());
            QVERIFY(QFileInfo::exists(dataFolder() + QStringLiteral("/metadata.db")));
        }
        // SQLite keeps the text of a create statement, so even a change of spacing in the
        // registry's SQL shows here. Adjacent literals join, which leaves three expected lines,
        // one for each table.
        QCOMPARE(sqlite(QStringLiteral("metadata"), QStringLiteral(".schema")),
            QStringList({
                "CREATE TABLE info (dir text, file text, title text, artist text, album "
                "text, duration real, width integer, height integer, size integer, "
                "modified integer, image blob, primary key (dir, file) );",
                "CREATE TABLE recent (user text, dir text, file text, progress real, "
                "updated integer, primary key (user, dir, file) );",
                "CREATE TABLE verdict (dir text, file text, size integer, modified integer, "
                "passed integer, reason text, device integer, inode integer, changed integer, "
                "primary key (dir, file) );",
            }));
        // SQLite fixes the encoding when the database is first written, so it has to be chosen
        // before the first table is created.
        QCOMPARE(sqlite(QStringLiteral("metadata"), QStringLiteral("pragma encoding")),
            QStringList { "UTF-16le" });
        // WAL mode is recorded in the file itself, which is why a separate process sees it. Other
        // journal modes last only as long as the connection.
        QCOMPARE(sqlite(QStringLiteral("metadata"), QStringLiteral("pragma journal_mode")),
            QStringList { "wal" });
    }

    // Opening a file with the current schema must not try to create or alter anything in a way
    // that logs. The final write shows that the reopened registry is writable, not merely open.
    void reopensCurrentFileQuietly()
    {
        TaroRecordingLogger logger;
        {
            TaroMetaRegistry first(m_name);
            QVERIFY(first.isUsable());
        }
        TaroMetaRegistry again(m_name);
        QVERIFY(again.isUsable());
        QVERIFY(logger.messages().isEmpty());
        QVERIFY(again.putInfo(media(QStringLiteral("/Movies/a.mkv"))));
    }

    // Starts from a file whose recent table has no updated column. Opening it has to add the
    // column and keep the row.
    void addsUpdatedColumnToOldFile()
    {
        // The tool runs before a registry exists here, and SQLite creates a missing file but not a
        // missing folder.
        QVERIFY(QDir().mkpath(dataFolder()));
        sqlite(m_name,
            QStringLiteral("create table recent (user text, dir text, file text, progress real, "
                           "primary key (user, dir, file) ); insert into recent values "
                           "('bob', '/Movies/', 'a.mkv', 40);"));
        TaroRecordingLogger logger;
        TaroMetaRegistry meta(m_name);
        QVERIFY(meta.isUsable());
        QVERIFY(logger.messages().isEmpty());
        // The tool may print the schema over several lines, so they are joined before the search.
        QVERIFY(sqlite(m_name, QStringLiteral(".schema recent"))
                    .join(QString())
                    .contains(QLatin1String("updated integer")));
        // The row is older than the column and so has no time of its own: it must read as 0, with
        // its progress of 40 intact.
        TaroRecentEntry entry;
        QVERIFY(meta.recent(QStringLiteral("bob"), QStringLiteral("/Movies/a.mkv"), entry));
        QCOMPARE(entry.progress, 40.0);
        QCOMPARE(entry.updated, 0);
    }

    // An older daemon's file: its rows serve as before, and verdicts are kept beside them.
    void addsVerdictTableToOldFile()
    {
        QVERIFY(QDir().mkpath(dataFolder()));
        sqlite(m_name,
            QStringLiteral(
                "pragma encoding = 'UTF-16'; pragma journal_mode = WAL; "
                "create table info (dir text, file text, title text, artist text, album text, "
                "duration real, width integer, height integer, size integer, modified integer, "
                "image blob, primary key (dir, file) ); create table recent (user text, dir "
                "text, file text, progress real, updated integer, primary key (user, dir, file) "
                "); insert into info values ('/Movies/', 'a.mkv', 'A', '', '', 60, 640, 480, "
                "1000, 1600000000000, x'ff'); insert into recent values ('bob', '/Movies/', "
                "'a.mkv', 40, 1600000000000);"));
        TaroRecordingLogger logger;
        TaroMetaRegistry meta(m_name);
        QVERIFY(meta.isUsable());
        QVERIFY2(logger.messages().isEmpty(), qPrintable(logger.messages().join('\n')));
        TaroMediaInfo read;
        // One call draws on two tables: the title comes from info and the 40 from bob's row in
        // recent.
        QVERIFY(meta.infoForUser(QStringLiteral("bob"), QStringLiteral("/Movies/a.mkv"), read));
        QCOMPARE(read.title, QStringLiteral("A"));
        QCOMPARE(read.progress, 40.0);
        // Verdicts are keyed by the path on disk, information by the shared path. The count below
        // shows that storing one adds no row to the other.
        QVERIFY(meta.putVerdict(verdict(QStringLiteral("/srv/movies/a.mkv"))));
        TaroMediaVerdict found;
        QVERIFY(meta.verdict(QStringLiteral("/srv/movies/a.mkv"), found));
        QVERIFY(found.passed);
        QCOMPARE(sqlite(m_name, QStringLiteral("select count(*) from info")), QStringList { "1" });
    }

    // The previous version's file: verdicts without the file's identity, measured on the
    // daemon's memory rather than the child's. They are none now; every other row stays.
    void takesVerdictsOfTheOlderVersionForNone()
    {
        QVERIFY(QDir().mkpath(dataFolder()));
        // This verdict table lacks device, inode and changed. It holds one refusal and one pass,
        // so that neither outcome is carried over by the upgrade.
        sqlite(m_name,
            QStringLiteral(
                "pragma encoding = 'UTF-16'; pragma journal_mode = WAL; "
                "create table info (dir text, file text, title text, artist text, album text, "
                "duration real, width integer, height integer, size integer, modified integer, "
                "image blob, primary key (dir, file) ); create table recent (user text, dir "
                "text, file text, progress real, updated integer, primary key (user, dir, file) "
                "); create table verdict (dir text, file text, size integer, modified integer, "
                "passed integer, reason text, primary key (dir, file) ); insert into info values "
                "('/Movies/', 'a.mkv', 'A', '', '', 60, 640, 480, 1000, 1600000000000, x'ff'); "
                "insert into recent values ('bob', '/Movies/', 'a.mkv', 40, 1600000000000); "
                "insert into verdict values ('/srv/movies/', 'a.mkv', 1000, 1600000000000, 0, "
                "'its opening took 622 MiB, past 384 MiB'); insert into verdict values "
                "('/srv/movies/', 'b.mkv', 1000, 1600000000000, 1, '');"));
        TaroRecordingLogger logger;
        {
            TaroMetaRegistry meta(m_name);
            QVERIFY(meta.isUsable());
            QVERIFY2(logger.messages().isEmpty(), qPrintable(logger.messages().join('\n')));
            TaroMediaVerdict found;
            QVERIFY(!meta.verdict(QStringLiteral("/srv/movies/a.mkv"), found));
            QVERIFY(!meta.verdict(QStringLiteral("/srv/movies/b.mkv"), found));
            // The file vetted again keeps its new verdict, with the whole stamp.
            const TaroMediaVerdict again = verdict(QStringLiteral("/srv/movies/a.mkv"));
            // Writes to a key that already has an old row, so this also shows that a new verdict
            // takes the place of one without identity.
            QVERIFY(meta.putVerdict(again));
            QVERIFY(meta.verdict(again.path, found));
            QVERIFY(found.passed);
            QCOMPARE(found.inode, again.inode);
            QCOMPARE(found.changed, again.changed);
            TaroMediaInfo read;
            QVERIFY(meta.infoForUser(QStringLiteral("bob"), QStringLiteral("/Movies/a.mkv"), read));
            QCOMPARE(read.title, QStringLiteral("A"));
            QCOMPARE(read.progress, 40.0);
        }
        // Upgraded once: opened again, nothing to add and nothing said.
        TaroMetaRegistry again(m_name);
        QVERIFY(again.isUsable());
        QVERIFY2(logger.messages().isEmpty(), qPrintable(logger.messages().join('\n')));
        TaroMediaVerdict found;
        QVERIFY(again.verdict(QStringLiteral("/srv/movies/a.mkv"), found));
        // Two rows remain: a.mkv was replaced under its key, and the old b.mkv is still stored
        // although verdict() does not return it. Having no verdict therefore does not mean that
        // the row was deleted.
        QCOMPARE(
            sqlite(m_name, QStringLiteral("select count(*) from verdict")), QStringList { "2" });
        QCOMPARE(sqlite(m_name, QStringLiteral("select count(*) from info")), QStringList { "1" });
    }

    // Follows a verdict from absent, to refused, to passed, comparing every field on the way.
    void keepsVerdictsOnLocalFiles()
    {
        TaroMetaRegistry meta(m_name);
        TaroMediaVerdict found;
        QVERIFY(!meta.verdict(QStringLiteral("/srv/movies/a.mkv"), found));
        const TaroMediaVerdict refused = verdict(QStringLiteral("/srv/movies/a.mkv"), false);
        QVERIFY(meta.putVerdict(refused));
        // A path with a quote and SQL in it must be stored as plain text. Both the lookup further
        // down and the listing from the tool expect it unchanged.
        QVERIFY(meta.putVerdict(verdict(QStringLiteral("/srv/movies/b'); drop table info; --"))));
        QVERIFY(meta.verdict(refused.path, found));
        QCOMPARE(found.path, refused.path);
        QCOMPARE(found.size, refused.size);
        QCOMPARE(found.modified, refused.modified);
        QCOMPARE(found.device, refused.device);
        QCOMPARE(found.inode, refused.inode);
        QCOMPARE(found.changed, refused.changed);
        QVERIFY(!found.passed);
        QCOMPARE(found.reason, refused.reason);
        QVERIFY(meta.verdict(QStringLiteral("/srv/movies/b'); drop table info; --"), found));
        QVERIFY(found.passed);
        // The file vetted again replaces its verdict.
        TaroMediaVerdict again = verdict(refused.path, true);
        // One millisecond is enough to tell the new row's stamp from the old one.
        again.modified += 1;
        QVERIFY(meta.putVerdict(again));
        QVERIFY(meta.verdict(refused.path, found));
        QVERIFY(found.passed);
        QCOMPARE(found.modified, again.modified);
        // The earlier refusal's reason must not survive the replacement. QString treats null and
        // empty as equal, so either form passes.
        QCOMPARE(found.reason, QString());
        // The tool separates columns with a bar. Two lines mean that the second verdict on a.mkv
        // replaced the first instead of adding a row.
        QCOMPARE(
            sqlite(m_name, QStringLiteral("select dir, file, passed from verdict order by file")),
            QStringList({ "/srv/movies/|a.mkv|1", "/srv/movies/|b'); drop table info; --|1" }));
        // Information is not mixed with them.
        TaroMediaInfo info;
        QVERIFY(!meta.info(refused.path, info));
    }

    // Each row names the shared folders and the verdicts that must outlive the removal, out of the
    // five that the test stores.
    void removesVerdictsOutsideSharedFolders_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("remaining");
        // An empty list means that nothing is shared, so every verdict goes. It does not mean that
        // there is no restriction.
        QTest::newRow("none shared") << QStringList() << QStringList();
        // Subfolders count as inside, but "/srv/Movies 2" and "/srv/MoviesЯ" do not, though they
        // begin with the same letters. A match has to end at a slash.
        QTest::newRow("one of them")
            << QStringList { "/srv/Movies" }
            << QStringList { "/srv/Movies/2012/b.mkv", "/srv/Movies/a.mkv" };
        // A folder may be given with or without its final slash and must mean the same.
        QTest::newRow("two, one with a slash") << QStringList { "/srv/MoviesЯ/",
            "/srv/Series" } << QStringList { "/srv/MoviesЯ/d.mkv", "/srv/Series/e.mkv" };
        QTest::newRow("below a file's folder")
            << QStringList { "/srv/Movies/2012" } << QStringList { "/srv/Movies/2012/b.mkv" };
        // The root already ends in a slash. Adding another would give "//", which matches none of
        // the paths, and all five verdicts would be lost.
        QTest::newRow("the root") << QStringList { "/" }
                                  << QStringList { "/srv/Movies 2/c.mkv", "/srv/Movies/2012/b.mkv",
                                         "/srv/Movies/a.mkv", "/srv/MoviesЯ/d.mkv",
                                         "/srv/Series/e.mkv" };
    }

    void removesVerdictsOutsideSharedFolders()
    {
        QFETCH(QStringList, folders);
        QFETCH(QStringList, remaining);
        TaroMetaRegistry meta(m_name);
        for (const char *path : { "/srv/Movies/a.mkv", "/srv/Movies/2012/b.mkv",
                 "/srv/Movies 2/c.mkv", "/srv/MoviesЯ/d.mkv", "/srv/Series/e.mkv" })
            QVERIFY(meta.putVerdict(verdict(QString::fromUtf8(path))));
        // A bystander: the count at the end shows that removing verdicts leaves information alone.
        QVERIFY(meta.putInfo(media(QStringLiteral("/Movies/a.mkv"))));
        QVERIFY(meta.removeVerdictsOutside(folders));
        // The dir column keeps its final slash, so joining it with file gives back the full path.
        QStringList found
            = sqlite(m_name, QStringLiteral("select dir || file from verdict order by 1"));
        // Both lists are sorted by the same rule, so the comparison does not depend on how SQLite
        // orders UTF-16 text.
        found.sort();
        remaining.sort();
        QCOMPARE(found, remaining);
        QCOMPARE(sqlite(m_name, QStringLiteral("select count(*) from info")), QStringList { "1" });
    }

    // A registry that could not open its file must stay harmless: calls return false, lists come
    // back as null cursors, and nothing is logged, neither by the constructor nor by later calls.
    void unusableRegistryFailsQuietly()
    {
        TaroRecordingLogger logger;
        // The folder in the name does not exist and SQLite does not create folders, so opening the
        // file fails.
        TaroMetaRegistry meta(QStringLiteral("no-such-folder/meta"));
        QVERIFY(!meta.isUsable());
        TaroMediaInfo info;
        TaroRecentEntry entry;
        QVERIFY(!meta.putInfo(media(QStringLiteral("/Movies/a.mkv"))));
        QVERIFY(!meta.info(QStringLiteral("/Movies/a.mkv"), info));
        QVERIFY(!meta.recent(QString(), QStringLiteral("/Movies/a.mkv"), entry));
        QVERIFY(meta.infoList(QStringLiteral("/Movies")).isNull());
        QVERIFY(!meta.removeDir(QStringLiteral("/Movies")));
        TaroMediaVerdict found;
        QVERIFY(!meta.putVerdict(verdict(QStringLiteral("/srv/a.mkv"))));
        QVERIFY(!meta.verdict(QStringLiteral("/srv/a.mkv"), found));
        QVERIFY(!meta.removeVerdictsOutside({}));
        QVERIFY(logger.messages().isEmpty());
    }

    // Covers a full round trip, text with quotes in it, and replacement of a row.
    void storesAndReadsInformation()
    {
        TaroMetaRegistry meta(m_name);
        const TaroMediaInfo stored = media(QStringLiteral("/Movies/2012/a.mkv"));
        QVERIFY(meta.putInfo(stored));
        TaroMediaInfo read;
        QVERIFY(meta.info(stored.path, read));
        QCOMPARE(read.path, stored.path);
        QCOMPARE(read.title, stored.title);
        QCOMPARE(read.artist, stored.artist);
        QCOMPARE(read.album, stored.album);
        QCOMPARE(read.image, stored.image);
        QCOMPARE(read.duration, stored.duration);
        QCOMPARE(read.width, stored.width);
        QCOMPARE(read.height, stored.height);
        QCOMPARE(read.size, stored.size);
        QCOMPARE(read.modified, stored.modified);
        // info() takes no user, so progress and update time stay 0. They are filled by the calls
        // that name a user.
        QCOMPARE(read.updated, 0);
        QCOMPARE(read.progress, 0.0);
        // SQLite stores a value by its own type, whatever the column declares. typeof shows that
        // the image was bound as bytes and the size as a number, not as text.
        QCOMPARE(sqlite(m_name,
                     QStringLiteral("select dir, file, typeof(image), typeof(size) "
                                    "from info")),
            QStringList { "/Movies/2012/|a.mkv|blob|integer" });

        // Values are bound, never pasted into the statement.
        TaroMediaInfo quoted = media(QStringLiteral("/Mo'vies/a'); drop table info; --.mkv"));
        quoted.title = QStringLiteral("it's");
        QVERIFY(meta.putInfo(quoted));
        QVERIFY(meta.info(quoted.path, read));
        QCOMPARE(read.title, QStringLiteral("it's"));

        // A second write of the same key replaces the row.
        TaroMediaInfo changed = stored;
        changed.title = QStringLiteral("new title");
        QVERIFY(meta.putInfo(changed));
        QVERIFY(meta.info(stored.path, read));
        QCOMPARE(read.title, QStringLiteral("new title"));
        // Three writes leave two rows, because the first and the last share a key.
        QCOMPARE(sqlite(m_name, QStringLiteral("select count(*) from info")), QStringList { "2" });
    }

    // A path is split at its last slash into dir and file, so one without a slash has no key.
    // Reads, writes and removals all report that as failure.
    void keysNeedASlash()
    {
        TaroMetaRegistry meta(m_name);
        TaroMediaInfo read;
        TaroRecentEntry entry;
        QVERIFY(!meta.putInfo(media(QStringLiteral("a.mkv"))));
        QVERIFY(!meta.info(QStringLiteral("a.mkv"), read));
        QVERIFY(!meta.putRecent(QStringLiteral("bob"), QStringLiteral("a.mkv"), 10));
        QVERIFY(!meta.recent(QStringLiteral("bob"), QStringLiteral("a.mkv"), entry));
        QVERIFY(!meta.removeRecent(QStringLiteral("bob"), QStringLiteral("a.mkv")));
        // The shortest usable path: "/a.mkv" splits into "/" and "a.mkv".
        QVERIFY(meta.putInfo(media(QStringLiteral("/a.mkv"))));
        QCOMPARE(sqlite(m_name, QStringLiteral("select dir, file from info")),
            QStringList { "/|a.mkv" });
        // A trailing "/" keys the folder itself, with an empty file name.
        QVERIFY(meta.putInfo(media(QStringLiteral("/Movies/"))));
        QVERIFY(meta.info(QStringLiteral("/Movies/"), read));
    }

    // The stored row has a size of 1000 and a fixed time. The size must match exactly, while the
    // time may differ by up to 3000 ms either way, so 3000 is still accepted and 3001 is not.
    void refusesStaleRows_data()
    {
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("found");
        QTest::newRow("same") << qint64(1000) << qint64(0) << true << true;
        QTest::newRow("3000 ms later") << qint64(1000) << qint64(3000) << true << true;
        QTest::newRow("3000 ms earlier") << qint64(1000) << qint64(-3000) << true << true;
        QTest::newRow("3001 ms later") << qint64(1000) << qint64(3001) << true << false;
        QTest::newRow("3001 ms earlier") << qint64(1000) << qint64(-3001) << true << false;
        QTest::newRow("1001 bytes") << qint64(1001) << qint64(0) << true << false;
        QTest::newRow("999 bytes") << qint64(999) << qint64(0) << true << false;
        // Without file information there is nothing to compare with, so the row is returned
        // although size and time both differ.
        QTest::newRow("stale, no file information")
            << qint64(1001) << qint64(5000) << false << true;
    }

    // Makes a real file of the wanted size and time, then asks for the stored row with that file's
    // information.
    void refusesStaleRows()
    {
        QFETCH(qint64, fileSize);
        QFETCH(qint64, offset);
        QFETCH(bool, withFile);
        QFETCH(bool, found);
        const qint64 written = 1600000000123LL;
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("a.mkv")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(fileSize, 'x'));
        // The bytes must reach the file before its time is set. Data still in the buffer would be
        // written on close and move the modification time to now.
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(
            QDateTime::fromMSecsSinceEpoch(written + offset), QFileDevice::FileModificationTime));
        file.close();

        TaroMetaRegistry meta(m_name);
        TaroMediaInfo row = media(QStringLiteral("/Movies/a.mkv"));
        row.size = 1000;
        row.modified = written;
        QVERIFY(meta.putInfo(row));
        QVERIFY(meta.putRecent(QStringLiteral("bob"), row.path, 50));
        // A default QFileInfo refers to no file, which turns the staleness check off.
        const QFileInfo info = withFile ? QFileInfo(file.fileName()) : QFileInfo();
        TaroMediaInfo read;
        QCOMPARE(meta.info(row.path, info, read), found);
        // Both lookups must apply the same rule. This one runs last and fills in the progress that
        // is checked below.
        QCOMPARE(meta.infoForUser(QStringLiteral("bob"), row.path, info, read), found);
        if (found)
            QCOMPARE(read.progress, 50.0);
    }

    // A negative duration may be stored, but reads must treat such a row as absent. A duration of
    // 0 is the lowest that is returned.
    void neverReturnsRowsWithNegativeDuration()
    {
        TaroMetaRegistry meta(m_name);
        QVERIFY(meta.putInfo(media(QStringLiteral("/Movies/bad.mkv"), -1)));
        QVERIFY(meta.putInfo(media(QStringLiteral("/Movies/good.mkv"), 0)));
        TaroMediaInfo read;
        QVERIFY(!meta.info(QStringLiteral("/Movies/bad.mkv"), read));
        QVERIFY(!meta.infoForUser(QString(), QStringLiteral("/Movies/bad.mkv"), read));
        QStringList listed;
        TaroMetaCursor cursor = meta.infoList(QStringLiteral("/Movies"));
        QVERIFY(!cursor.isNull());
        while (cursor.nextInfo(read))
            listed << read.path;
        QCOMPARE(listed, QStringList { "/Movies/good.mkv" });
        // A cursor that has reached its end keeps returning false, and a default-constructed one
        // behaves the same, so callers may ask again.
        QVERIFY(!cursor.nextInfo(read));
        QVERIFY(!TaroMetaCursor().nextInfo(read));
    }

    // Progress belongs to a user and a path, and an empty user name is stored as "anonymous".
    void keepsProgressPerUser()
    {
        TaroMetaRegistry meta(m_name);
        const QString path = QStringLiteral("/Movies/a.mkv");
        QVERIFY(meta.putInfo(media(path)));
        TaroMediaInfo read;
        // Media that bob never played is still found, with progress and time at 0. Missing
        // progress must not hide the information.
        QVERIFY(meta.infoForUser(QStringLiteral("bob"), path, read));
        QCOMPARE(read.progress, 0.0);
        QCOMPARE(read.updated, 0);

        // Taken before the writes, so the stored time can be checked against a window rather than
        // an exact value.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(meta.putRecent(QString(), path, 30));
        // The same user and path again: 45.5 replaces 30 and the table keeps one row.
        QVERIFY(meta.putRecent(QString(), path, 45.5));
        QCOMPARE(sqlite(m_name, QStringLiteral("select user, dir, file, progress from recent")),
            QStringList { "anonymous|/Movies/|a.mkv|45.5" });
        TaroRecentEntry entry;
        QVERIFY(meta.recent(QStringLiteral("anonymous"), path, entry));
        QCOMPARE(entry.path, path);
        QCOMPARE(entry.progress, 45.5);
        QVERIFY(entry.updated >= before && entry.updated <= QDateTime::currentMSecsSinceEpoch());
        QVERIFY(meta.infoForUser(QString(), path, read));
        QCOMPARE(read.progress, 45.5);
        QCOMPARE(read.updated, entry.updated);
        QVERIFY(!meta.recent(QStringLiteral("bob"), path, entry));

        QStringList listed;
        TaroMetaCursor cursor = meta.infoListForUser(QString(), QStringLiteral("/Movies"));
        while (cursor.nextInfo(read))
            listed << QStringLiteral("%1 %2").arg(read.path).arg(read.progress);
        QCOMPARE(listed, QStringList { "/Movies/a.mkv 45.5" });
    }

    // An empty dir means all folders. A given dir means only the files directly in it, so
    // "/Movies" leaves out "/Movies/2012/c.mkv". The paths are listed in the expected order,
    // newest first.
    void listsUnfinishedMedia_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("all folders")
            << "bob"
            << "" << QStringList { "/Movies/2012/c.mkv", "/Movies/b.mkv", "/Series/d.mkv" };
        QTest::newRow("one folder") << "bob"
                                    << "/Movies" << QStringList { "/Movies/b.mkv" };
        QTest::newRow("sub-folder") << "bob"
                                    << "/Movies/2012" << QStringList { "/Movies/2012/c.mkv" };
        QTest::newRow("anonymous") << ""
                                   << "" << QStringList { "/Movies/x.mkv" };
        QTest::newRow("unknown") << "carol"
                                 << "" << QStringList {};
    }

    void listsUnfinishedMedia()
    {
        QFETCH(QString, user);
        QFETCH(QString, dir);
        QFETCH(QStringList, paths);
        TaroMetaRegistry meta(m_name);
        // Progress of 0 and of 100 mark the edges and are left out as not started and finished.
        // Values just inside them, 0.1 and 99.9, are listed.
        const QList<QPair<QString, double>> rows {
            { "/Movies/a.mkv", 0 },
            { "/Movies/b.mkv", 50 },
            { "/Movies/z.mkv", 100 },
            { "/Movies/2012/c.mkv", 99.9 },
            { "/Series/d.mkv", 0.1 },
        };
        for (const auto &row : rows)
            QVERIFY(meta.putRecent(QStringLiteral("bob"), row.first, row.second));
        QVERIFY(meta.putRecent(QString(), QStringLiteral("/Movies/x.mkv"), 20));
        // Times as the rows were updated: c newest, then b, then d.
        sqlite(m_name,
            QStringLiteral("update recent set updated = 100 where file = 'd.mkv'; "
                           "update recent set updated = 200 where file = 'b.mkv'; "
                           "update recent set updated = 300 where file = 'c.mkv';"));
        // Left unsorted on purpose, because the order of the rows is part of what is compared.
        QStringList listed;
        TaroMetaCursor cursor = meta.unfinished(user, dir);
        QVERIFY(!cursor.isNull());
        TaroRecentEntry entry;
        while (cursor.nextRecent(entry))
            listed << entry.path;
        QCOMPARE(listed, paths);
    }

    // Runs the same removal against both tables, with and without subfolders, and lists what must
    // remain.
    void removesFolderRows_data()
    {
        QTest::addColumn<bool>("recent");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<QStringList>("remaining");
        // Neighbours that begin like "/Movies" but lie outside it. In UTF-16le the letter Я is
        // stored as 2F 04 and "/" as 2F 00, so by bytes Я sorts after "/" and before "0", which is
        // 30 00. A plain range from "/Movies/" to "/Movies0" would therefore take in "/MoviesЯ/".
        // Į, stored as 2E 01, sorts just below the slash.
        const QStringList others { "/Movies 3/f.mkv", "/Movies2/c.mkv", "/Other/Movies/g.mkv",
            "/MoviesĮ/e.mkv", "/MoviesЯ/d.mkv" };
        QTest::newRow("info, recursive") << false << true << others;
        QTest::newRow("info, folder only")
            << false << false << QStringList { "/Movies/2012/b.mkv" } + others;
        QTest::newRow("recent, recursive") << true << true << others;
        QTest::newRow("recent, folder only")
            << true << false << QStringList { "/Movies/2012/b.mkv" } + others;
    }

    // Fills both tables for seven paths, removes "/Movies" from one of them and checks that the
    // other still has all seven rows.
    void removesFolderRows()
    {
        QFETCH(bool, recent);
        QFETCH(bool, recursive);
        QFETCH(QStringList, remaining);
        TaroMetaRegistry meta(m_name);
        const QStringList paths { "/Movies/a.mkv", "/Movies/2012/b.mkv", "/Movies2/c.mkv",
            "/MoviesЯ/d.mkv", "/MoviesĮ/e.mkv", "/Movies 3/f.mkv", "/Other/Movies/g.mkv" };
        for (const QString &path : paths) {
            QVERIFY(meta.putInfo(media(path)));
            QVERIFY(meta.putRecent(QStringLiteral("bob"), path, 10));
            QVERIFY(meta.putRecent(QStringLiteral("eve"), path, 10));
        }
        if (recent)
            QVERIFY(meta.removeRecentDir(QStringLiteral("/Movies"), recursive));
        else
            QVERIFY(meta.removeDir(QStringLiteral("/Movies"), recursive));
        // These pieces are put after "from" in the queries below, so one set of checks serves both
        // tables. The filter on bob keeps eve's rows from doubling the result.
        const QString changed
            = recent ? QStringLiteral("recent where user = 'bob'") : QStringLiteral("info");
        const QString kept
            = recent ? QStringLiteral("info") : QStringLiteral("recent where user = 'bob'");
        QStringList expected = remaining;
        expected.sort();
        QStringList found
            = sqlite(m_name, QStringLiteral("select dir || file from %1").arg(changed));
        found.sort();
        QCOMPARE(found, expected);
        QCOMPARE(sqlite(m_name, QStringLiteral("select count(*) from %1").arg(kept)),
            QStringList { QString::number(paths.size()) });
        // The folder is removed for every user, so eve must be left with as many rows as bob: five
        // when recursive, six otherwise.
        if (recent)
            QCOMPARE(
                sqlite(m_name, QStringLiteral("select count(*) from recent where user = 'eve'")),
                QStringList { QString::number(remaining.size()) });
    }

    // Covers removal by path and by user, and what the return value means.
    void removesSingleRows()
    {
        TaroMetaRegistry meta(m_name);
        for (const char *path : { "/Movies/a.mkv", "/Movies/b.mkv", "/Series/c.mkv" }) {
            QVERIFY(meta.putInfo(media(QLatin1String(path))));
            QVERIFY(meta.putRecent(QStringLiteral("bob"), QLatin1String(path), 10));
            QVERIFY(meta.putRecent(QStringLiteral("eve"), QLatin1String(path), 10));
        }
        // False here because no path in the list has a slash. A proper path without a row, as in
        // the next call, still succeeds, and in a mixed list the improper path is passed over
        // while the other is removed.
        QVERIFY(!meta.remove(QStringList { "a", "b" }));
        QVERIFY(meta.remove(QStringList { "/x/a" }));
        QVERIFY(meta.remove(QStringList { "a", "/Movies/a.mkv" }));
        QVERIFY(meta.remove(QStringLiteral("/Series/c.mkv")));
        QCOMPARE(sqlite(m_name, QStringLiteral("select dir || file from info")),
            QStringList { "/Movies/b.mkv" });

        // Bob started with three rows. Two being left also shows that remove() above took
        // information only and did not touch progress.
        QVERIFY(meta.removeRecent(QStringLiteral("bob"), QStringLiteral("/Movies/a.mkv")));
        QCOMPARE(sqlite(m_name, QStringLiteral("select count(*) from recent where user = 'bob'")),
            QStringList { "2" });
        // Without a path, all rows of that user go. Eve keeps her three.
        QVERIFY(meta.removeRecent(QStringLiteral("bob")));
        QCOMPARE(sqlite(m_name, QStringLiteral("select user, count(*) from recent group by user")),
            QStringList { "eve|3" });
    }

    // Pins the slot signatures, which calls by name depend on. For a default argument moc lists a
    // second, shorter signature, hence the pairs.
    void removalsAreSlotsWithShortForms()
    {
        QStringList found;
        const QMetaObject &meta = TaroMetaRegistry::staticMetaObject;
        // Starting at methodOffset skips slots inherited from QObject. Methods come in order of
        // declaration, so moving a slot in the class changes this list.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            if (meta.method(i).methodType() == QMetaMethod::Slot)
                found << QString::fromLatin1(meta.method(i).methodSignature());
        }
        QCOMPARE(found,
            QStringList({ "remove(QString)", "remove(QStringList)", "removeDir(QString,bool)",
                "removeDir(QString)", "removeRecent(QString,QString)", "removeRecent(QString)",
                "removeRecentDir(QString,bool)", "removeRecentDir(QString)" }));
    }

    // One registry is used by eight threads that write, read and list at the same time. No call
    // may fail and nothing may be logged, so lock conflicts inside SQLite must not reach the
    // caller.
    void servesEightThreadsAtOnce()
    {
        {
            QMutexLocker lock(&g_messagesMutex);
            g_messages.clear();
        }
        g_previousHandler = qInstallMessageHandler(recordMessage);
        TaroMetaRegistry meta(m_name);
        const int rowsPerThread = 25;
        // Threads only count their failures. The test macros leave the function they stand in,
        // which here would be the lambda, so the check waits for the main thread.
        std::atomic<int> failures { 0 };
        // Must equal the number of threads started, or those that are running would wait for the
        // rest without end.
        std::atomic<int> waiting { 8 };
        QList<QThread *> threads;
        for (int t = 0; t < 8; ++t) {
            // The index is copied because the loop moves on before the threads start. The rest is
            // taken by reference and outlives them, since they are waited for below.
            threads << QThread::create([&, t] {
                // Start together, so the writers really meet.
                --waiting;
                while (waiting.load() > 0)
                    QThread::yieldCurrentThread();
                const QString folder = QStringLiteral("/T%1").arg(t);
                const QString user = QStringLiteral("user%1").arg(t);
                for (int i = 0; i < rowsPerThread; ++i) {
                    const QString path = QStringLiteral("%1/f%2.mkv").arg(folder).arg(i);
                    TaroMediaInfo read;
                    // Progress runs from 1 to 25, so it never meets 0 or 100 and every row counts
                    // as unfinished in the check after the threads end.
                    if (!meta.putInfo(media(path)) || !meta.putRecent(user, path, 1 + i)
                        || !meta.infoForUser(user, path, read) || read.progress != 1 + i)
                        ++failures;
                    int listed = 0;
                    // Each thread writes to its own folder, so it must see exactly its own rows so
                    // far, i + 1 of them, whatever the others are doing.
                    TaroMetaCursor cursor = meta.infoList(folder);
                    while (cursor.nextInfo(read))
                        ++listed;
                    if (listed != i + 1)
                        ++failures;
                    TaroMediaVerdict vetted;
                    if (!meta.putVerdict(verdict(QStringLiteral("/srv") + path))
                        || !meta.verdict(QStringLiteral("/srv") + path, vetted) || !vetted.passed)
                        ++failures;
                }
            });
        }
        for (QThread *thread : qAsConst(threads))
            thread->start();
        for (QThread *thread : qAsConst(threads)) {
            // A QThread must not be deleted while it runs, so each is waited for first, for up to
            // a minute.
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        // Put back before the checks, so that messages from here on are no longer recorded.
        qInstallMessageHandler(g_previousHandler);

        QCOMPARE(failures.load(), 0);
        QCOMPARE(sqlite(m_name, QStringLiteral("select count(*) from info")),
            QStringList { QString::number(8 * rowsPerThread) });
        for (int t = 0; t < 8; ++t) {
            int unfinished = 0;
            TaroMetaCursor cursor = meta.unfinished(QStringLiteral("user%1").arg(t), QString());
            TaroRecentEntry entry;
            while (cursor.nextRecent(entry))
                ++unfinished;
            QCOMPARE(unfinished, rowsPerThread);
        }
        // Each thread closed its own connection when it ended.
        QStringList left;
        for (const QString &name : QSqlDatabase::connectionNames()) {
            if (name.startsWith(m_name + QLatin1Char('@')))
                left << name;
        }
        // The one connection left belongs to the main thread, which used the registry too. The "@"
        // in the prefix keeps a name such as meta-1 from matching meta-10.
        QCOMPARE(left.size(), 1);
        QMutexLocker lock(&g_messagesMutex);
        QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a source file. QtTest
// finds the test slots through that generated meta-object.
TARO_TEST_MAIN(TestMetadata)
#include "tst_metadata.moc"
