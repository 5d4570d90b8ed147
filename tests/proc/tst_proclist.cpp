/*
 * Creates real folders, binds them with different media types and allowed users, and compares the
 * names, sizes, groups and extras in the replies. initTestCase() sets up registries, bindings and
 * server once; a test then makes its own folders, logs in with login() and posts through list().
 * Files and rows stay for the rest of the run, so tests use separate folder names, except that the
 * gzip test reads the g250 folder made by largeFoldersComeInGroups(). The client version given at
 * login decides whether a large folder comes as plain files or in groups.
 */
#include "av/taromediafilters.h"
#include "core/tarojson.h"
#include "handlers/tarohttpimagehandler.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroproclist.h"
#include "support/tarolisttestenv.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/taroproctestfixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using TaroProcTest::groupPath;
using TaroProcTest::makeFile;
using TaroProcTest::namesOf;
using TaroProcTest::numbered;
using TaroProcTest::setModified;

namespace {

// 2012-12-31 21:05:00 UTC.
const qint64 kNewYearsEve = 1356987900;

// The name expected for a group: lead("[101]", "v101") gives "[101] » v101". The text describes
// the group's first file by name, date or size, depending on the sort. The separator is not ASCII,
// so it is decoded as UTF-8.
QString lead(const QString &label, const QString &text)
{
    return label + QString::fromUtf8(" » ") + text;
}

} // namespace

// "/proc/list" on a running server on 127.0.0.1, over real folders and metadata rows.
class TestProcList : public TaroProcTestFixture
{
    Q_OBJECT

private:
    // Stores a row for an existing file as if it had been read before. modifiedDelta, in
    // milliseconds, moves the row's time away from the file's, which makes the row look more or
    // less out of date. A failing QVERIFY in here leaves only this helper; the calling test goes
    // on but is marked as failed.
    void putRow(const QString &virtualPath, const QString &relative, const QByteArray &image,
        qint64 modifiedDelta = 0)
    {
        TaroMediaInfo row = rowFor(virtualPath, real(relative));
        row.image = image;
        row.duration = 30;
        row.modified += modifiedDelta;
        QVERIFY(m_metadata->putInfo(row));
    }

    // A logged-in client: a session of the account (none for ""), of that client version.
    QByteArray login(const QString &user = QString(), int clientVersion = 10)
    {
        const QSharedPointer<TaroNetSession> session = openSession(user);
        // Version 10 gets a folder of more than 100 files as groups, version 9 gets the same files
        // in one list. Tests that need the plain list of a large folder log in with 9.
        session->setProperty("client-version", clientVersion);
        return session->id();
    }

    // Action and session are passed on separately, so a caller's map holds only the other fields,
    // and one map can serve both "list" and "browse".
    QVariantMap list(
        const QByteArray &session, const QString &action, QVariantMap request = QVariantMap())
    {
        return command("/proc/list", session, action, request);
    }

private slots:
    void initTestCase()
    {
        // The expected labels contain dates and numbers in en_US form, such as "1,402MB". Another
        // locale stops the run here and not in the label tests.
        QCOMPARE(QLocale::system().name(), QStringLiteral("en_US"));
        openRegistries();

        // A name ending in "/" makes a folder. The set mixes video, audio, text and a hidden file,
        // so a listing has something to leave out.
        make("movies", { "a.mkv", "b.mp4", "song.mp3", "notes.txt", ".hidden.mkv", "sub/" });
        make("music", { "x.mp3", "y.flac" });
        make("private", { "z.mkv" });
        make("photos", numbered("p%1.jpg", 1, 250));
        m_files->createBinding("Movies", real("movies"), "video");
        m_files->createBinding("Music", real("music"), "audio");
        // Alice is refused this binding, while bob and a session without an account see it.
        QVERIFY(
            m_files->createBinding("Private", real("private"), "video").setAllowedUsers({ "bob" }));
        m_files->createBinding("Photos", real("photos"), "image");
        // The folder "gone" is not created. The binding exists, but home leaves it out, and a path
        // below it answers err.folder.
        m_files->createBinding("Gone", real("gone"), "video");

        startServer(new TaroProcList(
            QRegularExpression(QStringLiteral("/proc/list")), m_files, m_metadata));
    }

    void cleanupTestCase() { stopServer(); }

    void everyActionNeedsALiveSession_data()
    {
        QTest::addColumn<QString>("action");
        // "unknown" is in the list because the session is checked before the action: without a
        // live session it must give a session error, not err.action.
        for (const char *action : { "home", "list", "browse", "unknown" })
            QTest::newRow(action) << action;
    }
    void everyActionNeedsALiveSession()
    {
        QFETCH(QString, action);
        QVariantMap reply = list(QByteArray(), action);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("err.session.none"));
        QVERIFY(!reply.contains("folders") && !reply.contains("items"));
        // An id that did not come from login() is reported differently from a missing one.
        reply = list("1234123412341234", action);
        QCOMPARE(reply.value("error").toString(), QStringLiteral("err.session.invalid"));
        QVERIFY(!reply.contains("folders") && !reply.contains("items"));
    }

    void unknownActionIsRefused()
    {
        // One letter more than "list", so the action has to match as a whole and not by its
        // beginning.
        const QVariantMap reply = list(login(), "lists");
        QCOMPARE(reply.value("error").toString(), QStringLiteral("err.action"));
    }

    void homeListsTheBindingsOfTheUser_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("names");
        // The names come sorted: Photos precedes Private although its binding was created later.
        // Gone is missing because it has no folder.
        QTest::newRow("no account") << ""
                                    << "home" << QVariantMap() << "folders"
                                    << QStringList { "Movies", "Music", "Photos", "Private" };
        // "home" takes no notice of the path: Alice gets her bindings and no error, although the
        // path names one she may not open.
        QTest::newRow("alice") << "alice"
                               << "home" << QVariantMap { { "path", "/Private" } } << "folders"
                               << QStringList { "Movies", "Music", "Photos" };
        // Without a path, "browse" answers with the same bindings as home, but under "items".
        QTest::newRow("bob, browse") << "bob"
                                     << "browse" << QVariantMap() << "items"
                                     << QStringList { "Movies", "Music", "Photos", "Private" };
        // "list" of "/" is the home listing too, and the media type limits it to the bindings of
        // that type.
        QTest::newRow("audio") << ""
                               << "list" << QVariantMap { { "media", "audio" }, { "path", "/" } }
                               << "folders" << QStringList { "Music" };
    }
    void homeListsTheBindingsOfTheUser()
    {
        QFETCH(QString, user);
        QFETCH(QString, action);
        QFETCH(QVariantMap, request);
        QFETCH(QString, key);
        QFETCH(QStringList, names);
        const QVariantMap reply = list(login(user), action, request);
        QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
        QCOMPARE(namesOf(reply.value(key)), names);
        // first() needs a list that is not empty. The comparison above ensures it, as the expected
        // names are never empty and a mismatch leaves the function.
        const QVariantMap first = reply.value(key).toList().first().toMap();
        QCOMPARE(first.value("path").toString(), "/" + names.first());
    }

    void unresolvableFoldersAnswerErrFolder_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("path");
        // The path would lead to an existing binding if ".." were followed, so the refusal is due
        // to that part.
        QTest::newRow("parent part") << ""
                                     << "/Movies/../Music";
        QTest::newRow("parent only") << ""
                                     << "/..";
        QTest::newRow("unknown binding") << ""
                                         << "/Nope";
        // The same error as for an unknown binding, so the answer does not tell alice that Private
        // exists. The rows below check that a sub-folder or a group path does not get round this.
        QTest::newRow("forbidden binding") << "alice"
                                           << "/Private";
        QTest::newRow("below a forbidden binding") << "alice"
                                                   << "/Private/sub";
        QTest::newRow("group of a forbidden binding") << "alice" << groupPath("/Private", "[1]");
        QTest::newRow("missing folder") << ""
                                        << "/Movies/nothing";
        QTest::newRow("below a binding without folder") << ""
                                                        << "/Gone/sub";
    }
    void unresolvableFoldersAnswerErrFolder()
    {
        QFETCH(QString, user);
        QFETCH(QString, path);
        const QByteArray session = login(user);
        for (const char *action : { "list", "browse" }) {
            const QVariantMap reply = list(session, action, { { "path", path } });
            QCOMPARE(reply.value("error").toString(), QStringLiteral("err.folder"));
            QVERIFY(
                !reply.contains("items") && !reply.contains("folders") && !reply.contains("files"));
        }
    }

    void extensionTablesPickTheMediaFiles()
    {
        QStringList names;
        // A filter such as "*.mkv" loses its star and becomes the file "f.mkv". Extensions found
        // in both tables would give the same name twice, so duplicates are removed below. "*.MKV"
        // adds a second file that differs only in case, which needs a file system that tells the
        // two apart.
        for (const QString &filter :
            videoFileFilters() + audioFileFilters() + QStringList { "*.srt", "*.jpg", "*.MKV" })
            names << "f" + filter.mid(1);
        names.removeDuplicates();
        make("movies/ext", names);
        // A version 10 client would get groups here and no "files", as there are far more than 100
        // matches.
        const QByteArray session = login(QString(), 9);
        const auto files = [&](const QString &media) {
            return namesOf(list(session, "list", { { "path", "/Movies/ext" }, { "media", media } })
                               .value("files"));
        };
        const QStringList video = files("video");
        // One file for each of the 221 video extensions, plus f.MKV, which shows that the match
        // ignores case.
        QCOMPARE(video.size(), 221 + 1);
        QCOMPARE(video.first(), QStringLiteral("f.264"));
        QCOMPARE(video.last(), QStringLiteral("f.zmv"));
        QVERIFY(video.contains("f.MKV"));
        const QStringList audio = files("audio");
        QCOMPARE(audio.size(), 216);
        QCOMPARE(audio.first(), QStringLiteral("f.3ga"));
        QCOMPARE(audio.last(), QStringLiteral("f.zvr"));
        for (const char *both : { "f.mod", "f.mgv", "f.tsp" }) {
            QVERIFY(video.contains(both));
            QVERIFY(audio.contains(both));
        }
        const QStringList all = files("media");
        // The three extensions that are in both tables count once, and f.MKV adds one: 221 + 216 -
        // 3 + 1 = 435.
        QCOMPARE(all.size(), 221 + 216 - 3 + 1);
        QVERIFY(!all.contains("f.srt"));
        QVERIFY(!all.contains("f.jpg"));
        const QStringList pictures = files("image");
        QVERIFY(pictures.contains("f.jpg"));
        QVERIFY(!pictures.contains("f.mkv"));

        // 222 video files for a client of version 10: three groups.
        const QVariantList groups
            = list(login(), "list", { { "path", "/Movies/ext" }, { "media", "video" } })
                  .value("folders")
                  .toList();
        // The text is only "f" because a group's label drops the extension of its first file. The
        // last group holds 222 - 200 = 22 files.
        QCOMPARE(namesOf(groups),
            QStringList({ lead("[001]", "f"), lead("[101]", "f"), lead("[201]", "f") }));
        QCOMPARE(groups.last().toMap().value("size").toInt(), 22);
    }

    void sortKeysOrderTheListing_data() { addSortKeyRows(); }
    void sortKeysOrderTheListing()
    {
        QFETCH(QString, sort);
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        // This function runs once for each sort key, and the folder made for the first row serves
        // the others.
        if (!QFileInfo::exists(real("movies/sorted")))
            makeSortedFolder("movies/sorted");
        const QVariantMap reply = list(login(), "list",
            { { "path", "/Movies/sorted" }, { "media", "video" }, { "sort", sort } });
        QCOMPARE(namesOf(reply.value("files")), files);
        QCOMPARE(namesOf(reply.value("folders")), folders);
    }

    void subfolderCountsFollowTheCountRule()
    {
        // Seven of these entries count: the three videos and the folders d1 to d4. Text, subtitles
        // and the two hidden entries do not.
        make("movies/counts/rule",
            { "1.mkv", "2.avi", "3.mp4", "x.txt", "y.srt", "d1/", "d2/", "d3/", "d4/", ".h.mkv",
                ".hidden/" });
        make("movies/counts/hidden", { ".a.mkv", ".b.mkv" });
        // A hidden file gets a stored picture, so that the missing "samples" below cannot be put
        // down to a missing row.
        putRow("/Movies/counts/hidden/.a.mkv", "movies/counts/hidden/.a.mkv", "picture");
        for (int i = 1; i <= 3; ++i)
            make("movies/counts/s" + QString::number(i), { "1.mkv" });
        const QByteArray session = login();
        QVariantList folders = list(session, "list",
            { { "path", "/Movies/counts" }, { "media", "video" }, { "samples", 3 } })
                                   .value("folders")
                                   .toList();
        QCOMPARE(namesOf(folders), QStringList({ "hidden", "rule", "s1", "s2", "s3" }));
        QCOMPARE(folders.at(0).toMap().value("size").toInt(), 0);
        QVERIFY(!folders.at(0).toMap().contains("samples"));
        QCOMPARE(folders.at(1).toMap().value("size").toInt(), 7);

        folders = list(session, "list",
            { { "path", "/Movies/counts" }, { "media", "video" }, { "cache-folders", 3 } })
                      .value("folders")
                      .toList();
        // With "cache-folders" at 3, only the first three folders carry a size, here hidden, rule
        // and s1; s2 and s3 come without the key.
        for (int i = 0; i < folders.size(); ++i)
            QCOMPARE(folders.at(i).toMap().contains("size"), i < 3);
    }

    void folderCacheFollowsAddedFiles()
    {
        make("movies/cache", { "a.mkv", "b.mkv" });
        // A time far in the past, so that the time the folder gets when a file is added is sure to
        // differ.
        QVERIFY(setModified(real("movies/cache"), 1000000));
        const QByteArray id = login();
        const QSharedPointer<TaroNetSession> session = m_server->session(id);
        const QVariantMap request { { "path", "/Movies/cache" }, { "media", "video" } };
        QCOMPARE(
            namesOf(list(id, "list", request).value("files")), QStringList({ "a.mkv", "b.mkv" }));
        const QString signature = session->property("proc-list-folder-signature").toString();
        // The signature joins the media type, the real folder and its modification time in
        // milliseconds, among others. The same request on an unchanged folder thus gives the same
        // text.
        QCOMPARE(signature, "video|0|" + real("movies/cache") + "|1000000");

        // Adding a file changes the folder's modification time. The signature then no longer fits,
        // and the same session must see the new file instead of its earlier listing.
        QVERIFY(makeFile(real("movies/cache/c.mkv")));
        QCOMPARE(namesOf(list(id, "list", request).value("files")),
            QStringList({ "a.mkv", "b.mkv", "c.mkv" }));
        QVERIFY(session->property("proc-list-folder-signature").toString() != signature);
    }

    void cachedInformationRespectsTheFreshnessBoundary()
    {
        make("movies/fresh", { "early.mkv", "edge.mkv", "late.mkv" });
        // The files get one common time before the rows are made, because putRow() counts its
        // delta from the file's time.
        for (const char *name : { "early.mkv", "edge.mkv", "late.mkv" })
            QVERIFY(setModified(real("movies/fresh/") + name, 1500000000000));
        // The three deltas lie just inside, exactly on and just outside 3000 ms. The first is
        // negative, so a row older than its file is covered as well.
        putRow("/Movies/fresh/early.mkv", "movies/fresh/early.mkv", "e", -2999);
        putRow("/Movies/fresh/edge.mkv", "movies/fresh/edge.mkv", "d", 3000);
        putRow("/Movies/fresh/late.mkv", "movies/fresh/late.mkv", "l", 3001);
        const QByteArray session = login();
        // Names the items that carry "extra", that is, those for which a stored row was accepted.
        const auto withExtra = [&](const QString &path) {
            QStringList names;
            const QVariantMap reply = list(
                session, "browse", { { "path", path }, { "media", "video" }, { "cache", 10 } });
            for (const QVariant &item : reply.value("items").toList()) {
                if (item.toMap().contains("extra"))
                    names << item.toMap().value("name").toString();
            }
            return names;
        };
        // The folder's rows read at once must lie closer than 3000 ms; a row asked for alone
        // may lie 3000 ms away.
        QCOMPARE(withExtra("/Movies/fresh"), QStringList({ "early.mkv" }));
        // edge.mkv is accepted only on the group path, where the limit itself still counts;
        // late.mkv, one millisecond further, is refused on both paths.
        QCOMPARE(
            withExtra(groupPath("/Movies/fresh", "[1]")), QStringList({ "early.mkv", "edge.mkv" }));

        const QVariantMap item = list(
            session, "list", { { "path", "/Movies/fresh" }, { "media", "video" }, { "cache", 1 } })
                                     .value("files")
                                     .toList()
                                     .first()
                                     .toMap();
        // first() is early.mkv, as files come in name order. Its title is the file name without
        // the extension; image and duration are the values that putRow() stored.
        QCOMPARE(item.value("extra").toMap().value("title").toString(), QStringLiteral("early"));
        QCOMPARE(item.value("extra").toMap().value("image").toString(), QStringLiteral("e"));
        QCOMPARE(item.value("extra").toMap().value("duration").toDouble(), 30.0);
    }

    void foldersCarrySamples()
    {
        make("music/album", { "t1.mp3", "t2.mp3", "extra/t3.mp3" });
        putRow("/Music/album/t1.mp3", "music/album/t1.mp3", "cover-1");
        putRow("/Music/album/t2.mp3", "music/album/t2.mp3", "cover-2");
        // This file lies one level below the album. Three samples can only come together if
        // sub-folders are searched too, since album itself holds two files.
        putRow("/Music/album/extra/t3.mp3", "music/album/extra/t3.mp3", "cover-3");
        const QVariantList folders = list(
            login(), "list", { { "path", "/Music" }, { "media", "audio" }, { "samples", 3 } })
                                         .value("folders")
                                         .toList();
        QCOMPARE(namesOf(folders), QStringList({ "album" }));
        QCOMPARE(folders.first().toMap().value("samples").toList().size(), 3);
    }

    void largeFoldersComeInGroups()
    {
        make("movies/g250", numbered("v%1.mkv", 1, 250));
        // The older client gets the 250 files at once and no "folders" key.
        QVariantMap reply = list(
            login(QString(), 9), "list", { { "path", "/Movies/g250" }, { "media", "video" } });
        QCOMPARE(reply.value("files").toList().size(), 250);
        QVERIFY(!reply.contains("folders"));

        const QByteArray session = login();
        reply = list(session, "list", { { "path", "/Movies/g250" }, { "media", "video" } });
        QVERIFY(!reply.contains("files"));
        const QVariantList groups = reply.value("folders").toList();
        QCOMPARE(namesOf(groups),
            QStringList({ lead("[001]", "v001"), lead("[101]", "v101"), lead("[201]", "v201") }));
        const QStringList labels { "[001]", "[101]", "[201]" };
        const QList<int> sizes { 100, 100, 50 };
        for (int i = 0; i < groups.size(); ++i) {
            // The sizes add up to the 250 files. Each path is the folder plus the group's label,
            // so a client can send it back unchanged to open the group.
            QCOMPARE(groups.at(i).toMap().value("size").toInt(), sizes.at(i));
            QCOMPARE(groups.at(i).toMap().value("path").toString(),
                groupPath("/Movies/g250", labels.at(i)));
        }

        // Group [101]: its files between the items of the neighbouring groups.
        const QVariantMap request { { "path", groupPath("/Movies/g250", "[101]") },
            { "media", "video" } };
        reply = list(session, "list", request);
        // "list" keeps the neighbouring groups apart from the files, while "browse" below puts
        // them into one list: previous group, files, next group.
        QCOMPARE(namesOf(reply.value("folders")),
            QStringList({ lead("[001]", "v001"), lead("[201]", "v201") }));
        QCOMPARE(namesOf(reply.value("files")), numbered("v%1.mkv", 101, 200));
        reply = list(session, "browse", request);
        QCOMPARE(namesOf(reply.value("items")),
            QStringList { lead("[001]", "v001") } + numbered("v%1.mkv", 101, 200)
                + QStringList { lead("[201]", "v201") });
        reply = list(session, "browse",
            { { "path", groupPath("/Movies/g250", "[201]") }, { "media", "video" } });
        // The last group has no next neighbour, so only the previous one is added, in front.
        QCOMPARE(namesOf(reply.value("items")),
            QStringList { lead("[101]", "v101") } + numbered("v%1.mkv", 201, 250));
        reply = list(session, "browse",
            { { "path", groupPath("/Movies/g250", "[901]") }, { "media", "video" } });
        // A number past the end gives no files, only a way back to the last hundred: 250 - 100 + 1
        // = 151.
        QCOMPARE(namesOf(reply.value("items")), QStringList({ lead("[151]", "v151") }));
    }

    void labelWidthGrowsPastOneThousandFiles_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        // The labels are as wide as the last group's number needs, but at least three digits. With
        // 1000 files the last group starts at 901; one more file starts a group at 1001, and then
        // the first label becomes "[0001]".
        QTest::newRow("1000") << 1000 << "[001]"
                              << "[901]";
        QTest::newRow("1001") << 1001 << "[0001]"
                              << "[1001]";
    }
    void labelWidthGrowsPastOneThousandFiles()
    {
        QFETCH(int, count);
        QFETCH(QString, first);
        QFETCH(QString, last);
        const QString folder = "movies/n" + QString::number(count);
        // Four digits in the names keep name order equal to number order up to f1001.
        make(folder, numbered("f%1.mkv", 1, count, 4));
        const QVariantList groups = list(login(), "list",
            { { "path", "/Movies/n" + QString::number(count) }, { "media", "video" } })
                                        .value("folders")
                                        .toList();
        // Rounded up: 1000 files give 1099 / 100 = 10 groups and 1001 files give 1100 / 100 = 11.
        QCOMPARE(groups.size(), (count + 99) / 100);
        QVERIFY(groups.first().toMap().value("path").toString().endsWith("/\t" + first + "\t"));
        QVERIFY(groups.last().toMap().value("path").toString().endsWith("/\t" + last + "\t"));
    }

    void picturesAndDatesLabelTheirGroups()
    {
        // Pictures: bare labels, and picture addresses under the session's picture handler.
        const QByteArray session = login();
        putRow("/Photos/p001.jpg", "photos/p001.jpg", "thumb");
        QVariantMap reply = list(session, "list", { { "path", "/Photos" }, { "media", "image" } });
        QCOMPARE(namesOf(reply.value("folders")), QStringList({ "[001]", "[101]", "[201]" }));
        reply = list(session, "list",
            { { "path", groupPath("/Photos", "[001]") }, { "media", "image" }, { "cache", 1 } });
        const QString uri
            = m_server->session(session)->property("http-image-handler-uri").toString();
        QVERIFY(!uri.isEmpty());
        // The address is made of host and port, the prefix kept in the session, and the picture's
        // virtual path.
        QCOMPARE(reply.value("files").toList().first().toMap().value("extra").toMap().value("url"),
            QVariant(QString("http://127.0.0.1:%1%2/Photos/p001.jpg").arg(m_port).arg(uri)));
        // The address reaches the session's picture handler.
        QVERIFY(qobject_cast<TaroHttpImageHandler *>(
            m_server->matchHandler("HTTP", uri + "/Photos/p001.jpg").data()));

        // Newest first: the first file's date in the system locale, "/" written as "-".
        make("movies/dated", numbered("d%1.mkv", 1, 201));
        // Each file is one minute older than the one before, so newest first equals name order.
        // d101 is 100 minutes before 21:05, at 19:25, and d201 is 200 minutes before, at 17:45.
        // The factor 1000 turns seconds into milliseconds.
        for (int i = 1; i <= 201; ++i)
            QVERIFY(setModified(real(QString("movies/dated/d%1.mkv").arg(i, 3, 10, QChar('0'))),
                (kNewYearsEve - 60 * (i - 1)) * 1000));
        reply = list(session, "list",
            { { "path", "/Movies/dated" }, { "media", "video" }, { "sort", "new" } });
        // The expected hours are those of UTC, so the test relies on running in that time zone.
        QCOMPARE(namesOf(reply.value("folders")),
            QStringList({ lead("[001]", "12-31-12 9:05 PM"), lead("[101]", "12-31-12 7:25 PM"),
                lead("[201]", "12-31-12 5:45 PM") }));

        // Largest first: sizes in the locale's grouping.
        make("movies/sized", numbered("s%1.mkv", 1, 201));
        QVERIFY(QFile::resize(real("movies/sized/s001.mkv"), 1402123456));
        QVERIFY(QFile::resize(real("movies/sized/s002.mkv"), 734567));
        // These 98 files have 1003 to 1100 bytes. With the two larger ones they fill the first
        // group, so s101 with 999 bytes leads the second; the untouched files are empty and give
        // "0B". The 1402123456 bytes of s001 show as "1,402MB", so a megabyte is 1,000,000 bytes
        // here.
        for (int i = 3; i <= 100; ++i)
            QVERIFY(QFile::resize(
                real(QString("movies/sized/s%1.mkv").arg(i, 3, 10, QChar('0'))), 1000 + i));
        QVERIFY(QFile::resize(real("movies/sized/s101.mkv"), 999));
        reply = list(session, "list",
            { { "path", "/Movies/sized" }, { "media", "video" }, { "sort", "max" } });
        QCOMPARE(namesOf(reply.value("folders")),
            QStringList({ lead("[001]", "1,402MB"), lead("[101]", "999B"), lead("[201]", "0B") }));
    }

    void largeRepliesAreCompressedForClientsThatAcceptGzip()
    {
        // The folder was filled by largeFoldersComeInGroups(), which runs earlier. Version 9 is
        // chosen so that 250 files come in one reply and make it large.
        const QVariantMap request { { "action", "list" },
            { "session", QString::fromLatin1(login(QString(), 9)) }, { "path", "/Movies/g250" },
            { "media", "video" } };
        // Sent with send() and not through list(), because the test has to set a request header
        // and look at the reply's headers.
        const TaroNetTest::Reply reply = TaroProcTest::send(m_port, "POST", "/proc/list",
            TaroJson::toJson(request), { { "Accept-Encoding", "gzip" } });
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-Encoding"), QByteArray("gzip"));
        bool ok = false;
        const QVariantMap map = TaroJson::fromJson(TaroProcTest::replyBody(reply), &ok).toMap();
        QVERIFY(ok);
        // The unpacked reply must be complete, so the count is checked as well as the parsing.
        QCOMPARE(map.value("files").toList().size(), 250);
    }
};

TARO_LIST_TEST_MAIN(TestProcList)
#include "tst_proclist.moc"
