/*
 * Drives the search command through a running server and checks what it finds, how it pages and
 * when its walks end. initTestCase builds real folders, binds them under names with a media kind,
 * and starts the server; the expected paths and counts in the tests come from those folders, so a
 * file added there can change several of them. A "search" starts a walk for the session,
 * "search-more" takes further pages while the reply's "result" is "more", and "stop" ends it.
 * Tests therefore log in for a session of their own and, where they need the full result, page
 * until "done".
 */
#include "handlers/tarohttpimagehandler.h"
#include "handlers/tarouripath.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroprocsearch.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/taroproctestfixture.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QtTest>

using TaroProcTest::makeFile;

namespace {

QStringList pathsOf(const QVariantMap &reply)
{
    return TaroProcTest::pathsOf(reply.value("items"));
}

// Sorts a copy, since matches arrive in the order of the walk, which the tests do not fix. The
// order is by character code, so '[' comes before the small letters and capitals before both.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Threads of this process that run a plain QThread, as search walks do.
int walkThreads()
{
    // Linux lists one folder per thread under this path, and its "comm" file holds the thread's
    // name and a line break. Qt names a thread after its class when it has no object name, so a
    // plain QThread shows as "QThread". A thread that ends between the listing and the open is
    // simply not counted.
    int count = 0;
    const QDir tasks("/proc/self/task");
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "QThread")
            ++count;
    }
    return count;
}

} // namespace

// "/proc/search" on a running server on 127.0.0.1, walking real temporary folders.
class TestProcSearch : public TaroProcTestFixture
{
    Q_OBJECT

private:
    // Filled by initTestCase in the form the server reports, such as "/Many/d3/m079.mkv".
    QStringList m_many; // every file below /Many
    // The base that newerSearchEndsTheOlderWalk counts from, so plain threads unrelated to a walk
    // do not disturb it.
    int m_idleThreads = 0; // plain threads before any walk

    QVariantMap send(const QByteArray &session, const QString &action, const QVariantMap &request)
    {
        return command("/proc/search", session, action, request);
    }

    QVariantMap search(const QByteArray &session, const QString &path, const QString &pattern,
        const QString &media = QString(), int limit = 1000, const QString &action = "search")
    {
        // A null media, the default, leaves the key out, while an empty but non-null one is sent.
        // The default limit of 1000 is well above the 250 files of the largest folder.
        QVariantMap request { { "path", path }, { "pattern", pattern }, { "limit", limit } };
        if (!media.isNull())
            request.insert("media", media);
        return send(session, action, request);
    }

    // Every item of a search, page after page, until it is done: on a loaded machine the
    // first page may come back before the walk ends, however few the finds.
    QVariantList searchItems(const QByteArray &session, const QString &path, const QString &pattern,
        const QString &media = QString(), int limit = 1000, const QString &action = "search")
    {
        QVariantList all;
        QVariantMap reply = search(session, path, pattern, media, limit, action);
        // The bound keeps a search that stays at "more" from hanging the test; the check after the
        // loop then reports it.
        for (int pages = 0; pages < 100; ++pages) {
            all += reply.value("items").toList();
            if (reply.value("result").toString() != QLatin1String("more"))
                break;
            // Repeats path, pattern and media unchanged, because a "search-more" that differs in
            // one of them starts a new walk instead of continuing.
            reply = search(session, path, pattern, media, limit, "search-more");
        }
        // QCOMPARE leaves the function with a plain return when it fails, which does not compile
        // in one that returns a list. Inside the lambda it does, and the failure is still recorded
        // although this function goes on to return what it has.
        [&] { QCOMPARE(reply.value("result").toString(), QStringLiteral("done")); }();
        return all;
    }

    // Every path of a search, page after page, until it is done.
    QStringList searchAll(const QByteArray &session, const QString &path, const QString &pattern,
        const QString &media = QString())
    {
        return TaroProcTest::pathsOf(searchItems(session, path, pattern, media));
    }

private slots:
    void initTestCase()
    {
        openRegistries();

        // The names serve the pattern tests: several hold characters that are special in a regular
        // expression, beside near misses such as "axb.mkv" for "a.b". Nine visible .mkv files lie
        // here, counting "abc/a.mkv", a number limitZeroTakesNothing relies on. The 10 is the file
        // size that foundFileCarriesItsItem expects.
        make("movies",
            { "xABCy.mkv", "aabc.mkv", "plain.mkv", "a+b(c).mkv", "[x].mkv", "x.mkv", "a.b.mkv",
                "axb.mkv", "notes-abc.txt", "abc/a.mkv", "abc/b.mp3", "abc/c.txt", "abc/d/",
                "abc/.hidden.mkv" },
            10);
        make("music", { "ac.mp3", "abc.mp3", "abbc.mp3", "xabc.mp3", "abc.mkv" }, 10);
        make("abcroot", { "zabc.mkv" }, 10);
        make("private", { "secret-abc.mkv" }, 10);
        make("photos", { "abc.png", "other.png" }, 10);
        for (int folder = 0; folder < 10; ++folder) {
            for (int file = 0; file < 25; ++file) {
                // Numbers run on across folders, padded to three digits: folder 3, file 4 gives 3
                // * 25 + 4 = 79, so "d3/m079.mkv". Ten folders of 25 files make 250 matches, more
                // than a walk hands over without being asked for pages.
                const QString path = QStringLiteral("d%1/m%2.mkv")
                                         .arg(folder)
                                         .arg(folder * 25 + file, 3, 10, QLatin1Char('0'));
                m_many << "/Many/" + path;
                make("many", { path }, 10);
            }
        }
        m_files->createBinding("Movies", real("movies"), "video");
        m_files->createBinding("Music", real("music"), "audio");
        m_files->createBinding("Abc", real("abcroot"), "video");
        // Only bob may open this binding; the tests use alice to show that its content stays out
        // of her results.
        QVERIFY(
            m_files->createBinding("Private", real("private"), "video").setAllowedUsers({ "bob" }));
        m_files->createBinding("Photos", real("photos"), "image");
        m_files->createBinding("Many", real("many"), "video");

        // Only this picture gets a metadata record. "other.png" stays without one, and the picture
        // test compares the two.
        TaroMediaInfo row = rowFor("/Photos/abc.png", real("photos/abc.png"));
        row.width = 64;
        row.height = 48;
        QVERIFY(m_metadata->putInfo(row));

        startServer(new TaroProcSearch(
            QRegularExpression(QStringLiteral("/proc/search")), m_files, m_metadata));
        // Taken after the server has started and before the first search, so plain threads the
        // server itself runs by now are part of the base.
        m_idleThreads = walkThreads();
    }

    void cleanupTestCase() { stopServer(); }

    // The path is checked before the pattern: a request with neither is answered with "err.path".
    // The same checks hold for "search-more", which that row uses.
    void requestsAreCheckedBeforeAnySearch_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<QString>("error");
        const QVariantMap full { { "path", "/Movies" }, { "pattern", "abc" } };
        QTest::newRow("no session") << "search" << full << false << "err.session.none";
        QTest::newRow("unknown action") << "find" << full << true << "err.action";
        QTest::newRow("no path") << "search" << QVariantMap { { "pattern", "abc" } } << true
                                 << "err.path";
        QTest::newRow("neither path nor pattern")
            << "search-more" << QVariantMap() << true << "err.path";
        QTest::newRow("no pattern")
            << "search" << QVariantMap { { "path", "/Movies" } } << true << "err.pattern";
    }
    void requestsAreCheckedBeforeAnySearch()
    {
        QFETCH(QString, action);
        QFETCH(QVariantMap, request);
        QFETCH(bool, withSession);
        QFETCH(QString, error);
        request.insert("action", action);
        if (withSession)
            request.insert("session", QString::fromLatin1(login()));
        // Sent directly and not through the send() helper, which takes a session, so that one row
        // can go without any.
        const QVariantMap reply = TaroProcTest::command(m_port, "/proc/search", request);
        QCOMPARE(reply.value("error").toString(), error);
        QVERIFY(!reply.contains("result") && !reply.contains("items"));
    }

    // A pattern without wildcards matches anywhere in a name and in any case, so "abc" finds
    // "xABCy.mkv". With a wildcard the pattern has to cover the whole name. Only the results are
    // sorted before the comparison, so the expected lists have to be written in sorted order.
    void patternsMatchWholeNamesWithWildcardsOnly_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("media");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("found");

        QTest::newRow("letters are part of the name, any case")
            << "/Movies"
            << "video"
            << "abc" << QStringList { "/Movies/aabc.mkv", "/Movies/abc", "/Movies/xABCy.mkv" };
        // "ac.mp3" shows that the question mark may stand for nothing, and "abbc.mp3" is left out
        // because it would need two characters. "xabc.mp3" is left out because a pattern with a
        // wildcard has to fit from the first character.
        QTest::newRow("question mark is at most one character")
            << "/Music"
            << "audio"
            << "a?c.mp3" << QStringList { "/Music/abc.mp3", "/Music/ac.mp3" };
        // The match inside the subfolder is found, but not "abc/.hidden.mkv": hidden files are
        // skipped even when the pattern fits.
        QTest::newRow("star then extension")
            << "/Movies"
            << "video"
            << "*.mkv"
            << QStringList { "/Movies/[x].mkv", "/Movies/a+b(c).mkv", "/Movies/a.b.mkv",
                   "/Movies/aabc.mkv", "/Movies/abc/a.mkv", "/Movies/axb.mkv", "/Movies/plain.mkv",
                   "/Movies/x.mkv", "/Movies/xABCy.mkv" };
        QTest::newRow("plus and parentheses are literal")
            << "/Movies"
            << ""
            << "a+b(c)" << QStringList { "/Movies/a+b(c).mkv" };
        QTest::newRow("brackets are literal") << "/Movies"
                                              << ""
                                              << "[x]" << QStringList { "/Movies/[x].mkv" };
        // As a regular expression this would also find "axb.mkv".
        QTest::newRow("dot is literal") << "/Movies"
                                        << ""
                                        << "a.b" << QStringList { "/Movies/a.b.mkv" };
        // Read as an anchor, this would find "x.mkv" and "xABCy.mkv".
        QTest::newRow("anchors are literal") << "/Movies"
                                             << ""
                                             << "^x" << QStringList();
        // Folders are reported under any media kind, and the walk goes on into them: the only file
        // found is the one audio file a level down.
        QTest::newRow("media kind filters files, not folders")
            << "/Movies"
            << "audio"
            << "*" << QStringList { "/Movies/abc", "/Movies/abc/b.mp3", "/Movies/abc/d" };
        QTest::newRow("empty media gives video and audio files")
            << "/Music"
            << ""
            << "abc" << QStringList { "/Music/abc.mkv", "/Music/abc.mp3", "/Music/xabc.mp3" };
        // The start folder itself is not among the finds, only what lies below it.
        QTest::newRow("subfolder as start")
            << "/Movies/abc"
            << ""
            << "*" << QStringList { "/Movies/abc/a.mkv", "/Movies/abc/b.mp3", "/Movies/abc/d" };
    }
    void patternsMatchWholeNamesWithWildcardsOnly()
    {
        QFETCH(QString, path);
        QFETCH(QString, media);
        QFETCH(QString, pattern);
        QFETCH(QStringList, found);
        QCOMPARE(sorted(searchAll(login(), path, pattern, media)), found);
    }

    // A search from "/" covers the bindings the user may open, narrowed to those of the requested
    // media kind. The kind applies to the binding first: "/Music/abc.mkv" is a video file, but the
    // video rows do not have it because Music is bound as audio.
    void searchFromTheRootKeepsTheUsersBindings_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("media");
        QTest::addColumn<QStringList>("found");
        // "/Abc" itself is not in the list although its name matches the pattern; only entries
        // below a binding are finds.
        const QStringList video { "/Abc/zabc.mkv", "/Movies/aabc.mkv", "/Movies/abc",
            "/Movies/xABCy.mkv" };
        QTest::newRow("video, binding name not reported") << "alice"
                                                          << "video" << video;
        QTest::newRow("video, allowed private binding")
            << "bob"
            << "video" << sorted(QStringList(video) << "/Private/secret-abc.mkv");
        QTest::newRow("audio bindings only")
            << "alice"
            << "audio" << QStringList { "/Music/abc.mp3", "/Music/xabc.mp3" };
        // Leaving the kind open does not lift the user's limits: alice still gets nothing from
        // Private. The matching picture in Photos is left out as well.
        QTest::newRow("every binding, video and audio files")
            << "alice"
            << ""
            << sorted(QStringList(video) << "/Music/abc.mkv"
                                         << "/Music/abc.mp3"
                                         << "/Music/xabc.mp3");
        QTest::newRow("no binding of that kind") << "alice"
                                                 << "text" << QStringList();
    }
    void searchFromTheRootKeepsTheUsersBindings()
    {
        QFETCH(QString, user);
        QFETCH(QString, media);
        QFETCH(QStringList, found);
        QCOMPARE(sorted(searchAll(login(user), "/", "abc", media)), found);
    }

    void foundFolderCountsItsMediaEntries()
    {
        QVariantMap folder;
        // If the folder is not among the finds, the map stays empty and the comparison at the end
        // fails.
        for (const QVariant &item : searchItems(login(), "/Movies", "abc", "video")) {
            if (item.toMap().value("path") == "/Movies/abc")
                folder = item.toMap();
        }
        const QFileInfo fi(real("movies/abc"));
        // For a folder "size" is a number of entries, not bytes, and it takes in the audio file
        // although the search asked for video. Comparing the whole map also catches keys that
        // should not be there.
        const QVariantMap expected { { "name", "abc" }, { "path", "/Movies/abc" },
            { "type", "video-folder" }, { "last-modified", fi.lastModified().toMSecsSinceEpoch() },
            // d/, a.mkv and b.mp3; neither the text file nor the hidden file.
            { "size", 3 } };
        QCOMPARE(folder, expected);
    }

    void foundFileCarriesItsItem()
    {
        // The pattern is in small letters, yet the item has to carry the name as it is spelled on
        // disk.
        const QVariantList items = searchItems(login(), "/Movies", "xabcy", "video");
        QCOMPARE(items.size(), 1);
        const QVariantMap item = items.at(0).toMap();
        const QFileInfo fi(real("movies/xABCy.mkv"));
        const QVariantMap expected { { "name", "xABCy.mkv" }, { "path", "/Movies/xABCy.mkv" },
            { "type", "video" }, { "last-modified", fi.lastModified().toMSecsSinceEpoch() },
            { "size", 10 } };
        QCOMPARE(item, expected);
    }

    void pictureWithARecordGetsItsAddress()
    {
        QMap<QString, QVariantMap> byName;
        // Keyed by name, so the map's sorted keys can be compared without depending on the order
        // of the walk.
        for (const QVariant &item : searchItems(login(), "/Photos", "*.png", "image"))
            byName.insert(item.toMap().value("name").toString(), item.toMap());
        QCOMPARE(byName.keys(), (QStringList { "abc.png", "other.png" }));
        // Without a metadata record an item is still reported, only without the "extra" part.
        QVERIFY(!byName.value("other.png").contains("extra"));
        const QVariantMap extra = byName.value("abc.png").value("extra").toMap();
        QCOMPARE(extra.value("title").toString(), QStringLiteral("abc"));
        QCOMPARE(extra.value("width").toInt(), 64);
        const QUrl url(extra.value("url").toString());
        QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(url.port(), m_port);
        const QString served = encodeUriPath("/Photos/abc.png", "jpg");
        // The path has to be three groups of a slash and four digits, followed by the encoded
        // picture path and nothing else. The served path is escaped because its dots would
        // otherwise match any character.
        QVERIFY2(QRegularExpression("^(/\\d{4}){3}" + QRegularExpression::escape(served) + "$")
                     .match(url.path())
                     .hasMatch(),
            qPrintable(url.path()));
        // The address reaches the session's picture handler.
        QVERIFY(qobject_cast<TaroHttpImageHandler *>(
            m_server->matchHandler("HTTP", url.path()).data()));
    }

    void nothingFoundIsDoneAtOnce()
    {
        // Only the absence of "items" is checked on this first page, since under load it may come
        // back before the walk ends. The call below pages on and checks for "done".
        const QVariantMap reply = search(login(), "/Movies", "nothing-like-this", "", 10);
        QVERIFY(!reply.contains("items"));
        QVERIFY(searchItems(login(), "/Movies", "nothing-like-this", "", 10).isEmpty());
    }

    // Each of these starts gives an empty, finished search and not an error. "/Movies/.." must not
    // lead out of the bound folder, and Private is refused because the test logs in as alice.
    void pathThatOpensNoFolderWalksNothing_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown binding") << "/Nope";
        QTest::newRow("missing folder") << "/Movies/none";
        QTest::newRow("parent of a binding") << "/Movies/..";
        QTest::newRow("refused binding") << "/Private";
    }
    void pathThatOpensNoFolderWalksNothing()
    {
        QFETCH(QString, path);
        // The process's own folder holds a match: an unresolved start must not walk it.
        QTemporaryDir cwd;
        QVERIFY(makeFile(cwd.filePath("abc-here.mkv")));
        // The working folder belongs to the whole process, so it is kept here to be put back for
        // the tests that follow.
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(cwd.path()));
        const QByteArray session = login("alice");
        // An earlier search with paths still pending, which the new one drops.
        QVariantMap reply = search(session, "/Movies", "abc", "", 1);
        // Three entries match and the limit is one, so two are still owed to this session when the
        // next search begins.
        QCOMPARE(reply.value("result").toString(), QStringLiteral("more"));
        reply = search(session, path, "abc", "", 1000);
        // Put back before the checks below, because a failing check leaves the function at once.
        QVERIFY(QDir::setCurrent(previous));
        QVERIFY(!reply.contains("items"));
        QCOMPARE(reply.value("result").toString(), QStringLiteral("done"));
    }

    void pagesFollowTheWalkWithoutRepeats()
    {
        const QByteArray session = login();
        const QVariantMap first = search(session, "/Many", "*.mkv", "video", 10);
        QCOMPARE(first.value("result").toString(), QStringLiteral("more"));
        QCOMPARE(pathsOf(first).size(), 10);
        // "limit" may change between pages of the same search.
        const QVariantMap second = search(session, "/Many", "*.mkv", "video", 7, "search-more");
        QCOMPARE(second.value("result").toString(), QStringLiteral("more"));
        QCOMPARE(pathsOf(second).size(), 7);
        const QStringList both = pathsOf(first) + pathsOf(second);
        // 10 and 7 paths give a set of 17 only if none is repeated. A folder holds 25 files, so
        // both pages still fit into the first folder visited.
        QCOMPARE(QSet<QString>(both.begin(), both.end()).size(), 17);
        // Each folder's matches come together, in the walk's order.
        const QString firstFolder = QFileInfo(both.first()).path();
        for (const QString &path : both)
            QCOMPARE(QFileInfo(path).path(), firstFolder);
        // Ends the walk, which would otherwise keep waiting for pages and show up in the thread
        // count of a later test.
        QVERIFY(send(session, "stop", QVariantMap()).value("error").isNull());
    }

    void everyMatchIsHandedOutOnce()
    {
        const QByteArray session = login();
        QStringList all;
        QVariantMap reply = search(session, "/Many", "*.mkv", "", 10);
        int pages = 1;
        // A page may be shorter than the limit while the walk is still running, so the test goes
        // by "result" and not by the page size. The bound of 100 ends a search that never
        // finishes.
        while (reply.value("result").toString() == QLatin1String("more") && pages < 100) {
            QVERIFY(pathsOf(reply).size() <= 10);
            all += pathsOf(reply);
            reply = search(session, "/Many", "*.mkv", "", 10, "search-more");
            ++pages;
        }
        // The loop adds a page only while more follow, so the paths of the last reply are added
        // here.
        all += pathsOf(reply);
        QCOMPARE(reply.value("result").toString(), QStringLiteral("done"));
        QCOMPARE(all.size(), 250);
        QCOMPARE(sorted(all), sorted(m_many));
        // 250 matches at no more than 10 a page need at least 25 pages; short pages can only raise
        // the number.
        QVERIFY(pages >= 25);
    }

    // Path, pattern and media make a search what it is, and a change in one of them starts a new
    // walk. The limit only sizes the page and may change freely.
    void changedSearchMoreStartsAnew_data()
    {
        QTest::addColumn<QVariantMap>("change");
        QTest::addColumn<bool>("continues");
        QTest::newRow("nothing changed") << QVariantMap() << true;
        QTest::newRow("limit") << QVariantMap { { "limit", 500 } } << true;
        QTest::newRow("pattern") << QVariantMap { { "pattern", "a*" } } << false;
        QTest::newRow("path") << QVariantMap { { "path", "/Movies/abc" } } << false;
        QTest::newRow("media") << QVariantMap { { "media", "audio" } } << false;
    }
    void changedSearchMoreStartsAnew()
    {
        QFETCH(QVariantMap, change);
        QFETCH(bool, continues);
        const QByteArray session = login();
        QVariantMap request { { "path", "/Movies" }, { "pattern", "*" }, { "limit", 2 } };
        const QVariantMap first = send(session, "search", request);
        QCOMPARE(pathsOf(first).size(), 2);
        QCOMPARE(first.value("result").toString(), QStringLiteral("more"));
        // Raised before the row's change is applied, so the row that sets its own limit of 500 is
        // not overwritten.
        request.insert("limit", 1000);
        for (auto it = change.cbegin(); it != change.cend(); ++it)
            request.insert(it.key(), it.value());

        // Under load the walk may still run after one page: page on until it is done.
        const auto drain = [this, &request](const QByteArray &id, const char *action) {
            // The first page uses the action under test and the rest "search-more". The request is
            // captured by reference and no longer changes by now, so the pages belong to one
            // search.
            QVariantMap page = send(id, action, request);
            QStringList paths = pathsOf(page);
            for (int i = 0; page.value("result").toString() == QLatin1String("more") && i < 100;
                 ++i) {
                page = send(id, "search-more", request);
                paths += pathsOf(page);
            }
            return qMakePair(paths, page.value("result").toString());
        };
        const auto reply = drain(session, "search-more");
        QCOMPARE(reply.second, QStringLiteral("done"));
        // The same changed request in a new session shows what a walk from the start finds, and
        // both outcomes are measured against it.
        const auto freshRun = drain(login(), "search");
        QCOMPARE(freshRun.second, QStringLiteral("done"));
        const QStringList fresh = freshRun.first;
        if (continues) {
            // The rest of the same walk: every match once over both pages.
            QCOMPARE(sorted(pathsOf(first) + reply.first), sorted(fresh));
        } else {
            // A walk of its own, as a new session would get it.
            QCOMPARE(sorted(reply.first), sorted(fresh));
            // Two empty lists would also compare equal and prove nothing about the new walk.
            QVERIFY(!fresh.isEmpty());
        }
    }

    void searchMoreWithoutAnEarlierSearchStarts()
    {
        // A new session has no search to continue, and "search-more" then acts like "search" and
        // does not fail.
        const QVariantList items = searchItems(login(), "/Music", "a?c.mp3", "", 10, "search-more");
        QCOMPARE(sorted(TaroProcTest::pathsOf(items)),
            (QStringList { "/Music/abc.mp3", "/Music/ac.mp3" }));
    }

    // What "search-more" does after a stop depends on the media sent: one row gets the paths still
    // pending, the other a new walk from the beginning.
    void stoppedSearchKeepsWhatItFound_data()
    {
        QTest::addColumn<QString>("media");
        QTest::addColumn<bool>("continues");
        QTest::newRow("empty media continues") << "" << true;
        QTest::newRow("video media starts anew") << "video" << false;
    }
    void stoppedSearchKeepsWhatItFound()
    {
        QFETCH(QString, media);
        QFETCH(bool, continues);
        const QByteArray session = login();
        const QVariantMap first = search(session, "/Many", "*.mkv", media, 10);
        QCOMPARE(first.value("result").toString(), QStringLiteral("more"));
        const QVariantMap stopped = send(session, "stop", QVariantMap());
        QVERIFY(!stopped.contains("error") && !stopped.contains("result"));

        // The limit is above the number of files, so one page can take everything that is pending.
        const QVariantMap reply = search(session, "/Many", "*.mkv", media, 1000, "search-more");
        const QStringList rest = pathsOf(reply);
        QVERIFY(!rest.isEmpty());
        if (continues) {
            // The paths pending at the stop, none of the first page, and then the end.
            QCOMPARE(reply.value("result").toString(), QStringLiteral("done"));
            // The walk waits at its hand-off limit, so at the stop it has found fewer than the 240
            // paths left after the first page. As many as 240 here would mean that it had gone on.
            QVERIFY(rest.size() < 250 - 10);
            for (const QString &path : pathsOf(first))
                QVERIFY(!rest.contains(path));
            // Once the pending paths are handed out the search is over: asking again gives an
            // empty end and does not start the walk anew.
            const QVariantMap after = search(session, "/Many", "*.mkv", media, 1000, "search-more");
            QVERIFY(!after.contains("items"));
            QCOMPARE(after.value("result").toString(), QStringLiteral("done"));
        } else {
            // A new walk visits the files in the same order, so its first ten paths are the first
            // page again.
            QCOMPARE(rest.mid(0, 10), pathsOf(first));
        }
        // The new walk of the video row may still be waiting for pages and has to be ended.
        send(session, "stop", QVariantMap());
    }

    void limitZeroTakesNothing_data()
    {
        QTest::addColumn<int>("limit");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -3;
    }
    void limitZeroTakesNothing()
    {
        QFETCH(int, limit);
        const QByteArray session = login();
        QVariantMap reply = search(session, "/Movies", "*.mkv", "", limit);
        // An empty page leaves the "items" key out altogether, and "more" tells the client that
        // the search is still open.
        QVERIFY(!reply.contains("items"));
        QCOMPARE(reply.value("result").toString(), QStringLiteral("more"));
        // Nothing was lost to the empty page.
        QStringList rest;
        for (int pages = 0; pages < 10 && reply.value("result") == QLatin1String("more"); ++pages) {
            reply = search(session, "/Movies", "*.mkv", "", 1000, "search-more");
            rest += pathsOf(reply);
        }
        QCOMPARE(reply.value("result").toString(), QStringLiteral("done"));
        // The nine visible .mkv files below /Movies, counting the one in the subfolder. A path
        // used up by the empty page would make it eight.
        QCOMPARE(rest.size(), 9);
    }

    void newerSearchEndsTheOlderWalk()
    {
        // Earlier walks all end by themselves or were stopped.
        const int before = m_idleThreads;
        // Threads end some time after the reply that ended their walk, so each count in this test
        // is polled and not read once.
        QTRY_COMPARE(walkThreads(), before);
        const QByteArray first = login();
        const QByteArray second = login();
        // 250 matches: each walk stops at its hand-off limit and waits for pages.
        QCOMPARE(search(first, "/Many", "*.mkv", "", 1).value("result").toString(),
            QStringLiteral("more"));
        QCOMPARE(search(second, "/Many", "*.mkv", "", 1).value("result").toString(),
            QStringLiteral("more"));
        QTRY_COMPARE(walkThreads(), before + 2);
        // The same session starts again: its older walk ends, the other session's goes on.
        QCOMPARE(search(first, "/Many", "*.mkv", "", 1).value("result").toString(),
            QStringLiteral("more"));
        QTRY_COMPARE(walkThreads(), before + 2);
        // A start that opens no folder still replaces the session's walk, so the count falls to
        // the one of the other session.
        const QVariantMap replaced = search(first, "/Nope", "*.mkv", "", 1000);
        QVERIFY(!replaced.contains("items"));
        QCOMPARE(replaced.value("result").toString(), QStringLiteral("done"));
        QTRY_COMPARE(walkThreads(), before + 1);
        // Ends the last walk, which brings the count back to the base.
        QVERIFY(send(second, "stop", QVariantMap()).value("error").isNull());
        QTRY_COMPARE(walkThreads(), before);
    }

    void stopWithoutASearchDoesNothing()
    {
        // The extra key comes back untouched, and the whole map is compared, so neither an error
        // nor a "result" may be added.
        const QVariantMap reply = send(login(), "stop", QVariantMap { { "extra-key", 1 } });
        const QVariantMap expected { { "action", "stop" }, { "extra-key", 1 } };
        QVariantMap got = reply;
        // The session id is new with every login, so it is taken out before the comparison.
        got.remove("session");
        QCOMPARE(got, expected);
    }
};

TARO_TEST_MAIN(TestProcSearch)
#include "tst_procsearch.moc"
