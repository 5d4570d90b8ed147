/*
 * Builds one set of media folders and metadata rows in initTestCase(), then drives the three
 * handlers registered on one running server with requests whose numbers or path lists are out of
 * the ordinary. The first test pairs each number field with each extreme value and asks only for
 * an error-free reply holding the expected key. The later ones count what comes back, to pin down
 * the limits: 16 samples for a folder, 200 paths in an item list and 200 results in a search page.
 * The tests share the registries and the server, and their expected counts rest on the files and
 * rows made at the start, so a change to that setup changes the numbers here.
 */
#include "av/taroavengine.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroprocinfo.h"
#include "proc/taroproclist.h"
#include "proc/taroprocsearch.h"
#include "support/taromediafixtures.h"
#include "support/taroproctestclient.h"
#include "support/taroproctestfixture.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QtTest>

using TaroProcTest::numbered;
using TaroProcTest::pathsOf;

// Numbers and lists from clients at their extremes, through the list, info and search commands
// on a server on 127.0.0.1. The sanitizer build stops the test at any overflow they cause, so a
// reply to every request is half the proof; the other half is that each number acts as the
// nearest one the command accepts.
class TestRequestNumbers : public TaroProcTestFixture
{
    Q_OBJECT

private:
    // Each call asks the fixture for a session, so requests that call this separately do not lean
    // on one another. A test that continues an earlier request has to keep the returned id
    // instead.
    QByteArray login(int clientVersion = 10)
    {
        const QSharedPointer<TaroNetSession> session = openSession();
        session->setProperty("client-version", clientVersion);
        return session->id();
    }

    void putRow(const QString &virtualPath, const QString &relative, const QString &album)
    {
        // The image bytes are plain text built from the virtual path, so they differ from row to
        // row and are not a decodable picture.
        TaroMediaInfo row = rowFor(virtualPath, real(relative));
        row.image = "picture of " + virtualPath.toUtf8();
        row.album = album;
        row.duration = 30;
        // By default a failing QVERIFY returns from this helper only: the failure is recorded, but
        // initTestCase() goes on to the next row.
        QVERIFY(m_metadata->putInfo(row));
    }

    // What a client may send for a number, from the sensible to the absurd.
    static QList<QPair<QByteArray, QVariant>> extremes()
    {
        // The values sit on both sides of the type borders: 2^31 is one past INT_MAX and
        // -2147483649 one below INT_MIN. 2^32 + 3 would turn into a plausible 3 if cut to 32 bits.
        // The int64 minimum is written as a subtraction because its magnitude does not fit a
        // signed 64-bit literal. 1e400 is text since it is beyond a double, and the list and
        // object are no numbers at all.
        return {
            { "2^30", QVariant(1 << 30) },
            { "int max", QVariant(INT_MAX) },
            { "2^31", QVariant(Q_INT64_C(2147483648)) },
            { "2^32 + 3", QVariant((Q_INT64_C(1) << 32) + 3) },
            { "int64 max", QVariant(Q_INT64_C(9223372036854775807)) },
            { "int min", QVariant(INT_MIN) },
            { "below int", QVariant(Q_INT64_C(-2147483649)) },
            { "int64 min", QVariant(Q_INT64_C(-9223372036854775807) - 1) },
            { "1e300", QVariant(1e300) },
            { "-1e300", QVariant(-1e300) },
            { "fraction", QVariant(2.5) },
            { "text nan", QVariant("nan") },
            { "text inf", QVariant("inf") },
            { "text -inf", QVariant("-inf") },
            { "text 1e400", QVariant("1e400") },
            { "text of 30 digits", QVariant("999999999999999999999999999999") },
            { "true", QVariant(true) },
            { "list", QVariant(QVariantList { 1, 2 }) },
            { "object", QVariant(QVariantMap { { "a", 1 } }) },
        };
    }

private slots:
    void initTestCase()
    {
        initMediaEngine();
        openRegistries();
        // These files must exist before the bindings and rows below refer to them. No row is
        // stored for sub/deeper/e.mkv, which leaves the folder below /Movies/sub without a
        // picture.
        make("movies", { "a.mkv", "b.mkv", "sub/c.mkv", "sub/d.mkv", "sub/deeper/e.mkv" });
        make("photos", numbered("p%1.jpg", 1, 250));
        // The info rows of the first test ask for images of this clip, so it is a real video.
        // QFile::copy() does not create folders, so the movies folder has to be there already.
        const QString clip = TaroMediaFixtures::videoAudioClip(QStringLiteral("mp4"));
        QVERIFY(!clip.isEmpty());
        QVERIFY(QFile::copy(clip, real("movies/clip.mp4")));
        m_files->createBinding("Movies", real("movies"), "video");
        m_files->createBinding("Photos", real("photos"), "image");
        // Pictures in the folders, each of its own album so that every one is a sample.
        for (const char *name : { "a.mkv", "b.mkv" })
            putRow(QStringLiteral("/Movies/") + name, QStringLiteral("movies/") + name, name);
        for (const char *name : { "c.mkv", "d.mkv" })
            putRow(
                QStringLiteral("/Movies/sub/") + name, QStringLiteral("movies/sub/") + name, name);
        // Twenty pictures are more than the 16 samples expected later, so there the limit ends the
        // list and not a lack of pictures. The number is padded to three digits: 1 gives p001.jpg.
        for (int i = 1; i <= 20; ++i) {
            const QString name = QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
            putRow("/Photos/" + name, "photos/" + name, name);
        }

        startServer(new TaroProcList(
            QRegularExpression(QStringLiteral("/proc/list")), m_files, m_metadata));
        // The server is started with the list handler, and the other two join it afterwards. All
        // three get the same registries, so they answer from the same files and rows.
        m_server->registerHandler(QSharedPointer<TaroNetHandler>(new TaroProcInfo(
            QRegularExpression(QStringLiteral("/proc/info")), m_files, m_metadata)));
        m_server->registerHandler(QSharedPointer<TaroNetHandler>(new TaroProcSearch(
            QRegularExpression(QStringLiteral("/proc/search")), m_files, m_metadata)));
    }

    void cleanupTestCase() { stopServer(); }

    void everyNumberGetsAnAnswer_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("answerKey");

        // One number field of one command: request holds the other fields, key names the one to be
        // filled with an extreme, and answerKey is what the reply must contain.
        struct Use
        {
            const char *name;
            const char *command;
            const char *action;
            QVariantMap request;
            const char *key;
            const char *answerKey;
        };
        // With this path the list rows below look for files in the answer, while /Photos itself is
        // expected to answer with folders.
        const QString photoGroup = TaroProcTest::groupPath("/Photos", "[101]");
        const QList<Use> uses {
            { "home samples", "/proc/list", "home", {}, "samples", "folders" },
            { "folder samples", "/proc/list", "list", { { "path", "/Movies" } }, "samples",
                "folders" },
            { "sub-folder without pictures samples", "/proc/list", "list",
                { { "path", "/Movies/sub" } }, "samples", "folders" },
            { "folder cache", "/proc/list", "list", { { "path", "/Movies" } }, "cache", "files" },
            { "folder cache-folders", "/proc/list", "list", { { "path", "/Movies" } },
                "cache-folders", "folders" },
            { "group samples", "/proc/list", "list",
                { { "path", "/Photos" }, { "media", "image" } }, "samples", "folders" },
            { "group files samples", "/proc/list", "list",
                { { "path", photoGroup }, { "media", "image" } }, "samples", "files" },
            { "group files cache", "/proc/list", "list",
                { { "path", photoGroup }, { "media", "image" } }, "cache", "files" },
            { "recent limit", "/proc/list", "browse-recent", {}, "limit", "items" },
            { "search limit", "/proc/search", "search",
                { { "path", "/Photos" }, { "pattern", "p" }, { "media", "image" } }, "limit",
                "result" },
            { "info seek", "/proc/info", "info",
                { { "path", "/Movies/clip.mp4" }, { "image-type", "preview" } }, "seek", "image" },
            { "info image-width", "/proc/info", "info",
                { { "path", "/Movies/clip.mp4" }, { "image-type", "screen" } }, "image-width",
                "title" },
            { "info image-height", "/proc/info", "info",
                { { "path", "/Movies/clip.mp4" }, { "image-type", "thumbnail" } }, "image-height",
                "title" },
        };
        // Thirteen uses times nineteen extremes give 247 rows, named like "home samples, 2^30".
        // The values must be streamed in the order of the addColumn() calls above.
        for (const Use &use : uses) {
            for (const auto &extreme : extremes()) {
                QTest::addRow("%s, %s", use.name, extreme.first.constData())
                    << use.command << use.action << use.request << use.key << extreme.second
                    << use.answerKey;
            }
        }
    }
    void everyNumberGetsAnAnswer()
    {
        QFETCH(QString, command);
        QFETCH(QString, action);
        QFETCH(QVariantMap, request);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, answerKey);

        request.insert(key, value);
        // QFETCH declares a local string named command that hides the fixture's method, hence the
        // explicit this.
        const QVariantMap reply = this->command(command, login(), action, request);
        QVERIFY2(!reply.isEmpty(), "no JSON reply");
        QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
        // Only the presence of the key is checked, since its content may differ with the number
        // sent. On failure the message lists the keys that did come.
        QVERIFY2(reply.contains(answerKey), qPrintable(reply.keys().join(' ')));
    }

    void folderSamplesStopAtTheirLimit_data()
    {
        QTest::addColumn<QVariant>("samples");
        QTest::addColumn<int>("count");

        // 16 and 17 stand on either side of the limit. The row for 2^32 + 3 expects 16, which a
        // value cut down to 32 bits would miss by giving 3.
        QTest::newRow("3") << QVariant(3) << 3;
        QTest::newRow("16") << QVariant(16) << 16;
        QTest::newRow("17") << QVariant(17) << 16;
        QTest::newRow("2^30") << QVariant(1 << 30) << 16;
        QTest::newRow("1e300") << QVariant(1e300) << 16;
        QTest::newRow("2^32 + 3 is no 3") << QVariant((Q_INT64_C(1) << 32) + 3) << 16;
        QTest::newRow("below every number") << QVariant(-1e300) << 0;
    }
    void folderSamplesStopAtTheirLimit()
    {
        QFETCH(QVariant, samples);
        QFETCH(int, count);

        const QVariantMap reply = command(
            "/proc/list", login(), "home", { { "media", "image" }, { "samples", samples } });
        const QVariantList folders = reply.value("folders").toList();
        // Asking for images leaves the Photos binding alone, as Movies is bound as video. The
        // check also guards first() below, which must not be called on an empty list.
        QCOMPARE(folders.size(), 1);
        QCOMPARE(folders.first().toMap().value("samples").toList().size(), count);
    }

    void itemListsStopAtTwoHundredPaths_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("action");

        QTest::newRow("info-items") << "/proc/info"
                                    << "info-items";
        QTest::newRow("browse-items") << "/proc/list"
                                      << "browse-items";
    }
    void itemListsStopAtTwoHundredPaths()
    {
        QFETCH(QString, command);
        QFETCH(QString, action);

        // Paths that fail, listed as error items, and folders that answer: either way the
        // first 200 paths are answered in order and the rest ignored.
        const QStringList missing = numbered("/Movies/missing%1.mkv", 1, 250);
        // Without include-errors the failing paths could not be counted on to show up as items.
        // Comparing whole lists checks the order as well as the length.
        QVariantMap reply = this->command(
            command, login(), action, { { "path-list", missing }, { "include-errors", true } });
        QVERIFY(!reply.contains("error"));
        QCOMPARE(pathsOf(reply.value("items")), QStringList(missing.mid(0, 200)));

        QStringList folders;
        // Even positions hold /Movies and odd ones /Movies/sub, so the list is two paths repeated.
        // The expected 200 items show that duplicates are answered each time and count towards the
        // limit.
        for (int i = 0; i < 250; ++i)
            folders << (i % 2 ? "/Movies/sub" : "/Movies");
        reply = this->command(command, login(), action, { { "path-list", folders } });
        QCOMPARE(pathsOf(reply.value("items")), QStringList(folders.mid(0, 200)));

        // Up to the limit nothing is left out.
        reply = this->command(command, login(), action,
            { { "path-list", QStringList(missing.mid(0, 200)) }, { "include-errors", true } });
        QCOMPARE(reply.value("items").toList().size(), 200);
    }

    void searchPagesLoseNothingPastTheirLimit()
    {
        // One session serves the whole search, because search-more carries on from what the search
        // before it began.
        const QByteArray session = login();
        QVariantMap request { { "path", "/Photos" }, { "pattern", "p" }, { "media", "image" },
            { "limit", 1e300 } };
        QVariantMap reply = command("/proc/search", session, "search", request);
        QSet<QString> found;
        // The bound keeps the test from looping forever if "done" never arrives; the check after
        // the loop then fails.
        for (int page = 0; page < 100; ++page) {
            QVERIFY(!reply.contains("error"));
            const QStringList paths = pathsOf(reply.value("items"));
            // With at most 200 paths a page, the 250 photos need at least two pages even though
            // the limit asked for is 1e300. An empty page is accepted and simply leads to another
            // request.
            QVERIFY(paths.size() <= 200);
            for (const QString &path : paths)
                found.insert(path);
            // Tested after the paths are collected, so those on the last page count too.
            if (reply.value("result").toString() == QLatin1String("done"))
                break;
            reply = command("/proc/search", session, "search-more", request);
        }
        QCOMPARE(reply.value("result").toString(), QStringLiteral("done"));
        // The set counts distinct paths, so a photo sent twice cannot stand in for one that was
        // lost.
        QCOMPARE(found.size(), 250);
    }
};

// The .moc include after this is needed because the Q_OBJECT class is defined in a .cpp file; it
// supplies the meta-object through which Qt Test finds the slots.
TARO_TEST_MAIN(TestRequestNumbers)
#include "tst_requestnumbers.moc"
