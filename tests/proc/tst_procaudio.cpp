/*
 * Generates short clips, lays them out in three shares and sends play commands over HTTP to a
 * stream server that runs in the same process. Because the server shares the process, the tests
 * can also look behind the replies: at session properties, the play list object kept on the
 * session, log lines, and CPU and memory use. Files, users, shares and server are made once in
 * initTestCase, and the expected counts and indexes in the data tables follow from exactly that
 * set of files. Sessions are made per test or per row, so a play list does not carry over from one
 * to the next.
 */
#include "av/taroavengine.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "proc/taroprocaudio.h"
#include "proc/taroprocaudioplaylist.h"
#include "support/taroid3fixtures.h"
#include "support/tarolistinggate.h"
#include "support/taromediafixtures.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QtTest>

namespace {

// Log line of a list being built: %1 is the listed folder, %2 the scope and %3 the order, as in
// '/Music/A B' (folder - name). The tests compare whole messages, so the text must match the
// handler's exactly.
const QString kRegenerated = QStringLiteral("audio list is re-generated for '%1' (%2 - %3)");

// A track whose tag would inflate to gigabytes in FFmpeg: what its reply and its stream may cost.
constexpr double kBombMemoryMegabytes = 200.0;
// Answering or streaming it may cost this much more CPU than the same track without its tag:
// far below the seconds inflating its frames would take, far above what a load adds.
constexpr qint64 kBombExtraCpuMilliseconds = 1500;

} // namespace

// "/proc/audio" on a running server on 127.0.0.1 over a music share made at test time: the
// play list's scope, order and moves, the track reply and the stream its URL serves.
class TestProcAudio : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    // Qt Test calls a slot ending in _data first and then runs the slot of the same name once for
    // each row it added.
    void settlesTheScope_data();
    void settlesTheScope();
    void choosesTheTrack_data();
    void choosesTheTrack();
    void foldersFollowInPathOrder();
    void unplayableStaysDroppedWhileTheListingGoesOn();
    void folderAnchorsAtItsFirstTrack();
    void reusesOrRestartsTheList_data();
    void reusesOrRestartsTheList();
    void rootListsOnlyReadableAudioShares_data();
    void rootListsOnlyReadableAudioShares();
    void answersTheTrackFacts();
    void coverPreviewIsSized_data();
    void coverPreviewIsSized();
    void stopAndUnknownActions();
    void urlServesMp3AtTheBandwidth();
    void servesId3BombAtOnce_data();
    void servesId3BombAtOnce();

private:
    QVariantMap play(const QSharedPointer<TaroNetSession> &session, const QVariantMap &keys);
    QSharedPointer<TaroNetSession> newSession(const QString &user = QString());

    TaroUserRegistry *m_users = nullptr;
    TaroFileRegistry *m_files = nullptr;
    TaroMetaRegistry *m_metadata = nullptr;
    TaroStreamServer *m_server = nullptr;
    QSharedPointer<TaroProcAudio> m_audio;
    int m_port = 0;
    // Directory on disk behind the "Music" share: "/Music/A B/1.mp3" in a request is m_folder +
    // "/A B/1.mp3" here.
    QString m_folder;
};

// Lays out the Music share with eleven files that carry a music name: the nine copies below plus
// two text files in "/Bad". Adding or removing one changes the counts and indexes expected by the
// list tests.
void TestProcAudio::initTestCase()
{
    TaroNetTest::isolateNetwork();
    initMediaEngine();
    // Carries no tags at all, so that the title in a reply has to come from the file name.
    const QString plain = TaroMediaFixtures::makeClip(QStringLiteral("plain.mp3"),
        { "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame", "-b:a",
            "128k", "-map_metadata", "-1", "-id3v2_version", "0", "-write_xing", "0" });
    const QString tagged = TaroMediaFixtures::makeClip(QStringLiteral("tagged.mp3"),
        { "-f", "lavfi", "-i", "sine=frequency=660:duration=1", "-c:a", "libmp3lame", "-b:a",
            "128k", "-metadata", "title=One Song", "-metadata", "artist=The Artist", "-metadata",
            "genre=Jazz" });
    // AAC rather than MP3, so this track cannot be sent to the client as it is when its URL
    // promises MP3.
    const QString m4a = TaroMediaFixtures::makeClip(QStringLiteral("tone.m4a"),
        { "-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a", "aac", "-b:a", "96k" });
    const QString wave = TaroMediaFixtures::makeClip(QStringLiteral("tagged.wav"),
        { "-f", "lavfi", "-i", "sine=duration=1", "-metadata", "title=Container Title", "-metadata",
            "album=Container Album" });
    QVERIFY(!plain.isEmpty() && !tagged.isEmpty() && !m4a.isEmpty() && !wave.isEmpty());

    m_folder = TaroTest::dataRoot() + QStringLiteral("/music");
    const QString privateFolder = TaroTest::dataRoot() + QStringLiteral("/private");
    const QString videoFolder = TaroTest::dataRoot() + QStringLiteral("/videos");
    for (const QString &sub : { m_folder + "/A/Sub", m_folder + "/A B", m_folder + "/Bad",
             m_folder + "/Covered", privateFolder, videoFolder })
        QVERIFY(QDir().mkpath(sub));
    // Pairs of a source clip and its target below the music folder. "/A" and "/A B" stand side by
    // side on purpose for the sort order, and "/Bad" gets playable files as its first and last.
    const QList<QPair<QString, QString>> copies { { plain, "/top.mp3" }, { plain, "/A/a.b.mp3" },
        { m4a, "/A/Sub/s.m4a" }, { tagged, "/A B/1.mp3" }, { plain, "/A B/2.mp3" },
        { plain, "/A B/3.mp3" }, { plain, "/Bad/a.mp3" }, { plain, "/Bad/d.mp3" },
        { plain, "/Covered/c.mp3" } };
    for (const auto &copy : copies)
        QVERIFY(QFile::copy(copy.first, m_folder + copy.second));
    // Container facts with a title and an album, and an ID3v2.4 tag at the end with only a
    // title, which the container reader does not see.
    QVERIFY(QFile::copy(wave, videoFolder + "/w.wav"));
    {
        // Writes a number as ID3v2.4 sizes are written: four bytes, high part first, with seven
        // bits in each and the top bit clear. For example, 200 becomes 0, 0, 1, 72, since 200 = 1
        // * 128 + 72.
        auto synchsafe = [](int n) {
            QByteArray bytes;
            for (int shift : { 21, 14, 7, 0 })
                bytes.append(char((n >> shift) & 127));
            return bytes;
        };
        // The leading byte 3 marks the text as UTF-8. With the nine letters of the title the frame
        // body is 10 bytes long.
        const QByteArray text = QByteArray("\x03") + "Tag Title";
        const QByteArray frame = "TIT2" + synchsafe(text.size()) + QByteArray(2, '\0') + text;
        // A header, the frame and a footer that repeats the header with "3DI". Flag 0x10 announces
        // the footer, and the size counts neither of the two: the frame is 4 + 4 + 2 + 10 = 20
        // bytes, the whole tag 40. Zero bytes are added as arrays because a zero inside a literal
        // would end the string there.
        const QByteArray tag = "ID3\x04" + QByteArray(1, '\0') + "\x10" + synchsafe(frame.size())
            + frame + "3DI\x04" + QByteArray(1, '\0') + "\x10" + synchsafe(frame.size());
        QFile file(videoFolder + "/w.wav");
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(tag), qint64(tag.size()));
    }
    QVERIFY(QFile::copy(plain, privateFolder + "/p.mp3"));
    QVERIFY(QFile::copy(plain, videoFolder + "/v.mp3"));
    // Named as music, holding none.
    for (const char *name : { "/Bad/b.mp3", "/Bad/c.mp3" }) {
        QFile text(m_folder + QLatin1String(name));
        QVERIFY(text.open(QIODevice::WriteOnly));
        QVERIFY(text.write(QByteArray(2048, 't')) > 0);
    }
    // Twice as wide as high; the sizes expected in coverPreviewIsSized are worked out from these
    // 600 by 300 pixels.
    QImage cover(600, 300, QImage::Format_RGB32);
    cover.fill(Qt::darkMagenta);
    QVERIFY(cover.save(m_folder + "/Covered/cover.jpg", "JPEG"));

    m_users = new TaroUserRegistry(this);
    QVERIFY(!m_users->createUser(QStringLiteral("alice"), QStringLiteral("a")).isNull());
    QVERIFY(!m_users->createUser(QStringLiteral("bob"), QStringLiteral("b")).isNull());
    m_files = new TaroFileRegistry(m_users, this);
    QVERIFY(!m_files->createBinding(QStringLiteral("Music"), m_folder, QStringLiteral("audio"))
                 .isNull());
    // Open to bob but not to alice: the same request for "/Private/p.mp3" succeeds for one and
    // fails for the other.
    TaroFolderBinding privateBinding
        = m_files->createBinding(QStringLiteral("Private"), privateFolder, QStringLiteral("audio"));
    QVERIFY(!privateBinding.isNull());
    QVERIFY(privateBinding.setAllowedUsers({ QStringLiteral("bob") }));
    // A video share, though it holds an MP3 and a WAV file. Its files stay out of the lists made
    // for "/", yet "/Videos/w.wav" can be played by its path.
    QVERIFY(!m_files->createBinding(QStringLiteral("Videos"), videoFolder, QStringLiteral("video"))
                 .isNull());
    m_metadata = new TaroMetaRegistry(QStringLiteral("metadata"), this);

    m_server = new TaroStreamServer(8888, 20, this);
    // Points at this machine, so that a request to the pin service does not leave it.
    m_server->setPinServiceUrl(QUrl(QStringLiteral("http://127.0.0.1:1/proc")));
    m_audio.reset(new TaroProcAudio(QRegularExpression("/proc/audio"), m_files, m_metadata));
    m_server->registerHandler(m_audio);
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TestProcAudio::cleanupTestCase()
{
    QVERIFY(TaroNetTest::stopServer(m_server));
}

// Makes the session directly on the server object; a later command finds it by the id that play()
// sends. With an empty name no user is set, and the log then calls the session's user 'anonymous'.
QSharedPointer<TaroNetSession> TestProcAudio::newSession(const QString &user)
{
    const QSharedPointer<TaroNetSession> session = m_server->createSession();
    // The height of 480 is what the default width of a cover preview is taken from.
    session->setProperty("screen-size", QSize(800, 480));
    if (!user.isEmpty())
        session->setUser(m_users->findUser(user));
    return session;
}

// Sends one command to the running server and returns its reply. The keys are merged over the
// defaults, so a test can replace "action" with "prepare" or "seek" and still use this method.
QVariantMap TestProcAudio::play(
    const QSharedPointer<TaroNetSession> &session, const QVariantMap &keys)
{
    QVariantMap request { { "action", "play" }, { "session", QString::fromLatin1(session->id()) } };
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        request.insert(it.key(), it.value());
    return TaroProcTest::command(m_port, QStringLiteral("/proc/audio"), request);
}

// Each row gives the request's keys, the scope already stored on the session and the scope
// expected there afterwards. An invalid QVariant stands for a session that has stored none.
void TestProcAudio::settlesTheScope_data()
{
    QTest::addColumn<QVariantMap>("keys");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("scope");
    const QVariantMap one { { "path", "/Music/A B/2.mp3" } };
    // Returns a copy of the base request with the given keys added; the captured original stays as
    // it was for the next row.
    auto with = [one](const QVariantMap &more) {
        QVariantMap keys = one;
        for (auto it = more.cbegin(); it != more.cend(); ++it)
            keys.insert(it.key(), it.value());
        return keys;
    };
    QTest::newRow("one, not deep") << one << QVariant() << "folder";
    QTest::newRow("one, deep, first request") << with({ { "deep", true } }) << QVariant() << "tree";
    // With "deep" and no scope in the request, the stored scope decides: "all" stays "all". The
    // next row differs in asking for "list", which passes over the stored "folder" and settles on
    // "tree".
    QTest::newRow("deep reads the stored scope")
        << with({ { "deep", true }, { "position", "next" } }) << QVariant("all") << "all";
    QTest::newRow("deep list is a tree")
        << with({ { "deep", true }, { "position", "list" } }) << QVariant("folder") << "tree";
    // A scope named in the request wins over both the "deep" flag and the stored scope.
    QTest::newRow("scope given") << with({ { "scope", "all" }, { "deep", false } })
                                 << QVariant("tree") << "all";
    // Position "lib" goes one step further and overrides even a scope named in the request.
    QTest::newRow("lib is all") << with({ { "scope", "folder" }, { "position", "lib" } })
                                << QVariant() << "all";
    // Text that is no known scope is stored unchanged rather than refused or replaced by a
    // default.
    QTest::newRow("other text kept") << with({ { "scope", "wide" } }) << QVariant() << "wide";
    QTest::newRow("failing path still stores") << QVariantMap { { "path", "/Nowhere/x.mp3" },
        { "deep", true } } << QVariant("all") << "all";
}
void TestProcAudio::settlesTheScope()
{
    QFETCH(QVariantMap, keys);
    QFETCH(QVariant, stored);
    QFETCH(QString, scope);
    const QSharedPointer<TaroNetSession> session = newSession();
    if (stored.isValid())
        session->setProperty(TaroProcAudio::kListScopeProperty, stored);
    const QVariantMap reply = play(session, keys);
    QCOMPARE(session->property(TaroProcAudio::kListScopeProperty).toString(), scope);
    // The settled values are not written back.
    QCOMPARE(reply.value("scope"), keys.value("scope"));
    // Without a position the request is for a single track, and no play list may have been put on
    // the session.
    if (!keys.contains("position"))
        QVERIFY(!session->hasData(TaroProcAudio::kListData));
}

// These rows start without a stored scope, so unless they name one the list is the folder of the
// path. For "/Music/A B" that makes three tracks with the indexes 0 to 2. Rows that expect an
// error leave path, index and count blank, as the test does not compare them.
void TestProcAudio::choosesTheTrack_data()
{
    QTest::addColumn<QVariantMap>("keys");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("error");
    const QString one = QStringLiteral("/Music/A B/1.mp3");
    const QString two = QStringLiteral("/Music/A B/2.mp3");
    const QString three = QStringLiteral("/Music/A B/3.mp3");
    // No position means no list: the track counts as index 0 of 1, although its folder holds
    // three.
    QTest::newRow("one") << QVariantMap { { "path", two } } << "" << two << 0 << 1 << "";
    QTest::newRow("next") << QVariantMap { { "path", one }, { "position", "next" } } << "" << two
                          << 1 << 3 << "";
    // Moves wrap around at both ends: after index 2 comes 0, and in the row below the one before
    // index 0 is 2.
    QTest::newRow("next wraps") << QVariantMap { { "path", three }, { "position", "next" } } << ""
                                << one << 0 << 3 << "";
    QTest::newRow("prev wraps") << QVariantMap { { "path", one }, { "position", "prev" } } << ""
                                << three << 2 << 3 << "";
    QTest::newRow("prev") << QVariantMap { { "path", three }, { "position", "prev" } } << "" << two
                          << 1 << 3 << "";
    QTest::newRow("first") << QVariantMap { { "path", three }, { "position", "first" } } << ""
                           << one << 0 << 3 << "";
    QTest::newRow("last") << QVariantMap { { "path", one }, { "position", "last" } } << "" << three
                          << 2 << 3 << "";
    QTest::newRow("list") << QVariantMap { { "path", two }, { "position", "list" } } << "" << two
                          << 1 << 3 << "";
    QTest::newRow("other text stays")
        << QVariantMap { { "path", two }, { "position", "here" } } << "" << two << 1 << 3 << "";
    // Spaces around the digits are ignored, so " 2 " picks index 2, the third track, whichever
    // track the path names.
    QTest::newRow("index as text")
        << QVariantMap { { "path", one }, { "position", " 2 " } } << "" << three << 2 << 3 << "";
    QTest::newRow("index as number")
        << QVariantMap { { "path", one }, { "position", 1 } } << "" << two << 1 << 3 << "";
    // An index does not wrap as a move does. With three tracks 0 to 2 are valid, so both -1 and,
    // in the next row, 3 are errors.
    QTest::newRow("index -1") << QVariantMap { { "path", one }, { "position", "-1" } } << ""
                              << "" << 0 << 0 << "err.path.list.index";
    QTest::newRow("index of the count")
        << QVariantMap { { "path", one }, { "position", "3" } } << ""
        << "" << 0 << 0 << "err.path.list.index";
    // The root's own files make a list without the folder's tracks.
    QTest::newRow("first off the list")
        << QVariantMap { { "path", "/Music/A" }, { "position", "first" }, { "scope", "folder" } }
        << ""
        << "" << 0 << 0 << "err.path.list.index";
    QTest::newRow("empty list") << QVariantMap { { "path", "/Music/A/Sub/none.mp3" },
        { "position", "next" }, { "scope", "folder" } }
                                << ""
                                << "" << 0 << 0 << "err.path";
    // The folder lists a, b, c and d. Moving on from a meets b and then c, drops both because they
    // hold no music, and lands on d, which by then is index 1 of 2.
    QTest::newRow("two unplayable removed")
        << QVariantMap { { "path", "/Music/Bad/a.mp3" }, { "position", "next" } } << ""
        << "/Music/Bad/d.mp3" << 1 << 2 << "";
    // Index 1 names b.mp3 itself, so here the unplayable file is reported and not passed over as a
    // move would do.
    QTest::newRow("unplayable by index is reported")
        << QVariantMap { { "path", "/Music/Bad/a.mp3" }, { "position", 1 } } << ""
        << "" << 0 << 0 << "err.media";
    QTest::newRow("root unresolved")
        << QVariantMap { { "path", "/Nowhere/x.mp3" }, { "position", "next" } } << ""
        << "" << 0 << 0 << "err.path";
    QTest::newRow("share root without all")
        << QVariantMap { { "path", "/Music" }, { "position", "next" } } << ""
        << "" << 0 << 0 << "err.path";
    QTest::newRow("one missing") << QVariantMap { { "path", "/Music/none.mp3" } } << ""
                                 << "" << 0 << 0 << "err.path";
    // A folder does exist, so its error is about the media, while the missing file in the row
    // above is a path error.
    QTest::newRow("one folder") << QVariantMap { { "path", "/Music/A" } } << ""
                                << "" << 0 << 0 << "err.media";
    QTest::newRow("one not media") << QVariantMap { { "path", "/Music/Bad/b.mp3" } } << ""
                                   << "" << 0 << 0 << "err.media";
    // A share the user may not read gives the same error as a path that does not exist, so the
    // reply does not reveal which of the two it is.
    QTest::newRow("another user's share") << QVariantMap { { "path", "/Private/p.mp3" } } << "alice"
                                          << "" << 0 << 0 << "err.path";
    QTest::newRow("another user's share in a list")
        << QVariantMap { { "path", "/Private/p.mp3" }, { "position", "0" } } << "alice"
        << "" << 0 << 0 << "err.path";
    QTest::newRow("own share") << QVariantMap { { "path", "/Private/p.mp3" } } << "bob"
                               << "/Private/p.mp3" << 0 << 1 << "";
}
// Plays one request on a new session and compares the track chosen, or the error. The session has
// to be new, since a scope or list left by another row would change which track a move finds.
void TestProcAudio::choosesTheTrack()
{
    QFETCH(QVariantMap, keys);
    QFETCH(QString, user);
    QFETCH(QString, path);
    QFETCH(int, index);
    QFETCH(int, count);
    QFETCH(QString, error);
    const QVariantMap reply = play(newSession(user), keys);
    QCOMPARE(reply.value("error").toString(), error);
    // A failed request must not carry half an answer: none of the track's facts, and the path
    // exactly as it was asked for rather than the one the move had reached.
    if (!error.isEmpty()) {
        for (const char *key : { "url", "title", "size", "audio-index", "audio-count" })
            QVERIFY2(!reply.contains(key), key);
        QCOMPARE(reply.value("path"), keys.value("path"));
        return;
    }
    QCOMPARE(reply.value("path").toString(), path);
    QCOMPARE(reply.value("audio-index").toInt(), index);
    if (count > 0)
        QCOMPARE(reply.value("audio-count").toInt(), count);
    QVERIFY(reply.value("url").toString().startsWith(
        QStringLiteral("http://127.0.0.1:%1/").arg(m_port)));
}

// Starts a list of the whole share with "lib", waits for its end with "last" and then reads it out
// by index. The order matters: before the listing has ended, the count could be too low and an
// index could still stand for another track.
void TestProcAudio::foldersFollowInPathOrder()
{
    const QSharedPointer<TaroNetSession> session = newSession();
    QStringList paths;
    const QVariantMap first
        = play(session, { { "path", "/Music/A B/1.mp3" }, { "position", "lib" } });
    QCOMPARE(first.value("path").toString(), QStringLiteral("/Music/A B/1.mp3"));
    // The rest of the share is listed in the background; "last" waits for it.
    const QVariantMap last = play(
        session, { { "path", "/Music/A B/1.mp3" }, { "position", "last" }, { "scope", "all" } });
    QCOMPARE(last.value("path").toString(), QStringLiteral("/Music/Covered/c.mp3"));
    const int count = last.value("audio-count").toInt();
    // The text files "/Bad/b.mp3" and "/Bad/c.mp3" count too. The listing goes by name, and a file
    // is dropped only when a move finds that it cannot be played.
    QCOMPARE(count, 11);
    for (int i = 0; i < count; ++i)
        paths << play(
            session, { { "path", "/Music/A B/1.mp3" }, { "position", i }, { "scope", "all" } })
                     .value("path")
                     .toString();
    // "/Music/A B" sorts before "/Music/A/Sub": a space before a slash.
    QCOMPARE(paths.mid(0, 7),
        QStringList({ "/Music/top.mp3", "/Music/A/a.b.mp3", "/Music/A B/1.mp3", "/Music/A B/2.mp3",
            "/Music/A B/3.mp3", "/Music/A/Sub/s.m4a", "/Music/Bad/a.mp3" }));
}

void TestProcAudio::unplayableStaysDroppedWhileTheListingGoesOn()
{
    // The session's play list, its background listing held at the folder being played until
    // a move has dropped the two unplayable files of that folder.
    const QSharedPointer<TaroNetSession> session = newSession();
    TaroListingGate gate(QStringLiteral("/Music/Bad"));
    const QSharedPointer<TaroProcAudioPlayList> list(new TaroProcAudioPlayList);
    // Set before the first play, since that request starts the listing the gate has to hold.
    list->setFolderGate(gate.gate());
    // Puts a prepared list on the session where the handler looks for its own; the last check of
    // this test confirms that it was used and not replaced.
    session->setData(TaroProcAudio::kListData, list);
    const QVariantMap moved
        = play(session, { { "path", "/Music/Bad/a.mp3" }, { "position", "next" } });
    // Makes sure that the background listing really stood at the folder. Otherwise the checks on
    // the move would say nothing about a listing still under way.
    QVERIFY2(gate.waitReached(30000), "the listing never reached the folder");
    QCOMPARE(moved.value("path").toString(), QStringLiteral("/Music/Bad/d.mp3"));
    QCOMPARE(moved.value("audio-count").toInt(), 2);
    QVERIFY(list->isListing());

    // The listing goes on and ends; what the move dropped stays out.
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(!list->isListing(), 30000);
    // From d at index 1 of 2 the move wraps to a at index 0. The path alone would be the same with
    // b and c back in the list; the count of 2, which would then be 4, shows that they stayed out.
    const QVariantMap next
        = play(session, { { "path", "/Music/Bad/d.mp3" }, { "position", "next" } });
    QCOMPARE(next.value("error").toString(), QString());
    QCOMPARE(next.value("path").toString(), QStringLiteral("/Music/Bad/a.mp3"));
    QCOMPARE(next.value("audio-index").toInt(), 0);
    QCOMPARE(next.value("audio-count").toInt(), 2);
    QCOMPARE(session->data(TaroProcAudio::kListData), list);
}

void TestProcAudio::folderAnchorsAtItsFirstTrack()
{
    // Once the tree is listed, a folder stands for the first track inside it.
    const QSharedPointer<TaroNetSession> session = newSession();
    // "here" is no known move, so the reply is the track the folder stands for, without a step
    // away from it.
    const QVariantMap here { { "path", "/Music/A" }, { "position", "here" }, { "scope", "tree" } };
    play(session, here);
    // Asks again until the answer fits, because the tracks inside the folder may not be listed yet
    // when the first reply is made.
    QTRY_COMPARE(play(session, here).value("path").toString(), QStringLiteral("/Music/A/a.b.mp3"));
    // "last" waits for the rest of the tree.
    QVariantMap last = here;
    last.insert("position", "last");
    QCOMPARE(play(session, last).value("path").toString(), QStringLiteral("/Music/Covered/c.mp3"));
    QVariantMap next = here;
    next.insert("position", "next");
    // The step starts from "/Music/A/a.b.mp3", the track the folder stands for, and the next one
    // in path order lies in "/Music/A B".
    QCOMPARE(play(session, next).value("path").toString(), QStringLiteral("/Music/A B/1.mp3"));
}

// Each row holds what two requests on one session add to their common keys, and the log line the
// second must cause. An empty line means that the list is reused. Where a row names neither, the
// scope is "folder" and the order "name".
void TestProcAudio::reusesOrRestartsTheList_data()
{
    QTest::addColumn<QVariantMap>("first");
    QTest::addColumn<QVariantMap>("second");
    QTest::addColumn<QString>("line");
    QTest::newRow("same order reuses")
        << QVariantMap { { "order", "name" } } << QVariantMap { { "order", "name" } } << "";
    QTest::newRow("name to new restarts")
        << QVariantMap { { "order", "name" } } << QVariantMap { { "order", "new" } }
        << kRegenerated.arg("/Music/A B", "folder", "new");
    // Turning to shuffle keeps the list already there, while the way back from shuffle to name, in
    // the next row, builds it anew.
    QTest::newRow("name to shuffle reuses")
        << QVariantMap { { "order", "name" } } << QVariantMap { { "shuffle", true } } << "";
    QTest::newRow("shuffle to name restarts")
        << QVariantMap { { "order", "shuffle" } } << QVariantMap { { "order", "name" } }
        << kRegenerated.arg("/Music/A B", "folder", "name");
    QTest::newRow("folder to tree restarts")
        << QVariantMap {} << QVariantMap { { "scope", "tree" } }
        << kRegenerated.arg("/Music/A B", "tree", "name");
    // "list" builds the list again although folder, scope and order are all unchanged.
    QTest::newRow("list always restarts")
        << QVariantMap {} << QVariantMap { { "position", "list" } }
        << kRegenerated.arg("/Music/A B", "folder", "name");
    // Here the listed folder changes as well, from "/Music/A B" to the share's root, and the scope
    // becomes "all".
    QTest::newRow("lib lists the share") << QVariantMap {} << QVariantMap { { "position", "lib" } }
                                         << kRegenerated.arg("/Music", "all", "name");
}
// Sends two requests on one session and tells from the log whether the second built the list
// again. The session property alone could not show it, because the list object stays the same in
// both cases.
void TestProcAudio::reusesOrRestartsTheList()
{
    QFETCH(QVariantMap, first);
    QFETCH(QVariantMap, second);
    QFETCH(QString, line);
    const QSharedPointer<TaroNetSession> session = newSession();
    TaroRecordingLogger logger;
    first.insert("path", "/Music/A B/1.mp3");
    first.insert("position", "next");
    QVERIFY(!play(session, first).contains("error"));
    QCOMPARE(logger.messages("proc-audio").first(),
        kRegenerated.arg("/Music/A B", "folder", first.value("order", "name").toString()));
    const auto list = session->data(TaroProcAudio::kListData);
    // Forgets the lines of the first request, so that the comparison below covers the second
    // alone.
    logger.clear();
    second.insert("path", "/Music/A B/2.mp3");
    // Rows about "list" and "lib" bring their own position, which must not be overwritten.
    if (!second.contains("position"))
        second.insert("position", "next");
    const QVariantMap reply = play(session, second);
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    QStringList expected;
    if (!line.isEmpty())
        expected << line;
    // Taken from the reply, since in a shuffled list the test cannot know beforehand which track
    // comes next.
    const QString path = reply.value("path").toString();
    expected << QStringLiteral("user 'anonymous' play audio '%1'").arg(path);
    QCOMPARE(logger.messages("proc-audio"), expected);
    // The list object is kept and restarted in place.
    QCOMPARE(session->data(TaroProcAudio::kListData), list);
}

// With scope "folder" a share adds just the files directly in its root: top.mp3 for Music and
// p.mp3 for Private. With "tree" Music adds all eleven, and Private makes it twelve for bob, who
// alone of the two may read it.
void TestProcAudio::rootListsOnlyReadableAudioShares_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("last");
    QTest::newRow("alice, folders") << "alice"
                                    << "folder" << 1 << "/Music/top.mp3";
    QTest::newRow("bob, folders") << "bob"
                                  << "folder" << 2 << "/Private/p.mp3";
    QTest::newRow("alice, trees") << "alice"
                                  << "tree" << 11 << "/Music/Covered/c.mp3";
    QTest::newRow("bob, trees") << "bob"
                                << "tree" << 12 << "/Private/p.mp3";
}
// Lists "/" for a user and checks the first track, the final count and the last track. The count
// has to settle first, because count - 1 is used as an index and would be out of range in a list
// still filling.
void TestProcAudio::rootListsOnlyReadableAudioShares()
{
    QFETCH(QString, user);
    QFETCH(QString, scope);
    QFETCH(int, count);
    QFETCH(QString, last);
    const QSharedPointer<TaroNetSession> session = newSession(user);
    const QVariantMap first
        = play(session, { { "path", "/" }, { "position", 0 }, { "scope", scope } });
    QVERIFY2(!first.contains("error"), qPrintable(first.value("error").toString()));
    QCOMPARE(first.value("path").toString(), QStringLiteral("/Music/top.mp3"));
    // The list is reused while the background listing fills it.
    QTRY_COMPARE(play(session, { { "path", "/" }, { "position", 0 }, { "scope", scope } })
                     .value("audio-count")
                     .toInt(),
        count);
    const QVariantMap end
        = play(session, { { "path", "/" }, { "position", count - 1 }, { "scope", scope } });
    QCOMPARE(end.value("path").toString(), last);
    // "/" itself is no entry: moves find no anchor.
    QCOMPARE(play(session, { { "path", "/" }, { "position", "next" }, { "scope", scope } })
                 .value("error")
                 .toString(),
        QStringLiteral("err.path.list.index"));
}

void TestProcAudio::answersTheTrackFacts()
{
    TaroRecordingLogger logger;
    const QSharedPointer<TaroNetSession> session = newSession(QStringLiteral("alice"));
    const QVariantMap keys { { "path", "/Music/A B/1.mp3" }, { "bandwidth", 128000 } };
    const QVariantMap tagged = play(session, keys);
    QVERIFY2(!tagged.contains("error"), qPrintable(tagged.value("error").toString()));
    QCOMPARE(tagged.value("title").toString(), QStringLiteral("One Song"));
    QCOMPARE(tagged.value("artist").toString(), QStringLiteral("The Artist"));
    // A fact the tags do not have is left out of the reply and not sent as an empty text.
    QVERIFY(!tagged.contains("album"));
    QCOMPARE(tagged.value("metadata").toMap().value("genre").toString(), QStringLiteral("Jazz"));
    // The title stands at the top of the reply and is not repeated among the remaining tags.
    QVERIFY(!tagged.value("metadata").toMap().contains("title"));
    QCOMPARE(tagged.value("size").toLongLong(), QFileInfo(m_folder + "/A B/1.mp3").size());
    // MP3 comes in whole frames with some padding from the encoder, so the length is near one
    // second but not exactly that.
    QVERIFY(qAbs(tagged.value("duration").toDouble() - 1.0) < 0.2);
    QVERIFY(tagged.value("bps").toInt() > 100000);
    // The clip has no embedded picture, and no cover file lies in its folder.
    QVERIFY(!tagged.contains("image"));
    QCOMPARE(session->property("audio-bandwidth").toInt(), 128000);
    QVERIFY(logger.contains(QStringLiteral("user 'alice' play audio '/Music/A B/1.mp3'")));
    // "prepare" answers the same.
    QVariantMap prepare = keys;
    prepare.insert("action", "prepare");
    QVariantMap prepared = play(session, prepare);
    // The reply repeats the action it was asked for, so this is set back before the two maps are
    // compared whole, URL included.
    prepared.insert("action", "play");
    QCOMPARE(prepared, tagged);

    // The tags replace the container's facts, also with an empty album.
    const QVariantMap wave = play(session, { { "path", "/Videos/w.wav" } });
    QVERIFY2(!wave.contains("error"), qPrintable(wave.value("error").toString()));
    QCOMPARE(wave.value("title").toString(), QStringLiteral("Tag Title"));
    QVERIFY(!wave.contains("album"));

    // No title anywhere: the name up to its first dot; no bandwidth: 320000.
    const QVariantMap plain = play(session, { { "path", "/Music/A/a.b.mp3" } });
    QCOMPARE(plain.value("title").toString(), QStringLiteral("a"));
    QVERIFY(!plain.contains("artist"));
    QCOMPARE(session->property("audio-bandwidth").toInt(), 320000);
    QVERIFY(QUrl(plain.value("url").toString()).path().endsWith(QLatin1String("/A/a.b.mp3")));
    const QVariantMap m4a = play(session, { { "path", "/Music/A/Sub/s.m4a" } });
    // A track that has to be turned into MP3 gets a name ending in ".mp3" with its own extension
    // spelled inside: s.m4a becomes "s.(_m_4_a_).mp3". The MP3 file above keeps its name.
    QVERIFY(QUrl(m4a.value("url").toString()).path().endsWith(QLatin1String("/s.(_m_4_a_).mp3")));
    // An encoded space: the URL is fully percent-encoded.
    QVERIFY(tagged.value("url").toString().contains(QLatin1String("/A%20B/1.mp3")));
}

void TestProcAudio::coverPreviewIsSized_data()
{
    QTest::addColumn<QVariantMap>("keys");
    QTest::addColumn<QSize>("size");
    // The session's screen is 800 by 480, so the preview is 480 wide, and the 600 by 300 cover
    // scales to 480 by 240.
    QTest::newRow("default: screen height wide") << QVariantMap {} << QSize(480, 240);
    // The preview fills the box exactly; keeping the cover's proportions would have given 100 by
    // 50.
    QTest::newRow("box") << QVariantMap { { "image-width", 100 }, { "image-height", 100 } }
                         << QSize(100, 100);
    // An invalid size makes the test check upper bounds alone: no wider than 600 and no higher
    // than 300, the size of the cover itself.
    QTest::newRow("never enlarged")
        << QVariantMap { { "image-width", 30000 }, { "image-height", 30000 } } << QSize();
}
void TestProcAudio::coverPreviewIsSized()
{
    QFETCH(QVariantMap, keys);
    QFETCH(QSize, size);
    keys.insert("path", "/Music/Covered/c.mp3");
    const QVariantMap reply = play(newSession(), keys);
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    // The picture arrives as Base64 text of a JPEG inside the reply, so it is decoded before its
    // size can be checked.
    const QImage preview
        = QImage::fromData(QByteArray::fromBase64(reply.value("image").toByteArray()), "JPEG");
    QVERIFY(!preview.isNull());
    if (size.isValid()) {
        QCOMPARE(preview.size(), size);
    } else {
        QVERIFY(preview.width() <= 600);
        QVERIFY(preview.height() <= 300);
    }
}

void TestProcAudio::stopAndUnknownActions()
{
    // "stop" needs no session and does not look the path up: "/x" does not exist, and still the
    // request comes back unchanged, without an error.
    const QVariantMap stop = TaroProcTest::command(
        m_port, QStringLiteral("/proc/audio"), { { "action", "stop" }, { "path", "/x" } });
    QCOMPARE(stop, QVariantMap({ { "action", "stop" }, { "path", "/x" } }));
    const QVariantMap seek = play(newSession(), { { "action", "seek" } });
    QCOMPARE(seek.value("error").toString(), QStringLiteral("err.action"));
    // Sent without play(), which would add a session id; playing does need one.
    const QVariantMap none
        = TaroProcTest::command(m_port, QStringLiteral("/proc/audio"), { { "action", "play" } });
    QCOMPARE(none.value("error").toString(), QStringLiteral("err.session.none"));
}

// The source is AAC at about 96 kb/s and the request allows 128000. The probe opens the reply's
// URL, so it judges what the server sends and not the file on disk.
void TestProcAudio::urlServesMp3AtTheBandwidth()
{
    const QSharedPointer<TaroNetSession> session = newSession();
    const QVariantMap reply
        = play(session, { { "path", "/Music/A/Sub/s.m4a" }, { "bandwidth", 128000 } });
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    const QVariantMap probe = TaroMediaFixtures::probe(reply.value("url").toString());
    const QVariantList streams = TaroMediaFixtures::probeStreams(probe, "audio");
    QCOMPARE(streams.size(), 1);
    QCOMPARE(streams.first().toMap().value("codec_name").toString(), QStringLiteral("mp3"));
    QCOMPARE(streams.first().toMap().value("bit_rate").toInt(), 128000);
}

void TestProcAudio::servesId3BombAtOnce_data()
{
    QTest::addColumn<int>("bandwidth");
    QTest::addColumn<bool>("copied");
    // The track's 128 kb/s fit the first: its bytes are sent as they are.
    QTest::newRow("sent as it is") << 320000 << true;
    // 96000 is below the track's 128 kb/s, so the audio has to be encoded again and the tag cannot
    // simply pass through.
    QTest::newRow("encoded anew") << 96000 << false;
}

// Plays a track with an oversized tag and compares its cost with the same audio without the tag.
// Both are asked for and fetched in the same way, first the plain one, so that the limits follow
// the speed of the machine. The server runs in this process, so its CPU time and memory show in
// the process's own figures, while curl runs as a program of its own.
void TestProcAudio::servesId3BombAtOnce()
{
    using namespace TaroId3Fixtures;
    QFETCH(int, bandwidth);
    QFETCH(bool, copied);
    const QString audio = TaroMediaFixtures::makeClip(QStringLiteral("sine5.mp3"),
        { "-f", "lavfi", "-i", "sine=duration=5", "-c:a", "libmp3lame", "-b:a", "128k",
            "-id3v2_version", "0" });
    QVERIFY(!audio.isEmpty());
    QFile source(audio);
    QVERIFY(source.open(QIODevice::ReadOnly));
    // A 2.4 tag: a title and a front cover as taggers write them, then 8 frames of 256 MiB
    // inflated, which FFmpeg would inflate too.
    QBuffer jpeg;
    QImage picture(300, 200, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QVERIFY(jpeg.open(QIODevice::WriteOnly) && picture.save(&jpeg, "JPEG"));
    // The body of a picture frame: a text encoding byte, the image type closed by a zero, 3 for a
    // front cover, an empty description closed by a zero, then the JPEG. The chain starts with a
    // QByteArray, so the single characters are appended and not added up as numbers.
    const QByteArray cover = QByteArray(1, '\0') + "image/jpeg" + '\0' + '\3' + '\0' + jpeg.data();
    // (1 << 28) - 1 = 268435455 is the largest number that four synchsafe bytes of seven bits can
    // hold.
    const QByteArray bomb = tag(4,
        textFrame(4, "TIT2", "Bomb title") + "APIC" + synchsafe(quint32(cover.size()))
            + QByteArray(2, '\0') + cover + bombFrames(4, (qint64(1) << 28) - 1));
    QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/Bomb")));
    // Runs however the test is left, also when a check fails and returns early. Two more tracks in
    // the Music share would upset the counts and indexes the other tests expect.
    const auto removeFolder
        = qScopeGuard([this] { QDir(m_folder + QStringLiteral("/Bomb")).removeRecursively(); });
    QFile file(m_folder + QStringLiteral("/Bomb/bomb.mp3"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray track = source.readAll();
    const QByteArray content = bomb + track;
    QCOMPARE(file.write(content), qint64(content.size()));
    // Closing writes out what is still buffered, so the server reads the whole file when it is
    // asked for it.
    file.close();

    // The same track without its tag, streamed the same way first: what the bomb is judged by.
    QFile plain(m_folder + QStringLiteral("/Bomb/plain.mp3"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    QCOMPARE(plain.write(track), qint64(track.size()));
    plain.close();
    // Answering and streaming are measured apart, because the tag could be read in either step and
    // a sum would not show which one was slow.
    const qint64 plainAskedAt = TaroTest::processCpuMilliseconds();
    const QVariantMap plainReply
        = play(newSession(), { { "path", "/Music/Bomb/plain.mp3" }, { "bandwidth", bandwidth } });
    const qint64 plainAnswerCpu = TaroTest::processCpuMilliseconds() - plainAskedAt;
    QVERIFY2(!plainReply.contains("error"), qPrintable(plainReply.value("error").toString()));
    const qint64 plainCpuBefore = TaroTest::processCpuMilliseconds();
    // With -f curl exits with an error code when the server answers with an HTTP error, and -sS
    // hides the progress but keeps the message for the check below.
    const TaroMediaFixtures::ToolRun plainFetched
        = TaroMediaFixtures::runTool(QStringLiteral("curl"),
            { "-sS", "-f", "-o", TaroTest::dataRoot() + QStringLiteral("/plain-stream.mp3"),
                plainReply.value("url").toString() });
    const qint64 plainCpu = TaroTest::processCpuMilliseconds() - plainCpuBefore;
    QVERIFY2(plainFetched.exitCode == 0, plainFetched.err.constData());
    // A negative reading would make the comparisons with the bomb's figures meaningless.
    QVERIFY(plainCpuBefore >= 0 && plainCpu >= 0);

    TaroRecordingLogger log;
    const double before = TaroTest::statusMegabytes("VmRSS");
    // Brings the recorded peak down to the present use. VmHWM keeps the highest value reached, so
    // without this a peak from an earlier step would count against this track.
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    const qint64 askedAt = TaroTest::processCpuMilliseconds();
    const QVariantMap reply
        = play(newSession(), { { "path", "/Music/Bomb/bomb.mp3" }, { "bandwidth", bandwidth } });
    const qint64 answerCpu = TaroTest::processCpuMilliseconds() - askedAt;
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    const QString out = TaroTest::dataRoot() + QStringLiteral("/bomb-stream.mp3");
    const qint64 cpuBefore = TaroTest::processCpuMilliseconds();
    const TaroMediaFixtures::ToolRun fetched = TaroMediaFixtures::runTool(
        QStringLiteral("curl"), { "-sS", "-f", "-o", out, reply.value("url").toString() });
    const qint64 streamedCpu = TaroTest::processCpuMilliseconds() - cpuBefore;
    // The highest memory use since the reset minus the use at the start, which covers both the
    // answer and the stream.
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(fetched.exitCode == 0, fetched.err.constData());
    // The limit moves with the plain track: if that one took 40 ms, this one has to stay below 40
    // + 1500 = 1540 ms.
    QVERIFY2(answerCpu < plainAnswerCpu + kBombExtraCpuMilliseconds,
        qPrintable(QStringLiteral("answered with %1 ms of CPU, %2 ms without the tag")
                       .arg(answerCpu)
                       .arg(plainAnswerCpu)));
    QVERIFY2(streamedCpu < plainCpu + kBombExtraCpuMilliseconds,
        qPrintable(QStringLiteral("streamed with %1 ms of CPU, %2 ms without the tag")
                       .arg(streamedCpu)
                       .arg(plainCpu)));
    QVERIFY2(grew < kBombMemoryMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));

    // The tag's facts, from the daemon's own reader.
    QCOMPARE(reply.value("title").toString(), QStringLiteral("Bomb title"));
    QVERIFY2(qAbs(reply.value("duration").toDouble() - 5.0) < 0.1,
        qPrintable(reply.value("duration").toString()));
    const QImage preview
        = QImage::fromData(QByteArray::fromBase64(reply.value("image").toByteArray()), "JPEG");
    QVERIFY(!preview.isNull());
    QVERIFY(!log.messages("av-in").isEmpty());

    QFile stream(out);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    // Sent as it is, the stream must have the file's full size and begin with the very bytes of
    // the tag. The checks after the return are for audio that was encoded anew.
    if (copied) {
        QCOMPARE(stream.size(), qint64(content.size()));
        QCOMPARE(stream.read(bomb.size()), bomb);
        return;
    }
    const QVariantMap probe = TaroMediaFixtures::probe(out);
    const QVariantList streams = TaroMediaFixtures::probeStreams(probe, "audio");
    QCOMPARE(streams.size(), 1);
    // The stream has the rate that was asked for and not the 128 kb/s of the source.
    QCOMPARE(streams.first().toMap().value("bit_rate").toInt(), bandwidth);
    const double length = probe.value("format").toMap().value("duration").toDouble();
    // All five seconds of audio must have come through the encoder, neither cut short nor
    // lengthened by tag bytes taken for sound.
    QVERIFY2(qAbs(length - 5.0) < 0.1, qPrintable(QString::number(length)));
}

TARO_TEST_MAIN(TestProcAudio)
#include "tst_procaudio.moc"
