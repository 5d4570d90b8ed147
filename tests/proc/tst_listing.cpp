/*
 * Runs folder listing requests against real temporary folders and compares the reply maps with the
 * expected names, types, sizes and extra data. initTestCase opens the registries, creates the
 * listing and binds virtual roots such as /Movies to real folders, so it has to run before the
 * other tests. A test then usually makes its own tree below work, stores metadata rows where it
 * needs them, and sends a request through run(). State that must outlast one request, such as the
 * cached folder or the client version, lives in a session object, so tests of that state pass
 * their own session. Metadata rows and bindings are shared by the tests through the registries.
 */
#include "library/tarofileregistry.h"
#include "library/tarofolderpath.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetsession.h"
#include "proc/tarolistnetsession.h"
#include "proc/taroproclisting.h"
#include "support/tarolisttestenv.h"
#include "support/taromemorylistsession.h"
#include "support/taroproctestfixture.h"
#include "support/tarorecordinglogger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using TaroProcTest::groupPath;
using TaroProcTest::makeFile;
using TaroProcTest::namesOf;
using TaroProcTest::numbered;
using TaroProcTest::setModified;

namespace {

// Scheme, host and port of this address return in the picture addresses the tests expect; its path
// does not.
const QUrl kRequestUrl(QStringLiteral("http://127.0.0.1:8888/proc/list"));
// 2012-12-31 21:05:00 UTC.
const qint64 kNewYearsEve = 1356987900;

// Milliseconds since the epoch, the unit of "last-modified" in the replies. A new QFileInfo is
// made for each call because an existing one may keep the time it read earlier.
qint64 modifiedOf(const QString &path)
{
    return QFileInfo(path).lastModified().toMSecsSinceEpoch();
}

} // namespace

// The tests share one listing object and one set of registries, so a row stored for a path by one
// test can still be there for the next. Tests that depend on rows therefore use paths of their own
// or write the row again.
class TestListing : public TaroProcTestFixture
{
    Q_OBJECT

private:
    // Lies outside the bound folders and holds the targets of the links that a listing must not
    // follow.
    QTemporaryDir m_outside;
    // Null until initTestCase has opened the registries it is built on. It has no parent, so
    // cleanupTestCase deletes it.
    TaroProcListing *m_listing = nullptr;

    // Starts from the row the fixture derives from the real file and adds what the sample and
    // picture tests look at. A failing QVERIFY here leaves this helper but not the calling test,
    // which is marked as failed and goes on.
    void putRow(const QString &virtualPath, const QString &realPath, const QByteArray &image,
        const QString &album = QString(), qint64 modifiedDelta = 0)
    {
        TaroMediaInfo row = rowFor(virtualPath, realPath);
        row.album = album;
        row.image = image;
        row.duration = 60;
        row.modified += modifiedDelta;
        QVERIFY(m_metadata->putInfo(row));
    }

    // The handler writes its answer into the map that holds the request, so a reply still contains
    // "action", "path" and the other request keys. Tests that compare all keys of a reply count on
    // this. When the handler declines the action, "unhandled" is added, which keeps a refusal
    // apart from an answer without entries.
    QVariantMap run(TaroListSession &session, const QString &action, QVariantMap request,
        const QString &user = QString())
    {
        request.insert("action", action);
        if (!m_listing->browseAction(session, kRequestUrl, action, request, user))
            request.insert("unhandled", true);
        return request;
    }

    // The session lives for this one request, so nothing cached by an earlier call and no client
    // version can influence the result.
    QVariantMap run(
        const QString &action, const QVariantMap &request, const QString &user = QString())
    {
        TaroMemoryListSession session;
        return run(session, action, request, user);
    }

private slots:
    void initTestCase()
    {
        // Group labels such as "1,402MB" and "12-31-12 9:05 PM" are expected in the en_US format.
        // Under another locale those tests would fail far from the cause, so the run stops here.
        QCOMPARE(QLocale::system().name(), QStringLiteral("en_US"));
        // Has to precede the next line, which hands the registries to the listing.
        openRegistries();
        m_listing = new TaroProcListing(m_files, m_metadata);

        // Every folder mixes its own kind with files that must not count. What counts is 3 in
        // movies, 2 in music, 4 in photos, 1 in private and 0 in work, all different, so sorting
        // by size has one right order.
        make("movies", { "a.mkv", "b.mp4", "song.mp3", "notes.txt", ".hidden.mkv", "sub/" });
        make("music", { "x.mp3", "y.flac", "clip.mkv" });
        make("photos", { "p.jpg", "q.png", "r.cr2", "s.gif", "t.mkv" });
        make("private", { "z.mkv" });
        m_files->createBinding("Movies", real("movies"), "video");
        m_files->createBinding("Music", real("music"), "audio");
        m_files->createBinding("Photos", real("photos"), "image");
        // With bob as the allowed user, alice is kept out, while a request without a user name
        // still sees the binding.
        QVERIFY(
            m_files->createBinding("Private", real("private"), "video").setAllowedUsers({ "bob" }));
        // No folder is made for this one. The root listing therefore leaves it out, yet its path
        // can be browsed as an empty folder.
        m_files->createBinding("Gone", real("gone"), "video");
        m_files->createBinding("Work", real("work"), "video");
        // Without entries Work counts 0, which puts it last for "max" and first for "min".
        make("work", {});
        // The times are set after the files are made, since adding an entry changes the time of
        // its folder. Their order, work, movies, photos, music, private from old to new, differs
        // from the order by name, so a sort that did nothing would be noticed.
        QVERIFY(setModified(real("movies"), 1000000));
        QVERIFY(setModified(real("music"), 3000000));
        QVERIFY(setModified(real("photos"), 2000000));
        QVERIFY(setModified(real("private"), 4000000));
        QVERIFY(setModified(real("work"), 500000));
    }

    void cleanupTestCase()
    {
        delete m_listing;
        m_listing = nullptr;
    }

    // The column "key" names the one list the reply must hold. An empty key means that the reply
    // holds no list at all, and still no error.
    void rootListsTheBindingsTheUserMayOpen_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("names");
        // In the order of the names, which is the order without a sort key. Gone is absent because
        // its folder does not exist.
        const QStringList all { "Movies", "Music", "Photos", "Private", "Work" };
        QTest::newRow("home, no account") << "home"
                                          << "" << QVariantMap() << "folders" << all;
        // The same path sent with "list" would open Movies; "home" answers with the root
        // regardless.
        QTest::newRow("home ignores path")
            << "home"
            << "" << QVariantMap { { "path", "/Movies" } } << "folders" << all;
        QTest::newRow("list of /") << "list"
                                   << "" << QVariantMap { { "path", "/" } } << "folders" << all;
        QTest::newRow("list of empty path")
            << "list"
            << "" << QVariantMap { { "path", "" } } << "folders" << all;
        // "browse" puts its entries under "items", where "list" and "home" use "folders" and
        // "files".
        QTest::newRow("browse without path") << "browse"
                                             << "" << QVariantMap() << "items" << all;
        QTest::newRow("alice may not open Private")
            << "home"
            << "alice" << QVariantMap() << "folders"
            << QStringList { "Movies", "Music", "Photos", "Work" };
        QTest::newRow("bob may") << "home"
                                 << "bob" << QVariantMap() << "folders" << all;
        // At the root an unknown account gets an empty answer, whereas opening a path such as
        // /Movies with it gives err.folder.
        QTest::newRow("unknown account sees nothing")
            << "home"
            << "mallory" << QVariantMap() << "" << QStringList();
        QTest::newRow("audio") << "home"
                               << "" << QVariantMap { { "media", "audio" } } << "folders"
                               << QStringList { "Music" };
        QTest::newRow("video") << "home"
                               << "" << QVariantMap { { "media", "video" } } << "folders"
                               << QStringList { "Movies", "Private", "Work" };
        QTest::newRow("media means all")
            << "home"
            << "" << QVariantMap { { "media", "media" } } << "folders" << all;
        // Kinds are compared with their case: "Video" matches no binding, although "video" matches
        // three.
        QTest::newRow("kind without binding")
            << "home"
            << "" << QVariantMap { { "media", "Video" } } << "" << QStringList();
        // The times behind this order are 4000000, 3000000, 2000000, 1000000 and 500000.
        QTest::newRow("new") << "home"
                             << "" << QVariantMap { { "sort", "new" } } << "folders"
                             << QStringList { "Private", "Music", "Photos", "Movies", "Work" };
        QTest::newRow("old") << "home"
                             << "" << QVariantMap { { "sort", "old" } } << "folders"
                             << QStringList { "Work", "Movies", "Photos", "Music", "Private" };
        // Bindings sort by the number of their entries, here 4, 3, 2, 1 and 0.
        QTest::newRow("max") << "home"
                             << "" << QVariantMap { { "sort", "max" } } << "folders"
                             << QStringList { "Photos", "Movies", "Music", "Private", "Work" };
        QTest::newRow("min") << "home"
                             << "" << QVariantMap { { "sort", "min" } } << "folders"
                             << QStringList { "Work", "Private", "Music", "Movies", "Photos" };
    }
    void rootListsTheBindingsTheUserMayOpen()
    {
        QFETCH(QString, action);
        QFETCH(QString, user);
        QFETCH(QVariantMap, request);
        QFETCH(QString, key);
        QFETCH(QStringList, names);
        const QVariantMap reply = run(action, request, user);
        QVERIFY(!reply.contains("error"));
        QVERIFY(!reply.contains("unhandled"));
        // Checks the three possible lists together, so a reply that carried a second list besides
        // the expected one would fail too.
        for (const char *listKey : { "folders", "files", "items" })
            QCOMPARE(reply.contains(listKey), key == listKey);
        if (!key.isEmpty())
            QCOMPARE(namesOf(reply.value(key)), names);
    }

    // The entries come in name order, which is why they can be picked by index: Movies, Music,
    // Photos, Private, Work.
    void rootItemsDescribeTheBindings()
    {
        const QVariantList items = run("home", {}).value("folders").toList();
        QCOMPARE(items.size(), 5);
        const QVariantMap movies = items.at(0).toMap();
        QCOMPARE(movies.value("name").toString(), QStringLiteral("Movies"));
        QCOMPARE(movies.value("path").toString(), QStringLiteral("/Movies"));
        QCOMPARE(movies.value("type").toString(), QStringLiteral("video-folder"));
        QCOMPARE(movies.value("last-modified").toLongLong(), qint64(1000000));
        // a.mkv, b.mp4 and sub/: hidden files and other kinds do not count.
        QCOMPARE(movies.value("size").toInt(), 3);
        // toInt() above would also accept another number type, so the stored type is checked
        // separately: a folder's size is a count held as an int.
        QCOMPARE(movies.value("size").userType(), int(QMetaType::Int));
        // Samples appear only when the request asks for a number of them.
        QVERIFY(!movies.contains("samples"));
        const QVariantMap music = items.at(1).toMap();
        QCOMPARE(music.value("type").toString(), QStringLiteral("audio-folder"));
        // x.mp3 and y.flac; clip.mkv is no audio file and does not count in an audio binding.
        QCOMPARE(music.value("size").toInt(), 2);
        const QVariantMap photos = items.at(2).toMap();
        QCOMPARE(photos.value("type").toString(), QStringLiteral("image-folder"));
        // The four pictures, among them the raw file r.cr2, without t.mkv.
        QCOMPARE(photos.value("size").toInt(), 4);
    }

    // The two keys left are "action" and the "unhandled" that run() adds, so the listing has put
    // nothing of its own into the map before declining.
    void unknownActionsAreLeftToTheCaller()
    {
        const QVariantMap reply = run("lists", {});
        QVERIFY(reply.contains("unhandled"));
        QCOMPARE(reply.size(), 2);
    }

    // The requested kind is repeated in the types of the reply: "video" gives "video-folder" for
    // folders and "video" for files. Without a kind the prefix is empty, which leaves "-folder"
    // and an empty file type. Both "media" and no kind let video and audio through, but not
    // notes.txt.
    void folderListsSubfoldersBeforeFiles_data()
    {
        QTest::addColumn<QVariant>("media");
        QTest::addColumn<QString>("folderType");
        QTest::addColumn<QString>("fileType");
        QTest::addColumn<QStringList>("files");
        const QStringList episodes { "e1.mkv", "e2.mkv", "e3.mkv" };
        QTest::newRow("video") << QVariant("video") << "video-folder"
                               << "video" << episodes;
        QTest::newRow("media") << QVariant("media") << "media-folder"
                               << "media" << episodes + QStringList { "tune.mp3" };
        QTest::newRow("absent") << QVariant() << "-folder"
                                << "" << episodes + QStringList { "tune.mp3" };
        QTest::newRow("audio") << QVariant("audio") << "audio-folder"
                               << "audio" << QStringList { "tune.mp3" };
    }
    void folderListsSubfoldersBeforeFiles()
    {
        QFETCH(QVariant, media);
        QFETCH(QString, folderType);
        QFETCH(QString, fileType);
        QFETCH(QStringList, files);
        make("work/show",
            { "S1/", "S2/", ".hidden/", "e1.mkv", "e2.mkv", "e3.mkv", "tune.mp3", "notes.txt",
                ".e4.mkv" });
        QVariantMap request { { "path", "/Work/show" } };
        // An invalid value stands for a request that lacks the key, which is not the same as
        // sending an empty one.
        if (media.isValid())
            request.insert("media", media);

        // "list" separates subfolders and files into two lists. The hidden folder and the hidden
        // .e4.mkv must be in neither.
        const QVariantMap listed = run("list", request);
        QCOMPARE(namesOf(listed.value("folders")), QStringList({ "S1", "S2" }));
        QCOMPARE(namesOf(listed.value("files")), files);
        QVERIFY(!listed.contains("items"));
        const QVariantMap folder = listed.value("folders").toList().at(0).toMap();
        QCOMPARE(folder.value("type").toString(), folderType);
        QCOMPARE(folder.value("path").toString(), QStringLiteral("/Work/show/S1"));
        QCOMPARE(folder.value("size").toInt(), 0);
        const QVariantMap file = listed.value("files").toList().at(0).toMap();
        QCOMPARE(file.value("type").toString(), fileType);
        QCOMPARE(file.value("path").toString(), "/Work/show/" + files.first());
        QCOMPARE(file.value("size").toLongLong(), qint64(0));
        QCOMPARE(file.value("last-modified").toLongLong(),
            modifiedOf(real("work/show/" + files.first())));
        // Cached information is added when the request has a "cache" count, and this one has none.
        QVERIFY(!file.contains("extra"));

        // "browse" answers the same request with a single list, subfolders first, and must not
        // carry the two separate lists as well.
        const QVariantMap browsed = run("browse", request);
        QCOMPARE(namesOf(browsed.value("items")), QStringList({ "S1", "S2" }) + files);
        QVERIFY(!browsed.contains("folders"));
        QVERIFY(!browsed.contains("files"));
    }

    // The folder has a file, but of no listed kind. The keys compared are those of the request
    // itself, in the sorted order of a QMap, so neither an empty list nor an error may be added.
    void emptyFolderGivesNoListKey()
    {
        make("work/empty", { "notes.txt" });
        for (const char *action : { "list", "browse" }) {
            const QVariantMap reply = run(action, { { "path", "/Work/empty" } });
            QCOMPARE(reply.keys(), QStringList({ "action", "path" }));
        }
    }

    // Both actions have to refuse these paths, whether the reason is a missing folder, a part of
    // the path that is not accepted, or a user without access.
    void unresolvableFoldersAnswerErrFolder_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("path");
        QTest::newRow("unknown binding") << ""
                                         << "/Nope";
        QTest::newRow("unknown binding below") << ""
                                               << "/Nope/sub";
        // Parent parts are refused as such, even here, where following them would end at an
        // existing binding.
        QTest::newRow("parent part") << ""
                                     << "/Movies/../Music";
        // Would lead back to /Movies, which can be listed, and is refused all the same.
        QTest::newRow("trailing parent") << ""
                                         << "/Movies/sub/..";
        QTest::newRow("bare parent") << ""
                                     << "..";
        QTest::newRow("missing folder") << ""
                                        << "/Movies/missing";
        QTest::newRow("a file") << ""
                                << "/Movies/a.mkv";
        // The binding itself lists as empty, but a path below it needs a real folder.
        QTest::newRow("below a binding without folder") << ""
                                                        << "/Gone/sub";
        QTest::newRow("forbidden binding") << "alice"
                                           << "/Private";
        // A group label at the end of the path must not get round the check of the user.
        QTest::newRow("forbidden binding, group path") << "alice" << groupPath("/Private", "[1]");
        QTest::newRow("unknown account") << "mallory"
                                         << "/Movies";
        QTest::newRow("group of unknown binding") << "" << groupPath("/Nope", "[001]");
    }
    void unresolvableFoldersAnswerErrFolder()
    {
        QFETCH(QString, user);
        QFETCH(QString, path);
        for (const char *action : { "list", "browse" }) {
            const QVariantMap reply = run(action, { { "path", path } }, user);
            QCOMPARE(reply.value("error").toString(), QStringLiteral("err.folder"));
            QVERIFY(!reply.contains("items"));
            QVERIFY(!reply.contains("folders"));
            QVERIFY(!reply.contains("files"));
        }
    }

    // Same answer as for an empty folder: the binding is known, so the absent folder is not an
    // error.
    void bindingWithoutFolderListsNothing()
    {
        const QVariantMap reply = run("browse", { { "path", "/Gone" } });
        QCOMPARE(reply.keys(), QStringList({ "action", "path" }));
    }

    // Counterpart of the refused request by alice: the same path opens for the user the binding
    // names.
    void allowedUserOpensForbiddenBinding()
    {
        const QVariantMap reply = run("list", { { "path", "/Private" } }, "bob");
        QVERIFY(!reply.contains("error"));
        QCOMPARE(namesOf(reply.value("files")), QStringList({ "z.mkv" }));
    }

    // The rows come from the fixture, as does the folder that makeSortedFolder() builds. Expected
    // orders and folder contents belong together and have to be changed together.
    void sortKeysOrderFilesAndSubfolders_data() { addSortKeyRows(); }
    void sortKeysOrderFilesAndSubfolders()
    {
        QFETCH(QString, sort);
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        makeSortedFolder("work/sorted");

        const QVariantMap reply
            = run("list", { { "path", "/Work/sorted" }, { "media", "video" }, { "sort", sort } });
        QCOMPARE(namesOf(reply.value("files")), files);
        QCOMPARE(namesOf(reply.value("folders")), folders);
    }

    // Counting a subfolder means reading it, and "cache-folders" limits for how many that is done.
    // Folder s1 holds one file, s2 two, and so on to s5, so a count shows which folder it was
    // taken from.
    void cacheFoldersBoundsTheCountedSubfolders()
    {
        make("work/many",
            { "s1/1.mkv", "s2/1.mkv", "s2/2.mkv", "s3/1.mkv", "s3/2.mkv", "s3/3.mkv", "s4/1.mkv",
                "s4/2.mkv", "s4/3.mkv", "s4/4.mkv", "s5/1.mkv", "s5/2.mkv", "s5/3.mkv", "s5/4.mkv",
                "s5/5.mkv" });
        QVariantMap request { { "path", "/Work/many" }, { "media", "video" },
            { "cache-folders", 3 } };
        QVariantList items = run("list", request).value("folders").toList();
        QCOMPARE(namesOf(items), QStringList({ "s1", "s2", "s3", "s4", "s5" }));
        // Subfolders past the limit stay in the list but have no "size" key at all, which reads as
        // an invalid QVariant. A size of 0 would claim that the folder is empty.
        for (int i = 0; i < items.size(); ++i)
            QCOMPARE(items.at(i).toMap().value("size"), i < 3 ? QVariant(i + 1) : QVariant());

        // Counted folders come first, largest count first; the others count as 0 and go last.
        request.insert("sort", "max");
        items = run("list", request).value("folders").toList();
        QCOMPARE(items.size(), 5);
        // Starts above any count so that the first comparison holds. Which three folders get
        // counted is left open here; the test asks that their counts do not rise and that the
        // uncounted ones follow.
        int previous = INT_MAX;
        for (int i = 0; i < items.size(); ++i) {
            const QVariantMap item = items.at(i).toMap();
            QCOMPARE(item.contains("size"), i < 3);
            if (i < 3) {
                QVERIFY(item.value("size").toInt() <= previous);
                previous = item.value("size").toInt();
            }
        }

        // Zero lifts the limit. With all five counted the order by size is fully fixed.
        request.insert("cache-folders", 0);
        items = run("list", request).value("folders").toList();
        QCOMPARE(namesOf(items), QStringList({ "s5", "s4", "s3", "s2", "s1" }));
    }

    // For inner the result is 7: the files 1.mkv, 2.avi and 3.mp4 plus the folders d1, d2, d3 and
    // d4.mkv. A folder counts whatever its name ends in, while text, subtitle and hidden entries
    // do not.
    void countIsMatchingFilesAndReadableSubfolders()
    {
        make("work/count/inner",
            { "1.mkv", "2.avi", "3.mp4", "x.txt", "y.srt", "d1/", "d2/", "d3/", "d4.mkv/", ".h/",
                ".h.mkv" });
        make("work/count/onlyhidden", { ".a.mkv", ".b.mkv" });
        // The row has a picture, but its file is hidden. It may add neither to the count nor to
        // the samples of the folder.
        putRow("/Work/count/onlyhidden/.a.mkv", real("work/count/onlyhidden/.a.mkv"), "pic-a");
        const QVariantMap reply
            = run("list", { { "path", "/Work/count" }, { "media", "video" }, { "samples", 2 } });
        const QVariantList folders = reply.value("folders").toList();
        QCOMPARE(namesOf(folders), QStringList({ "inner", "onlyhidden" }));
        QCOMPARE(folders.at(0).toMap().value("size").toInt(), 7);
        QCOMPARE(folders.at(1).toMap().value("size").toInt(), 0);
        QVERIFY(!folders.at(1).toMap().contains("samples"));
        QVERIFY(!reply.contains("files"));
    }

    // The session keeps the names of one folder together with a signature, and folderReads() tells
    // how often the folder was really read. Each step changes one part of the request or the
    // folder and checks whether that costs a new read.
    void folderCacheIsRefilledWhenTheListingChanges()
    {
        make("work/cache", { "a.mkv", "b.mkv", "c.mp3" });
        make("work/cache2", { "z.mkv" });
        // Gives the folder a known time, since the signature compared below contains it.
        QVERIFY(setModified(real("work/cache"), 1000000));
        TaroMemoryListSession session;
        QVariantMap request { { "path", "/Work/cache" }, { "media", "video" } };

        QCOMPARE(namesOf(run(session, "list", request).value("files")),
            QStringList({ "a.mkv", "b.mkv" }));
        QCOMPARE(session.folderReads(), 1);
        // The signature holds the kind, the real path of the folder and its time in milliseconds,
        // among others. A change in one of these makes the cached names invalid.
        QCOMPARE(session.property("proc-list-folder-signature", QVariant()).toString(),
            "video|0|" + real("work/cache") + "|1000000");
        // The action is not part of what is compared: "browse" is served from the names that
        // "list" has read.
        run(session, "browse", request);
        QCOMPARE(session.folderReads(), 1);

        // Another sort key costs one more read, and repeating the request costs none.
        request.insert("sort", "new");
        run(session, "list", request);
        QCOMPARE(session.folderReads(), 2);
        run(session, "list", request);
        QCOMPARE(session.folderReads(), 2);

        // A new file changes the folder's time.
        QVERIFY(makeFile(real("work/cache/d.mkv")));
        // Guards the next check. If the time had stayed the same, the cache would be right to
        // leave out d.mkv.
        QVERIFY(modifiedOf(real("work/cache")) != 1000000);
        QVERIFY(namesOf(run(session, "list", request).value("files")).contains("d.mkv"));
        QCOMPARE(session.folderReads(), 3);

        // While the folder's time stays, the cached names stand.
        const qint64 before = modifiedOf(real("work/cache"));
        QVERIFY(makeFile(real("work/cache/e.mkv")));
        // Sets back the time that adding e.mkv has changed. The signature then matches again, and
        // the listing has no sign that a file was added.
        QVERIFY(setModified(real("work/cache"), before));
        QVERIFY(!namesOf(run(session, "list", request).value("files")).contains("e.mkv"));
        QCOMPARE(session.folderReads(), 3);

        // An empty kind differs from "video", so the folder is read again and c.mp3 appears.
        request.insert("media", "");
        QVERIFY(namesOf(run(session, "list", request).value("files")).contains("c.mp3"));
        QCOMPARE(session.folderReads(), 4);

        // One folder per session: another folder replaces it.
        run(session, "list", { { "path", "/Work/cache2" }, { "media", "" }, { "sort", "new" } });
        // Kind and sort key equal those of the request before, so the other folder alone causes
        // this read.
        QCOMPARE(session.folderReads(), 5);
        run(session, "list", request);
        // Going back to the first folder reads it once more, because its names were replaced and
        // not kept beside the new ones.
        QCOMPARE(session.folderReads(), 6);
    }

    // Runs the listing on a server session through its adapter and looks at the properties it
    // leaves there, which the tests with a session in memory can't show.
    void serverSessionsKeepTheFolderCache()
    {
        make("work/g250", numbered("v%1.mkv", 1, 250));
        const QSharedPointer<TaroNetSession> netSession(
            new TaroNetSession(nullptr, "1234567812345678"));
        // From version 10 on, large folders are answered in groups, hence 3 items below for 250
        // files. The cache still has to hold all 250 names, since a later request for any group is
        // cut from them.
        netSession->setProperty("client-version", 10);
        TaroListNetSession session(netSession, m_files);
        const QVariantMap reply = run(
            session, "browse", { { "path", "/Work/g250" }, { "media", "video" }, { "cache", 1 } });
        QCOMPARE(reply.value("items").toList().size(), 3);
        QCOMPARE(netSession->property("proc-list-folder-files").toStringList().size(), 250);
        QVERIFY(netSession->property("proc-list-folder-signature")
                    .toString()
                    .startsWith("video|0|" + real("work/g250") + "|"));
        // The request must not leave this mutex locked. It is unlocked again at once because the
        // request below uses the same session.
        QVERIFY(netSession->mutex("list")->tryLock());
        netSession->mutex("list")->unlock();

        putRow("/Photos/q.png", real("photos/q.png"), "thumb");
        run(session, "list", { { "path", "/Photos" }, { "media", "image" }, { "cache", 1 } });
        // Asking for cached information on pictures makes the session get an address for its
        // picture handler, which is kept as a property for later requests.
        QVERIFY(netSession->property("http-image-handler-uri").toString().startsWith("/"));
    }

    // Two paths test whether a stored row still fits its file, and they differ at one point. Rows
    // read for a whole folder must be less than 3000 ms away from the time of the file, while the
    // registry's own query accepts exactly 3000 ms as well. The data rows pin both sides of that
    // edge.
    void metadataFreshnessBoundary_data()
    {
        QTest::addColumn<qint64>("delta");
        QTest::addColumn<bool>("sizeChanged");
        QTest::addColumn<bool>("preloaded");
        QTest::addColumn<bool>("queried");
        QTest::newRow("same time") << qint64(0) << false << true << true;
        QTest::newRow("2999 ms later") << qint64(2999) << false << true << true;
        QTest::newRow("2999 ms earlier") << qint64(-2999) << false << true << true;
        QTest::newRow("3000 ms later") << qint64(3000) << false << false << true;
        QTest::newRow("3000 ms earlier") << qint64(-3000) << false << false << true;
        QTest::newRow("3001 ms later") << qint64(3001) << false << false << false;
        // A different size rules the row out in both paths, even with equal times.
        QTest::newRow("other size") << qint64(0) << true << false << false;
    }
    void metadataFreshnessBoundary()
    {
        QFETCH(qint64, delta);
        QFETCH(bool, sizeChanged);
        QFETCH(bool, preloaded);
        QFETCH(bool, queried);
        const QString file = real("work/fresh/f.mkv");
        QVERIFY(QDir().mkpath(real("work/fresh")));
        QVERIFY(makeFile(file, 5));
        // A fixed time makes the distance between file and row exactly delta, whatever the clock
        // says.
        QVERIFY(setModified(file, 1500000000000));
        TaroMediaInfo row;
        row.path = "/Work/fresh/f.mkv";
        row.title = "Fresh";
        row.size = sizeChanged ? 6 : 5;
        row.modified = 1500000000000 + delta;
        // Each data row stores the same path again, so the row of the run before has to be
        // replaced by this one.
        QVERIFY(m_metadata->putInfo(row));

        // A flat listing reads the folder's rows at once and tests them itself.
        const QVariantMap flat
            = run("list", { { "path", "/Work/fresh" }, { "media", "video" }, { "cache", 5 } });
        QCOMPARE(flat.value("files").toList().at(0).toMap().contains("extra"), preloaded);
        // A group's files ask the registry one by one.
        const QVariantMap group = run("list",
            { { "path", groupPath("/Work/fresh", "[1]") }, { "media", "video" }, { "cache", 5 } });
        QCOMPARE(group.value("files").toList().at(0).toMap().contains("extra"), queried);
    }

    // Calls makeItem() directly, which allows passing the user, the picture address and the
    // preloaded rows one by one. The last argument says whether cached information is wanted at
    // all.
    void fileItemsCarryCachedInformation()
    {
        make("work/info", { "plain.mkv", "full.mkv", "norow.mkv" });
        // Written again with 1234 bytes, because the row's size has to equal the size of the file
        // to be used.
        QVERIFY(makeFile(real("work/info/full.mkv"), 1234));
        TaroMediaInfo plain;
        plain.path = "/Work/info/plain.mkv";
        // Just the fields needed to match the empty file. The item built from this row shows which
        // keys are left out when a row has no value for them.
        plain.size = 0;
        plain.modified = modifiedOf(real("work/info/plain.mkv"));
        QVERIFY(m_metadata->putInfo(plain));
        TaroMediaInfo full;
        full.path = "/Work/info/full.mkv";
        full.title = "Full";
        full.artist = "Artist";
        full.album = "Album";
        full.image = "aW1hZ2U=";
        full.duration = 12.5;
        full.width = 640;
        full.height = 360;
        full.size = 1234;
        full.modified = modifiedOf(real("work/info/full.mkv"));
        QVERIFY(m_metadata->putInfo(full));
        // Progress is stored for a user and a path, apart from the metadata row.
        QVERIFY(m_metadata->putRecent("alice", "/Work/info/full.mkv", 42.5));

        const QUrl url("http://127.0.0.1:8888/1234/5678/9012/Work/info/full.(_m_k_v_).jpg");
        const QFileInfo plainFile(real("work/info/plain.mkv"));
        const QFileInfo fullFile(real("work/info/full.mkv"));
        const QFileInfo noRowFile(real("work/info/norow.mkv"));

        QVariantMap item = m_listing->makeItem(
            "video", "", "/Work/info/plain.mkv", plainFile, QUrl(), nullptr, true);
        QCOMPARE(item.value("size").toLongLong(), qint64(0));
        // The title is there even when empty. Artist, album, image, duration, width, height and
        // url are left out when they have no value.
        QCOMPARE(item.value("extra").toMap(), QVariantMap({ { "title", QString("") } }));

        item = m_listing->makeItem(
            "video", "alice", "/Work/info/full.mkv", fullFile, url, nullptr, true);
        QCOMPARE(item.value("name").toString(), QStringLiteral("full.mkv"));
        QCOMPARE(item.value("size").toLongLong(), qint64(1234));
        const QVariantMap extra = item.value("extra").toMap();
        QCOMPARE(extra.value("title").toString(), QStringLiteral("Full"));
        QCOMPARE(extra.value("artist").toString(), QStringLiteral("Artist"));
        QCOMPARE(extra.value("album").toString(), QStringLiteral("Album"));
        QCOMPARE(extra.value("image").toByteArray(), QByteArray("aW1hZ2U="));
        QCOMPARE(extra.value("duration").toDouble(), 12.5);
        QCOMPARE(extra.value("width").toInt(), 640);
        QCOMPARE(extra.value("height").toInt(), 360);
        QCOMPARE(extra.value("progress").toDouble(), 42.5);
        // The address is passed on as it was given, in encoded form; makeItem() does not build it.
        QCOMPARE(extra.value("url").toByteArray(), url.toEncoded());

        // Audio rows are read without the user's progress; bob has none.
        item = m_listing->makeItem(
            "audio", "alice", "/Work/info/full.mkv", fullFile, QUrl(), nullptr, true);
        QVERIFY(!item.value("extra").toMap().contains("progress"));
        item = m_listing->makeItem(
            "video", "bob", "/Work/info/full.mkv", fullFile, QUrl(), nullptr, true);
        QVERIFY(!item.value("extra").toMap().contains("progress"));

        // No row, no extra: not even the picture address.
        item = m_listing->makeItem(
            "video", "", "/Work/info/norow.mkv", noRowFile, url, nullptr, true);
        QVERIFY(!item.contains("extra"));
        // The row exists and fits, but with the last argument false it is not used.
        item = m_listing->makeItem(
            "video", "alice", "/Work/info/full.mkv", fullFile, url, nullptr, false);
        QVERIFY(!item.contains("extra"));

        // Preloaded rows are used without any query: a path they lack gets no extra.
        TaroProcListing::PreloadedRows rows;
        item = m_listing->makeItem(
            "video", "", "/Work/info/full.mkv", fullFile, QUrl(), &rows, true);
        QVERIFY(!item.contains("extra"));
        // Preloaded rows are found by virtual path, not by the real path of the file.
        rows.insert(full.path, full);
        item = m_listing->makeItem(
            "video", "", "/Work/info/full.mkv", fullFile, QUrl(), &rows, true);
        QCOMPARE(item.value("extra").toMap().value("title").toString(), QStringLiteral("Full"));
    }

    void listingHonoursTheCacheCount()
    {
        make("work/counted", { "1.mkv", "2.mkv", "3.mkv" });
        for (const char *name : { "1.mkv", "2.mkv", "3.mkv" })
            putRow(QString("/Work/counted/") + name, real("work/counted/") + name, "p");
        // Counts the files of a reply that carry cached information, which tells how far down the
        // list the limit reached.
        const auto withExtra = [](const QVariantMap &reply) {
            int count = 0;
            for (const QVariant &item : reply.value("files").toList())
                count += item.toMap().contains("extra") ? 1 : 0;
            return count;
        };
        QVariantMap request { { "path", "/Work/counted" }, { "media", "video" } };
        QCOMPARE(withExtra(run("list", request)), 0);
        request.insert("cache", 2);
        QCOMPARE(withExtra(run("list", request)), 2);
        // A limit above the number of files is no error; the three files there are get their
        // information.
        request.insert("cache", 10);
        QCOMPARE(withExtra(run("list", request)), 3);
        // In a group the limit counts from the first file of that group, so here 1.mkv gets
        // information and 2.mkv does not.
        request.insert("path", groupPath("/Work/counted", "[1]"));
        request.insert("cache", 1);
        const QVariantList files = run("list", request).value("files").toList();
        QCOMPARE(files.size(), 3);
        QVERIFY(files.at(0).toMap().contains("extra"));
        QVERIFY(!files.at(1).toMap().contains("extra"));
    }

    // The address of a picture is the host of the request, the session's handler address and the
    // virtual path. Its last part ends in .jpg whatever the type of the file.
    void picturesGetAddressesOfTheSessionsPictureHandler()
    {
        putRow("/Photos/q.png", real("photos/q.png"), "thumb");
        putRow("/Photos/p.jpg", real("photos/p.jpg"), "thumb");
        TaroMemoryListSession session;
        const QVariantMap reply = run(
            session, "list", { { "path", "/Photos" }, { "media", "image" }, { "cache", 10 } });
        const QString uri = session.property("http-image-handler-uri", QVariant()).toString();
        // The handler address has three parts of four digits each, for example /1111/2222/3333.
        QVERIFY(QRegularExpression("^(/\\d{4}){3}$").match(uri).hasMatch());
        QMap<QString, QByteArray> urls;
        for (const QVariant &item : reply.value("files").toList()) {
            const QVariantMap map = item.toMap();
            urls.insert(map.value("name").toString(),
                map.value("extra").toMap().value("url").toByteArray());
        }
        // A file of another type keeps its suffix inside the new name, with underscores between
        // the letters: q.png becomes q.(_p_n_g_).jpg. A name that ends in .jpg already, such as
        // p.jpg, stays as it is.
        QCOMPARE(urls.value("q.png"),
            QByteArray("http://127.0.0.1:8888" + uri.toLatin1() + "/Photos/q.(_p_n_g_).jpg"));
        QCOMPARE(urls.value("p.jpg"),
            QByteArray("http://127.0.0.1:8888" + uri.toLatin1() + "/Photos/p.jpg"));
        // r.cr2 is listed, but no row was stored for it, so it has no extra and therefore no
        // address.
        QVERIFY(urls.contains("r.cr2"));
        QCOMPARE(urls.value("r.cr2"), QByteArray());

        // A session whose picture handler is made elsewhere gives its own address.
        class HandlerSession : public TaroMemoryListSession
        {
        public:
            // Replaces the way a session gets its links. The address returned here must be used as
            // it is, and nothing may be written to the session's property.
            TaroProcPictureLinks pictureLinks() override
            {
                return TaroProcPictureLinks::fromUri("/1111/2222/3333");
            }
        } handled;
        const QVariantMap handledReply = run(
            handled, "browse", { { "path", "/Photos" }, { "media", "image" }, { "cache", 10 } });
        QVERIFY(!handled.property("http-image-handler-uri", QVariant()).isValid());
        // Without this flag the loop would pass silently if q.png were missing from the reply.
        bool seen = false;
        for (const QVariant &item : handledReply.value("items").toList()) {
            const QVariantMap map = item.toMap();
            if (map.value("name") == "q.png") {
                QCOMPARE(map.value("extra").toMap().value("url").toByteArray(),
                    QByteArray("http://127.0.0.1:8888/1111/2222/3333/Photos/q.(_p_n_g_).jpg"));
                seen = true;
            }
        }
        QVERIFY(seen);

        // Without "cache" no handler address is needed.
        TaroMemoryListSession other;
        run(other, "list", { { "path", "/Photos" }, { "media", "image" } });
        QVERIFY(!other.property("http-image-handler-uri", QVariant()).isValid());
    }

    // Songs of one album would mostly give the same cover, so an album adds one sample. A file
    // without an album stands for itself. Here that makes four samples: one for "One", one for
    // "Two", and one each for n1 and n2.
    void folderSamplesTakeOnePicturePerAlbum()
    {
        QStringList songs;
        for (int i = 1; i <= 10; ++i)
            songs << QString("t%1.mp3").arg(i, 2, 10, QLatin1Char('0'));
        make("work/album", songs + QStringList { "x1/one.mp3", "x2/n1.mp3", "x2/n2.mp3" });
        // The picture names the song it belongs to, so the checks can tell that a sample came from
        // album One without fixing which song supplied it.
        for (const QString &song : songs)
            putRow(
                "/Work/album/" + song, real("work/album/" + song), "one-" + song.toLatin1(), "One");
        putRow("/Work/album/x1/one.mp3", real("work/album/x1/one.mp3"), "two", "Two");
        putRow("/Work/album/x2/n1.mp3", real("work/album/x2/n1.mp3"), "n1");
        putRow("/Work/album/x2/n2.mp3", real("work/album/x2/n2.mp3"), "n2");
        // A row whose file is gone gives nothing.
        TaroMediaInfo gone;
        gone.path = "/Work/album/gone.mp3";
        gone.image = "gone";
        QVERIFY(m_metadata->putInfo(gone));

        const TaroFolderPath album = m_files->resolveFolder("", "/Work/album");
        QVERIFY(!album.isNull());
        // With room for three, the folder's own album comes first, then x1, then one of the two
        // files in x2. Which of those two it is stays open.
        QVariantList samples = m_listing->folderSamples(album, 3);
        QCOMPARE(samples.size(), 3);
        QVERIFY(samples.at(0).toByteArray().startsWith("one-t"));
        QCOMPARE(samples.at(1).toByteArray(), QByteArray("two"));
        QVERIFY(samples.at(2).toByteArray() == "n1" || samples.at(2).toByteArray() == "n2");

        // More room than samples gives four, not ten: the other nine songs of album One add
        // nothing.
        samples = m_listing->folderSamples(album, 10);
        QCOMPARE(samples.size(), 4);
        QVERIFY(!samples.contains(QByteArray("gone")));
        QVERIFY(m_listing->folderSamples(album, 0).isEmpty());

        // The same samples seen through a listing of the parent folder, where the limit applies to
        // each subfolder's item.
        const QVariantMap reply = run("list", { { "path", "/Work" }, { "samples", 2 } });
        for (const QVariant &item : reply.value("folders").toList()) {
            const QVariantMap map = item.toMap();
            if (map.value("name") == "album")
                QCOMPARE(map.value("samples").toList().size(), 2);
        }
    }

    void rootItemsCarrySamples()
    {
        make("music", {});
        putRow("/Music/x.mp3", real("music/x.mp3"), "cover-x", "X");
        // Puts back the time that initTestCase gave this folder.
        QVERIFY(setModified(real("music"), 3000000));
        const QVariantList items
            = run("home", { { "media", "audio" }, { "samples", 1 } }).value("folders").toList();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.at(0).toMap().value("samples").toList(), QVariantList({ "cover-x" }));
    }

    // A link is followed when its target stays inside the binding and is left out when it leads
    // elsewhere. This has to hold for listing, counting, opening by path and collecting samples,
    // and each of these is checked.
    void linksOutOfTheBindingAreNotFollowed()
    {
        QVERIFY(makeFile(m_outside.path() + "/far.mkv"));
        QVERIFY(QDir().mkpath(m_outside.path() + "/farfolder"));
        QVERIFY(makeFile(m_outside.path() + "/farfolder/inside.mkv"));
        make("work/links", { "own.mkv", "inner/" });
        QVERIFY(QFile::link(m_outside.path() + "/far.mkv", real("work/links/far.mkv")));
        QVERIFY(QFile::link(m_outside.path() + "/farfolder", real("work/links/farfolder")));
        QVERIFY(QFile::link(real("work/links/own.mkv"), real("work/links/near.mkv")));
        QVERIFY(QFile::link(real("work/links/inner"), real("work/links/nearfolder")));
        // Gives the file behind the outer link a usable row with a picture, so that the samples
        // would show it if the link were followed.
        putRow("/Work/links/farfolder/inside.mkv", m_outside.path() + "/farfolder/inside.mkv",
            "far-picture");

        const QVariantMap reply
            = run("list", { { "path", "/Work/links" }, { "media", "video" }, { "samples", 5 } });
        QCOMPARE(namesOf(reply.value("files")), QStringList({ "near.mkv", "own.mkv" }));
        QCOMPARE(namesOf(reply.value("folders")), QStringList({ "inner", "nearfolder" }));
        const QVariantList work
            = run("list", { { "path", "/Work" }, { "media", "video" } }).value("folders").toList();
        for (const QVariant &item : work) {
            // The entries own.mkv, near.mkv, inner and nearfolder. The two links leading out are
            // missing from the count just as they are from the list.
            if (item.toMap().value("name") == "links")
                QCOMPARE(item.toMap().value("size").toInt(), 4);
        }
        // Not listing the link is not enough: a client could still send its path, and that must
        // fail too.
        QCOMPARE(run("list", { { "path", "/Work/links/farfolder" } }).value("error").toString(),
            QStringLiteral("err.folder"));
        QVERIFY(m_listing->folderSamples(m_files->resolveFolder("", "/Work/links"), 5).isEmpty());
    }

    // Names that can't be turned into a QString and back can't be opened through Qt, so they are
    // left out and a warning is logged. The valid café.mkv must stay in the listing, which shows
    // that the test is for broken encoding and not for characters beyond ASCII.
    void namesTheEncodingCantCarryAreLeftOutAndLoggedOnce()
    {
        // Linux takes any bytes in a name; these two are not UTF-8, the locale's encoding.
        make("work/names", { "plain.mkv", QStringLiteral("caf\u00e9.mkv"), "sub/" });
        // The broken names are appended to this path as raw bytes, since a QString could not carry
        // them. The guard that removes them is set before they are made, so it also runs when a
        // QVERIFY below returns early.
        const QByteArray folder = QFile::encodeName(real("work/names"));
        // QDir can't see them to remove them with the tree.
        const auto removeNames = qScopeGuard([&folder] {
            ::unlink(folder + "/caf\xe9.mkv");
            ::rmdir(folder + "/bad\xff");
            ::unlink(folder + "/.x\xe9.mkv");
        });
        // Uses the system call because QFile would encode the name itself. The single byte E9
        // followed by a dot is not valid UTF-8.
        const int file = ::open(folder + "/caf\xe9.mkv", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(file >= 0);
        ::close(file);
        QVERIFY(::mkdir(folder + "/bad\xff", 0755) == 0);
        const int hidden = ::open(folder + "/.x\xe9.mkv", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(hidden >= 0);
        ::close(hidden);
        // Done after the last entry is made, since each new entry changes the folder's time, and a
        // changed time leads to another message.
        QVERIFY(setModified(real("work/names"), 6000000));

        TaroRecordingLogger log;
        const QVariantMap request { { "path", "/Work/names" }, { "media", "video" } };
        // Each call of run() uses a new session, so the folder is read three times. That the
        // message comes once is therefore not an effect of the session's folder cache.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(namesOf(run("browse", request).value("items")),
                QStringList({ "sub", QStringLiteral("caf\u00e9.mkv"), "plain.mkv" }));
        // Once for the folder, however often it is listed.
        QStringList messages = log.messages("listing");
        QCOMPARE(messages.size(), 1);
        const QString message = messages.first();
        // Two entries are counted, the file and the folder. The third broken name is hidden, would
        // not be listed anyway, and must not be mentioned. The bytes that can't be shown appear as
        // \xE9 and \xFF.
        QVERIFY2(message.startsWith(real("work/names")
                     + ": 2 entries left out of listings, their names are not valid UTF-8 and "
                       "can't be opened by name: "),
            qPrintable(message));
        QVERIFY2(
            message.contains("caf\\xE9.mkv") && message.contains("bad\\xFF"), qPrintable(message));
        QVERIFY2(!message.contains(".x"), qPrintable(message));
        QCOMPARE(log.records().first().level, int(TaroLogWarning));

        // And once more when it changed.
        QVERIFY(setModified(real("work/names"), 7000000));
        // Another time for the folder is enough for a new message, although its entries are the
        // same.
        run("browse", request);
        QCOMPARE(log.messages("listing").size(), 2);
    }

    // With 250 files a client of version 10 gets three folders that stand for files 1 to 100, 101
    // to 200 and 201 to 250. Each has a name for display and a path with just the number, which
    // the client sends back to open the group.
    void largeFoldersComeInGroupsForRecentClients()
    {
        make("work/g250", numbered("v%1.mkv", 1, 250));
        QVariantMap request { { "path", "/Work/g250" }, { "media", "video" } };

        TaroMemoryListSession older;
        // One below the version that knows groups, so the complete list of files is sent.
        older.setProperty("client-version", 9);
        QVariantMap reply = run(older, "list", request);
        QCOMPARE(reply.value("files").toList().size(), 250);
        QVERIFY(!reply.contains("folders"));

        TaroMemoryListSession session;
        session.setProperty("client-version", 10);
        reply = run(session, "list", request);
        QVERIFY(!reply.contains("files"));
        const QVariantList groups = reply.value("folders").toList();
        QCOMPARE(namesOf(groups),
            QStringList({ QString::fromUtf8("[001] » v001"), QString::fromUtf8("[101] » v101"),
                QString::fromUtf8("[201] » v201") }));
        const QList<int> sizes { 100, 100, 50 };
        const QStringList labels { "[001]", "[101]", "[201]" };
        for (int i = 0; i < 3; ++i) {
            const QVariantMap group = groups.at(i).toMap();
            QCOMPARE(group.value("size"), QVariant(sizes.at(i)));
            QCOMPARE(group.value("path").toString(), groupPath("/Work/g250", labels.at(i)));
            QCOMPARE(group.value("type").toString(), QStringLiteral("video-folder"));
            // A group takes its time from its first file: for i = 2 that is number 201, so
            // v201.mkv.
            const QString first = QString("work/g250/v%1.mkv").arg(i * 100 + 1, 3, 10, QChar('0'));
            QCOMPARE(group.value("last-modified").toLongLong(), modifiedOf(real(first)));
            QVERIFY(!group.contains("samples"));
        }
        // The groups are the same for both actions, only the key that holds them differs.
        QCOMPARE(namesOf(run(session, "browse", request).value("items")), namesOf(groups));

        // Version 10 of the client with fewer than 200 files sees the files.
        make("work/g199", numbered("v%1.mkv", 1, 199));
        reply = run(session, "list", { { "path", "/Work/g199" }, { "media", "video" } });
        QCOMPARE(reply.value("files").toList().size(), 199);
    }

    // A group path lists the files of that group and offers the groups directly before and after
    // it, not the whole row of groups. The columns "first" and "last" are file numbers counted
    // from 1.
    void groupPathsListOneGroupBetweenItsNeighbours_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        const QString g1 = QString::fromUtf8("[001] » v001");
        const QString g101 = QString::fromUtf8("[101] » v101");
        const QString g201 = QString::fromUtf8("[201] » v201");
        QTest::newRow("[101]") << "[101]" << 101 << 200 << QStringList { g1 }
                               << QStringList { g201 };
        QTest::newRow("[201]") << "[201]" << 201 << 250 << QStringList { g101 } << QStringList();
        QTest::newRow("[001]") << "[001]" << 1 << 100 << QStringList() << QStringList { g101 };
        // The number is read as a value, so leading zeros are not needed.
        QTest::newRow("[1]") << "[1]" << 1 << 100 << QStringList() << QStringList { g101 };
        // A number inside a group selects that group: 150 lies in 101 to 200.
        QTest::newRow("[150] is in the second group")
            << "[150]" << 101 << 200 << QStringList { g1 } << QStringList { g201 };
        // There are no files from 901 on, so none are listed. The group offered before it covers
        // the last hundred files, 151 to 250, and so does not start at 201 as the regular one
        // would. First 0 and last -1 mark the empty range.
        QTest::newRow("[901] past the end")
            << "[901]" << 0 << -1 << QStringList { QString::fromUtf8("[151] » v151") }
            << QStringList();
    }
    void groupPathsListOneGroupBetweenItsNeighbours()
    {
        QFETCH(QString, label);
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        make("work/g250", numbered("v%1.mkv", 1, 250));
        // numbered() is called only for a real range; the row past the end has 0 as its first
        // number and expects no files.
        const QStringList files = first > 0 ? numbered("v%1.mkv", first, last) : QStringList();
        // The version of the client does not matter for a group path.
        TaroMemoryListSession session;
        const QVariantMap request { { "path", groupPath("/Work/g250", label) },
            { "media", "video" } };

        const QVariantMap listed = run(session, "list", request);
        QVERIFY(!listed.contains("error"));
        // "list" has one place for folders, so both neighbours end up there together. "browse"
        // keeps them on either side of the files, as the check below shows.
        QCOMPARE(namesOf(listed.value("folders")), before + after);
        QCOMPARE(namesOf(listed.value("files")), files);
        const QVariantMap browsed = run(session, "browse", request);
        QCOMPARE(namesOf(browsed.value("items")), before + files + after);
    }

    // Zero selects no group: all 250 files come at once, together with the real subfolder and
    // without neighbouring groups.
    void groupNumberZeroListsTheWholeFolder()
    {
        make("work/g250", numbered("v%1.mkv", 1, 250) + QStringList { "extras/" });
        TaroMemoryListSession session;
        QVariantMap reply = run(
            session, "list", { { "path", groupPath("/Work/g250", "[0]") }, { "media", "video" } });
        QCOMPARE(namesOf(reply.value("folders")), QStringList({ "extras" }));
        QCOMPARE(reply.value("files").toList().size(), 250);
        // A number too large for an int does the same.
        reply = run(session, "list",
            { { "path", groupPath("/Work/g250", "[99999999999]") }, { "media", "video" } });
        QCOMPARE(reply.value("files").toList().size(), 250);
    }

    // Labels are as wide as the number that starts the last group needs. With 1000 files the last
    // group starts at 901, so three digits do; file 1001 opens an eleventh group at 1001, and all
    // labels get a fourth digit.
    void labelWidthFollowsTheFileCount_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("groups");
        QTest::addColumn<QString>("firstLabel");
        QTest::addColumn<QString>("lastLabel");
        QTest::newRow("1000 files") << 1000 << 10 << "[001]"
                                    << "[901]";
        QTest::newRow("1001 files") << 1001 << 11 << "[0001]"
                                    << "[1001]";
    }
    void labelWidthFollowsTheFileCount()
    {
        QFETCH(int, count);
        QFETCH(int, groups);
        QFETCH(QString, firstLabel);
        QFETCH(QString, lastLabel);
        const QString folder = QString("work/n%1").arg(count);
        QStringList names;
        // Four digits keep the order by name equal to the order by number up to 1001.
        for (int i = 1; i <= count; ++i)
            names << QString("f%1.mkv").arg(i, 4, 10, QLatin1Char('0'));
        make(folder, names);
        TaroMemoryListSession session;
        session.setProperty("client-version", 10);
        // Cuts off "work/", so work/n1000 becomes /Work/n1000.
        const QString virtualFolder = "/Work/" + folder.mid(5);
        const QVariantList items
            = run(session, "list", { { "path", virtualFolder }, { "media", "video" } })
                  .value("folders")
                  .toList();
        QCOMPARE(items.size(), groups);
        QCOMPARE(
            items.first().toMap().value("path").toString(), groupPath(virtualFolder, firstLabel));
        QCOMPARE(
            items.last().toMap().value("path").toString(), groupPath(virtualFolder, lastLabel));
        // The display name is the label, a space and a text about the group's first file. The path
        // has the label alone.
        QVERIFY(items.last().toMap().value("name").toString().startsWith(lastLabel + " "));

        // The group path given back lists the last group.
        const QVariantMap last = run(session, "list",
            { { "path", groupPath(virtualFolder, lastLabel) }, { "media", "video" } });
        // What remains for the last group: 1000 - 9 * 100 = 100 files, or 1001 - 10 * 100 = 1
        // file.
        QCOMPARE(last.value("files").toList().size(), count - (groups - 1) * 100);
    }

    // The text after the number describes the first file of the group by what the list is sorted
    // by: its name, its date or its size. Pictures get the number alone.
    void groupLabelsFollowKindAndSort_data()
    {
        QTest::addColumn<QString>("media");
        QTest::addColumn<QString>("sort");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("pictures: bare labels") << "image"
                                               << "" << QStringList { "[001]", "[101]", "[201]" };
        QTest::newRow("by name") << "video"
                                 << "name"
                                 << QStringList { QString::fromUtf8("[001] » s001"),
                                        QString::fromUtf8("[101] » s101"),
                                        QString::fromUtf8("[201] » s201") };
        // The first files of the groups are 0, 100 and 200 seconds older than 21:05:00, that is
        // 21:05:00, 21:03:20 and 21:01:40, and the seconds are dropped.
        QTest::newRow("newest first: date with - for /")
            << "video"
            << "new"
            << QStringList { QString::fromUtf8("[001] » 12-31-12 9:05 PM"),
                   QString::fromUtf8("[101] » 12-31-12 9:03 PM"),
                   QString::fromUtf8("[201] » 12-31-12 9:01 PM") };
        // Sizes use steps of 1000 and are cut, not rounded: 734567 bytes give 734KB and 1402123456
        // give 1,402MB.
        QTest::newRow("largest first: sizes")
            << "video"
            << "max"
            << QStringList { QString::fromUtf8("[001] » 1,402MB"),
                   QString::fromUtf8("[101] » 734KB"), QString::fromUtf8("[201] » 999B") };
        // Sort keys are compared with their case, so "Name" is not known. The files are then in
        // name order, but the labels show sizes.
        QTest::newRow("unknown key: size of the first by name")
            << "video"
            << "Name"
            << QStringList { QString::fromUtf8("[001] » 1,402MB"),
                   QString::fromUtf8("[101] » 99KB"), QString::fromUtf8("[201] » 999B") };
    }
    void groupLabelsFollowKindAndSort()
    {
        QFETCH(QString, media);
        QFETCH(QString, sort);
        QFETCH(QStringList, labels);
        // The 250 files with their sizes and times are made once and used again by the later data
        // rows.
        if (!QFileInfo::exists(real("work/labels"))) {
            // s001 largest and newest; the largest first are s001..s250 by rank.
            QVERIFY(QDir().mkpath(real("work/labels")));
            for (int rank = 1; rank <= 250; ++rank) {
                qint64 size;
                // Sizes fall with the rank, so name order and size order agree. The first files of
                // the groups, ranks 1, 101 and 201, get the sizes that appear in the labels; the
                // ranks between only have to fit: 2 to 100 have about 2000000 bytes, 102 to 200
                // under 99000, 202 to 250 under 700.
                if (rank == 1)
                    size = 1402123456;
                else if (rank <= 100)
                    size = 2000000 - rank;
                else if (rank == 101)
                    size = 99999;
                else if (rank <= 200)
                    size = 99000 - rank;
                else if (rank == 201)
                    size = 999;
                else
                    size = 900 - rank;
                const QString path
                    = real(QString("work/labels/s%1.mkv").arg(rank, 3, 10, QLatin1Char('0')));
                QVERIFY(makeFile(path, size));
                // Each rank is one second older than the one before, and rank 1 has exactly the
                // time of the constant. The factor turns seconds into milliseconds.
                QVERIFY(setModified(path, (kNewYearsEve - rank + 1) * 1000));
            }
            // Pictures for the data row that asks for "image". The other rows ask for "video" and
            // do not see them.
            make("work/labels", numbered("p%1.jpg", 1, 250));
        }
        // 734KB: the 101st largest has 734567 bytes when sorted by size.
        QVERIFY(QFile::resize(real("work/labels/s101.mkv"), sort == "max" ? 734567 : 99999));
        // Resizing changes the file's time, so it is set back to what rank 101 had: 101 - 1 = 100
        // seconds before the constant.
        QVERIFY(setModified(real("work/labels/s101.mkv"), (kNewYearsEve - 100) * 1000));
        TaroMemoryListSession session;
        session.setProperty("client-version", 10);
        const QVariantList groups = run(
            session, "list", { { "path", "/Work/labels" }, { "media", media }, { "sort", sort } })
                                        .value("folders")
                                        .toList();
        QCOMPARE(namesOf(groups), labels);
    }

    // The number of samples also limits how many files of a group are looked at. With 2, those are
    // v001 and v002 in the first group. Only v002 has a picture, and v003 is not tried in place of
    // v001.
    void groupSamplesComeFromTheGroupsFirstFiles()
    {
        make("work/s250", numbered("v%1.mkv", 1, 250));
        putRow("/Work/s250/v002.mkv", real("work/s250/v002.mkv"), "second");
        putRow("/Work/s250/v003.mkv", real("work/s250/v003.mkv"), "third");
        putRow("/Work/s250/v102.mkv", real("work/s250/v102.mkv"), "");
        TaroMemoryListSession session;
        session.setProperty("client-version", 10);
        const QVariantList groups = run(
            session, "list", { { "path", "/Work/s250" }, { "media", "video" }, { "samples", 2 } })
                                        .value("folders")
                                        .toList();
        QCOMPARE(namesOf(groups).size(), 3);
        QCOMPARE(groups.at(0).toMap().value("samples").toList(), QVariantList({ "second" }));
        // An empty stored picture still counts as a sample.
        QCOMPARE(groups.at(1).toMap().value("samples").toList().size(), 1);
        // No row was stored for a file of the third group, so the key is missing rather than
        // holding an empty list.
        QVERIFY(!groups.at(2).toMap().contains("samples"));
    }
};

// The class declares Q_OBJECT in a source file, not in a header, so the code moc generates for it
// has to be included here, after the class.
TARO_LIST_TEST_MAIN(TestListing)
#include "tst_listing.moc"
