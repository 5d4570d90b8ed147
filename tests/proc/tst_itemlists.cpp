/*
 * Asks a running server for named items, for the siblings of a file and for recently played media,
 * and compares names, types, order and errors. initTestCase() lays out real folders, binds them as
 * shares and opens a second SQLite connection to the metadata file. That connection lets
 * putRecent() set the time of an entry, on which the order of recent media depends. Requests go
 * through list(), which logs the user in for each one. Folders, bindings and stored rows live for
 * the whole run, so a test must not leave behind what would change the lists of others.
 */
#include "core/tarosettings.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroproclist.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/taroproctestfixture.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

using TaroProcTest::makeFile;
using TaroProcTest::pathsOf;

namespace {

// One line per item: name, type and, for error items, the error; "+extra" when the item
// carries cached information.
QStringList describe(const QVariant &items)
{
    QStringList lines;
    for (const QVariant &value : items.toList()) {
        // A missing key reads as an empty string, so an item without a type ends in a bare "|", as
        // binding roots do.
        const QVariantMap item = value.toMap();
        QString line = item.value("name").toString() + "|" + item.value("type").toString();
        if (item.contains("error"))
            line += "|" + item.value("error").toString();
        if (item.contains("extra"))
            line += "|+extra";
        lines << line;
    }
    return lines;
}

} // namespace

// The item lists of "/proc/list" ("browse-items", "browse-siblings", "browse-recent") on a
// running server on 127.0.0.1, over real folders and a real metadata file.
class TestItemLists : public TaroProcTestFixture
{
    Q_OBJECT

private:
    void putRow(const QString &virtualPath, const QString &relative)
    {
        // The caller gives both the virtual path, under which the row is found, and the path of
        // the real file below the test folder. The duration of 30 is what
        // browseItemsDescribesFilesAndErrors() expects back.
        TaroMediaInfo row = rowFor(virtualPath, real(relative));
        row.duration = 30;
        QVERIFY(m_metadata->putInfo(row));
    }

    // Progress of the user in the file, stored as if at `updated` (ms since the epoch).
    void putRecent(const QString &user, const QString &virtualPath, double progress, qint64 updated)
    {
        // The registry call takes no time, so the entry is stored first and its time is then
        // overwritten through the test's own connection.
        QVERIFY(m_metadata->putRecent(user, virtualPath, progress));
        QSqlDatabase db = QSqlDatabase::database("itemlists-test");
        QSqlQuery query(db);
        // The path is stored in two columns and joined for the match. The user is not part of the
        // condition, so a path may have an entry of one user only.
        QVERIFY(query.prepare("update recent set updated = :updated where dir || file = :path"));
        query.bindValue(":updated", updated);
        query.bindValue(":path", virtualPath);
        QVERIFY(query.exec());
        // Catches a path that matched nothing or the entries of two users. A failed check in a
        // helper leaves just the helper; the calling test runs on, but is marked as failed.
        QCOMPARE(query.numRowsAffected(), 1);
    }

    QVariantMap list(const QString &user, const QString &action, const QVariantMap &request)
    {
        // Logs in anew for each call, so no session state passes from one request to the next.
        return command("/proc/list", login(user), action, request);
    }

private slots:
    void initTestCase()
    {
        openRegistries();
        // A named connection of its own, so it does not replace the default one. openRegistries()
        // comes first because the metadata file belongs to the registries.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "itemlists-test");
        db.setDatabaseName(dataFolder() + "/metadata.db");
        QVERIFY(db.open());

        // The last argument is the file size in bytes, which a later test reads back as 10. A name
        // ending in "/" makes a folder.
        make("movies", { "a.mkv", "b.mkv", "song.mp3", "sub/" }, 10);
        // "notes.txt" is no media file and must stay out of the sibling lists; the "Other" episode
        // tests the filter by series.
        make("series",
            { "Show.S01E01.mkv", "Show.S01E02.mkv", "Show.S01E03.mkv", "Other.S01E01.mkv",
                "notes.txt" },
            10);
        // "clip.mkv" is a video in an audio share, there to show that the kind of the share limits
        // its siblings.
        make("music", { "x.mp3", "y.flac", "clip.mkv" }, 10);
        make("private", { "z.mkv" }, 10);
        m_files->createBinding("Movies", real("movies"), "video");
        m_files->createBinding("Series", real("series"), "video");
        m_files->createBinding("Music", real("music"), "audio");
        // The one share with a list of allowed users: "bob" may open it, "alice" may not.
        QVERIFY(
            m_files->createBinding("Private", real("private"), "video").setAllowedUsers({ "bob" }));
        // The one file with a cached row, so the one item expected to carry "extra".
        putRow("/Movies/a.mkv", "movies/a.mkv");

        startServer(new TaroProcList(
            QRegularExpression(QStringLiteral("/proc/list")), m_files, m_metadata));
    }

    void cleanupTestCase()
    {
        // No QSqlDatabase or QSqlQuery for this connection is alive here. Qt warns when a
        // connection is removed while still in use.
        QSqlDatabase::removeDatabase("itemlists-test");
        stopServer();
    }

    void everyItemListNeedsASession_data()
    {
        QTest::addColumn<QString>("action");
        for (const char *action : { "browse-items", "browse-siblings", "browse-recent" })
            QTest::newRow(action) << action;
    }
    void everyItemListNeedsASession()
    {
        // The request goes out without a session key, bypassing list(), which would log in.
        QFETCH(QString, action);
        const QVariantMap reply
            = TaroProcTest::command(m_port, "/proc/list", QVariantMap { { "action", action } });
        QCOMPARE(reply.value("error").toString(), QStringLiteral("err.session.none"));
        // "items" and "path-list" are the keys the actions answer with; neither may come along
        // with the error, not even empty.
        QVERIFY(!reply.contains("items") && !reply.contains("path-list"));
    }

    void browseItemsAnswersTheNamedPaths_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<QStringList>("items");

        const QVariantList fileAndGone { "/Movies/a.mkv", "/Movies/gone.mkv" };
        // A missing list gives an empty "items", not an error.
        QTest::newRow("no path-list") << "" << QVariantMap() << QStringList();
        // Without "include-errors" the gone file is left out silently; the next row shows it as an
        // error item.
        QTest::newRow("file and gone file") << "" << QVariantMap { { "path-list", fileAndGone } }
                                            << QStringList { "a.mkv|video|+extra" };
        QTest::newRow("file and gone file, with errors")
            << "" << QVariantMap { { "path-list", fileAndGone }, { "include-errors", true } }
            << QStringList { "a.mkv|video|+extra", "gone.mkv|error|err.path" };
        // The answer keeps the order of the request, with no sorting by name or share.
        QTest::newRow("file without a row, in the order given")
            << ""
            << QVariantMap { { "path-list", QVariantList { "/Music/x.mp3", "/Movies/b.mkv" } } }
            << QStringList { "x.mp3|audio", "b.mkv|video" };
        QTest::newRow("folder path")
            << "" << QVariantMap { { "path-list", QVariantList { "/Movies/sub" } } }
            << QStringList { "sub|video-folder" };
        // A binding root is named after its real folder, "movies", and has no type.
        QTest::newRow("binding root")
            << "" << QVariantMap { { "path-list", QVariantList { "/Movies" } } }
            << QStringList { "movies|" };
        // A path that leads to no share has an empty name in its error item, while a gone file in
        // a known folder keeps its own.
        QTest::newRow("unknown binding, with errors")
            << ""
            << QVariantMap { { "path-list", QVariantList { "/Nope/x.mkv", "nothing" } },
                   { "include-errors", true } }
            << QStringList { "|error|err.path", "|error|err.path" };
        // A refused share answers exactly like an unknown one, so the reply does not reveal that
        // it exists.
        QTest::newRow("folder the user may not open")
            << "alice"
            << QVariantMap { { "path-list", QVariantList { "/Private/z.mkv", "/Private" } },
                   { "include-errors", true } }
            << QStringList { "|error|err.path", "|error|err.path" };
        QTest::newRow("folder the user may open")
            << "bob"
            << QVariantMap { { "path-list", QVariantList { "/Private/z.mkv", "/Private" } } }
            << QStringList { "z.mkv|video", "private|" };
    }
    void browseItemsAnswersTheNamedPaths()
    {
        QFETCH(QString, user);
        QFETCH(QVariantMap, request);
        QFETCH(QStringList, items);
        const QVariantMap reply = list(user, "browse-items", request);
        // Passes the error text on, so that a failure shows what the server answered.
        QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
        QVERIFY(reply.contains("items"));
        QCOMPARE(describe(reply.value("items")), items);
    }

    void browseItemsDescribesFilesAndErrors()
    {
        const QVariantMap reply = list(QString(), "browse-items",
            QVariantMap { { "path-list", QVariantList { "/Movies/a.mkv", "/Movies/gone.mkv" } },
                { "include-errors", true } });
        const QVariantList items = reply.value("items").toList();
        QCOMPARE(items.size(), 2);

        const QVariantMap file = items.at(0).toMap();
        const QFileInfo fi(real("movies/a.mkv"));
        // The item repeats the virtual path asked for; the real folder does not appear in it.
        QCOMPARE(file.value("path").toString(), QStringLiteral("/Movies/a.mkv"));
        QCOMPARE(file.value("size").toLongLong(), qint64(10));
        // Milliseconds since the epoch, read from the same file on disk.
        QCOMPARE(file.value("last-modified").toLongLong(), fi.lastModified().toMSecsSinceEpoch());
        const QVariantMap extra = file.value("extra").toMap();
        QCOMPARE(extra.value("title").toString(), QStringLiteral("a"));
        QCOMPARE(extra.value("duration").toDouble(), 30.0);
        // This user has no resume point for the file, and the key is then left out instead of
        // being 0.
        QVERIFY(!extra.contains("progress"));

        const QVariantMap expected { { "name", "gone.mkv" }, { "path", "/Movies/gone.mkv" },
            { "type", "error" }, { "error", "err.path" } };
        // Comparing the whole map also proves that an error item carries no size, time or "extra".
        QCOMPARE(items.at(1).toMap(), expected);
    }

    void browseSiblingsListsTheFolder_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QVariantMap>("request");
        // One column serves both outcomes: the test method looks at the type of the value to
        // decide what to check.
        QTest::addColumn<QVariant>("pathList"); // a string: the error expected instead

        const QString e2 = "/Series/Show.S01E02.mkv";
        // The file asked about is part of its own list. "Other.S01E01.mkv" goes because it belongs
        // to another series.
        QTest::newRow("episodes of the series")
            << "" << QVariantMap { { "path", e2 }, { "episode-filter", true } }
            << QVariant(QStringList { "/Series/Show.S01E01.mkv", "/Series/Show.S01E02.mkv",
                   "/Series/Show.S01E03.mkv" });
        // Sorted by name, so "Other" comes before "Show", and "notes.txt" is left out.
        QTest::newRow("whole folder")
            << "" << QVariantMap { { "path", e2 } }
            << QVariant(QStringList { "/Series/Other.S01E01.mkv", "/Series/Show.S01E01.mkv",
                   "/Series/Show.S01E02.mkv", "/Series/Show.S01E03.mkv" });
        QTest::newRow("filter off")
            << "" << QVariantMap { { "path", e2 }, { "episode-filter", false } }
            << QVariant(QStringList { "/Series/Other.S01E01.mkv", "/Series/Show.S01E01.mkv",
                   "/Series/Show.S01E02.mkv", "/Series/Show.S01E03.mkv" });
        // The audio share lists "y.flac" but not "clip.mkv".
        QTest::newRow("kind of the binding")
            << "" << QVariantMap { { "path", "/Music/x.mp3" } }
            << QVariant(QStringList { "/Music/x.mp3", "/Music/y.flac" });
        // The folder has to exist, the file need not. Sound files are listed in a video share too,
        // while the folder "sub" is not.
        QTest::newRow("gone file of a readable folder")
            << "" << QVariantMap { { "path", "/Movies/gone.mkv" } }
            << QVariant(QStringList { "/Movies/a.mkv", "/Movies/b.mkv", "/Movies/song.mp3" });
        QTest::newRow("no path") << "" << QVariantMap() << QVariant("err.path");
        // A root has no folder above it inside a share, so it has no siblings.
        QTest::newRow("binding root")
            << "" << QVariantMap { { "path", "/Movies" } } << QVariant("err.path");
        QTest::newRow("no slash") << "" << QVariantMap { { "path", "a.mkv" } }
                                  << QVariant("err.path");
        QTest::newRow("missing folder")
            << "" << QVariantMap { { "path", "/Movies/none/a.mkv" } } << QVariant("err.path");
        QTest::newRow("parent folder")
            << "" << QVariantMap { { "path", "/Movies/../Series/x.mkv" } } << QVariant("err.path");
        // The same error as for a missing folder, though this one exists.
        QTest::newRow("refused folder")
            << "alice" << QVariantMap { { "path", "/Private/z.mkv" } } << QVariant("err.path");
        QTest::newRow("allowed folder") << "bob" << QVariantMap { { "path", "/Private/z.mkv" } }
                                        << QVariant(QStringList { "/Private/z.mkv" });
    }
    void browseSiblingsListsTheFolder()
    {
        QFETCH(QString, user);
        QFETCH(QVariantMap, request);
        QFETCH(QVariant, pathList);
        const QVariantMap reply = list(user, "browse-siblings", request);
        if (pathList.type() == QVariant::String) {
            QCOMPARE(reply.value("error").toString(), pathList.toString());
            // An error comes without a list, so a client cannot take it for an empty folder.
            QVERIFY(!reply.contains("path-list"));
        } else {
            QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
            // Compared as lists, so the order counts as well as the content.
            QCOMPARE(reply.value("path-list").toStringList(), pathList.toStringList());
        }
    }

    void browseRecentListsUnfinishedMedia_data()
    {
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<QStringList>("paths");
        // Ordered by the time of the last update, not by name or progress.
        const QStringList newestFirst { "/Series/Show.S01E03.mkv", "/Movies/b.mkv",
            "/Series/Show.S01E01.mkv" };
        QTest::newRow("default limit") << QVariantMap() << newestFirst;
        // The gone file counts against the limit before it drops out.
        QTest::newRow("limit 2") << QVariantMap { { "limit", 2 } }
                                 << QStringList(newestFirst.mid(0, 1));
        // The limit of 3 takes gone.mkv, Show.S01E03.mkv and b.mkv, and the first then drops out.
        // The finished and the unstarted entry are newer than two of these, yet use up no place.
        QTest::newRow("limit 3") << QVariantMap { { "limit", 3 } }
                                 << QStringList(newestFirst.mid(0, 2));
        // Zero and negative limits give an empty list; they do not mean "no limit" or fall back to
        // the default.
        QTest::newRow("limit 0") << QVariantMap { { "limit", 0 } } << QStringList();
        QTest::newRow("negative limit") << QVariantMap { { "limit", -5 } } << QStringList();
    }
    void browseRecentListsUnfinishedMedia()
    {
        QFETCH(QVariantMap, request);
        QFETCH(QStringList, paths);
        // Stored again for each data row. The check in putRecent() for one changed entry shows
        // that this replaces the old entry and does not add a second.
        putRecent("alice", "/Series/Show.S01E01.mkv", 10, 1000000);
        putRecent("alice", "/Movies/b.mkv", 50, 2000000);
        // 99.5 still counts as unfinished; the entry at 100 below does not.
        putRecent("alice", "/Series/Show.S01E03.mkv", 99.5, 3000000);
        // Finished, not started, gone and another user's: none of them show.
        putRecent("alice", "/Series/Show.S01E02.mkv", 100, 4000000);
        putRecent("alice", "/Series/Other.S01E01.mkv", 0, 5000000);
        putRecent("alice", "/Movies/gone.mkv", 40, 6000000);
        // Newer than all of alice's entries, so it would head the list if users were mixed up.
        putRecent("bob", "/Movies/a.mkv", 40, 7000000);

        const QVariantMap reply = list("alice", "browse-recent", request);
        QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
        QVERIFY(reply.contains("items"));
        // Compares the order too, so the times given above decide the outcome.
        QCOMPARE(pathsOf(reply.value("items")), paths);
        for (const QVariant &item : reply.value("items").toList())
            QVERIFY(item.toMap().contains("name") && !item.toMap().contains("error"));
    }

    void browseRecentStopsAtThirtyByDefault()
    {
        // The folder starts empty, as its files are made one by one in the loop.
        make("many", {});
        m_files->createBinding("Many", real("many"), "video");
        QStringList expected;
        for (int i = 0; i < 35; ++i) {
            // The number is padded to two digits: e00.mkv to e34.mkv.
            const QString name = QStringLiteral("e%1.mkv").arg(i, 2, 10, QLatin1Char('0'));
            // The files must exist, since entries of gone files drop out and would shorten the
            // list.
            QVERIFY(makeFile(real("many/" + name)));
            // Each entry is 1 ms newer than the one before. Prepending the names keeps the
            // expected list newest first.
            putRecent(QString(), "/Many/" + name, 20, 100000 + i);
            expected.prepend("/Many/" + name);
        }
        const QVariantMap reply = list(QString(), "browse-recent", QVariantMap());
        const QVariantList items = reply.value("items").toList();
        QCOMPARE(items.size(), 30);
        // From e34.mkv down to e05.mkv; the five oldest are cut off.
        QCOMPARE(pathsOf(items), expected.mid(0, 30));
        QCOMPARE(items.at(0).toMap().value("type").toString(), QStringLiteral("video"));
        // Removes the share again, so the set of bindings is as initTestCase() left it.
        QVERIFY(m_files->removeBinding("Many"));
    }
};

// Included after the class, because moc output for a class in a .cpp file needs its declaration
// first.
TARO_TEST_MAIN(TestItemLists)
#include "tst_itemlists.moc"
