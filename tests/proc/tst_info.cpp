/*
 * Exercises the "/proc/info" command of a running server over real connections, with media files
 * generated by FFmpeg. Shared users, folder bindings and clips are set up once, then each test row
 * gets a fresh session, sends a request map through one helper and compares fields of the reply
 * map. Several tests also write or read cached rows in the meta registry directly, to tell a
 * cached answer from a probed one. The registries and the clip folder outlive a single test, so
 * tests that depend on cached state clear it first. The last two tests build files with enormous
 * tags and bound the CPU time and memory one answer may take.
 */
#include "core/tarojson.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "platform/taroheap.h"
#include "support/taroid3fixtures.h"
#include "support/taroinfoserverfixture.h"
#include "support/taromediafixtures.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

using TaroMediaFixtures::makeClip;

namespace {

// One answer for a file whose tag inflates to 2 GB: what the daemon may spend on it, the time
// in CPU of the whole process (every thread). About a quarter second on a quiet machine, four
// times that seen beside a whole suite run at once (the server's other threads share the
// window); the memory bound catches an inflated tag whatever the time.
constexpr double kBombMemoryMegabytes = 200.0;
constexpr qint64 kBombAnswerMilliseconds = 2500;

// Writes the low `width` bytes of the value, lowest byte first: 6 in width 4 becomes 06 00 00 00.
// Higher bytes are dropped without notice, so the caller must pick a width that holds the value.
void appendLe(QByteArray &bytes, quint64 value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes += char((value >> (8 * i)) & 0xFF);
}

// Keys no two of which are alike, short to keep the file small.
QByteArray shortKey(int n)
{
    // Base 36 packs more numbers into fewer characters: 35 gives "kz", 36 gives "k10" and 999,999
    // still takes four digits. The digits are lower case, so keys also stay distinct for a reader
    // that ignores case.
    return "k" + QByteArray::number(n, 36);
}

// The FLAC file with a Vorbis comment block of the title and `count` - 1 further comments put
// right after its stream facts.
QByteArray flacWithComments(const QByteArray &flac, const QByteArray &title, int count)
{
    // The block's content, in Vorbis comment layout: vendor length and text, number of comments,
    // then each comment as a length and "KEY=value". These numbers are little-endian, unlike the
    // FLAC block length further down.
    QByteArray block;
    appendLe(block, 6, 4);
    block += "vendor";
    // The title is counted too, which is why the loop below starts at 1: a count of 3 writes the
    // title, k1 and k2.
    appendLe(block, quint32(count), 4);
    const QByteArray first = "TITLE=" + title;
    appendLe(block, quint32(first.size()), 4);
    block += first;
    for (int i = 1; i < count; ++i) {
        const QByteArray comment = shortKey(i) + "=v";
        appendLe(block, quint32(comment.size()), 4);
        block += comment;
    }
    // The stream facts block comes first, 34 bytes; ours takes over its last-block flag.
    QByteArray out = flac;
    // Byte 4 follows the four-byte "fLaC" marker and starts the first block's header. Its top bit
    // says "last block" and its low seven bits hold the block type.
    const char facts = out.at(4);
    // Another block now follows the stream facts, so their last-block flag must go; a reader would
    // otherwise take the new block for audio.
    out[4] = char(facts & 0x7F);
    QByteArray head;
    // Type 4 is a Vorbis comment. The original flag is carried over, so the chain of blocks still
    // ends where it did.
    head += char(0x04 | (facts & 0x80));
    // The length has 24 bits, high byte first, so the content must stay below 16 MiB. A million
    // comments fit: each takes at most 4 + 5 + 2 = 11 bytes, about 11 MB together.
    head += char((block.size() >> 16) & 0xFF);
    head += char((block.size() >> 8) & 0xFF);
    head += char(block.size() & 0xFF);
    // 4 bytes of marker, 4 of block header and 34 of stream facts put the new block at offset 42.
    out.insert(4 + 4 + 34, head + block);
    return out;
}

// Widens each byte to a little-endian UTF-16 unit and ends with a zero unit: "v" becomes 76 00 00
// 00. This is right for ASCII text, which is what the callers pass.
QByteArray utf16z(const QByteArray &text)
{
    QByteArray out;
    for (char c : text + '\0')
        out += QByteArray(1, c) + '\0';
    return out;
}

// The ASF file with an extended content description of the album and `count` - 1 further
// tags put first among its header's objects.
QByteArray asfWithTags(const QByteArray &asf, const QByteArray &album, int count)
{
    // The identifier contains a zero byte and the literal adds a terminator, so the length of 16
    // must be given wherever it is turned into a byte array.
    static const char kGuid[] = "\x40\xA4\xD0\xD2\x07\xE3\xD2\x11\x97\xF0\x00\xA0\xC9\x5E\xA8\x50";
    QByteArray tags;
    const auto add = [&tags](const QByteArray &name, const QByteArray &value) {
        const QByteArray n = utf16z(name);
        const QByteArray v = utf16z(value);
        // Lengths are in bytes and include the two-byte terminator. "k1" is three units with its
        // terminator, so 6 is written.
        appendLe(tags, quint32(n.size()), 2);
        tags += n;
        // Value type 0 marks the value as text.
        appendLe(tags, 0, 2);
        appendLe(tags, quint32(v.size()), 2);
        tags += v;
    };
    // The real tag goes first, ahead of the fillers, and counts as one of the `count` entries.
    add("WM/AlbumTitle", album);
    for (int i = 1; i < count; ++i)
        add(shortKey(i), "v");
    QByteArray object(kGuid, 16);
    // An ASF object's size covers the whole object: 16 bytes of identifier, 8 of this size field,
    // 2 of the entry count, then the entries.
    appendLe(object, quint64(24 + 2 + tags.size()), 8);
    // The entry count has 16 bits, so at most 65,535 tags can be stated; the 60,000 used by the
    // test stay within that.
    appendLe(object, quint32(count), 2);
    object += tags;
    QByteArray out = asf;
    QByteArray header;
    // The file's header object must grow with its content. Its total size is at offset 16 and its
    // number of child objects at offset 24; both are read here before the replacement overwrites
    // them.
    appendLe(header, qFromLittleEndian<quint64>(out.constData() + 16) + object.size(), 8);
    appendLe(header, qFromLittleEndian<quint32>(out.constData() + 24) + 1, 4);
    // The 12 new bytes replace exactly the 8-byte size and 4-byte count, so later offsets do not
    // move. The header's fixed part is 30 bytes long, which makes offset 30 the place of its first
    // child.
    out.replace(16, 12, header);
    out.insert(30, object);
    return out;
}

} // namespace

// "/proc/info" as a client reaches it: real requests on 127.0.0.1 to a server with the command
// registered, on clips made here.
class TestInfo : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before all tests; a failed check in it keeps the tests from running.
    void initTestCase();
    void cleanupTestCase();
    // Runs before every test function and again before every data row, so session changes made by
    // one row do not reach the next.
    void init();

    void refusesRequestsWithoutAnswer_data();
    void refusesRequestsWithoutAnswer();
    void answersFolderAndBindingRoot_data();
    void answersFolderAndBindingRoot();
    void checksAccessToBindingRoot();
    void countsFolderEntriesAsBrowsingLists_data();
    void countsFolderEntriesAsBrowsingLists();
    void sizesReplyPictures_data();
    void sizesReplyPictures();
    void leavesOutMissingPicture();
    void takesVideoFrameAtTheAskedTime_data();
    void takesVideoFrameAtTheAskedTime();
    void copyTestFollowsAndroidLevel_data();
    void copyTestFollowsAndroidLevel();
    void cachedRowAnswersOnlyList();
    void previewProbesAndIsNeverCached();
    void nonMediaFileIsRefusedAndNotCached();
    void listsItemsInOrderDroppingFailures();
    void listsFailuresAsErrorObjects();
    void itemsOfEmptyOrMissingListAreEmpty_data();
    void itemsOfEmptyOrMissingListAreEmpty();
    void itemsIgnoreRequestOptions();
    void answersId3BombAtOnce_data();
    void answersId3BombAtOnce();
    void answersHugeTagListsAtOnce_data();
    void answersHugeTagListsAtOnce();

private:
    // Sends one request and returns the decoded reply, filling in the current session where the
    // request names none.
    QVariantMap ask(QVariantMap request);

    // Holds the server and its registries for the whole run, so rows stored by one test are still
    // there for the next.
    TaroInfoServerFixture m_info;
    QSharedPointer<TaroNetSession> m_session;
    // Real directory behind "/Films", where makeClip also puts its files; tests add and remove
    // files here.
    QString m_folder;
};

QVariantMap TestInfo::ask(QVariantMap request)
{
    // Tests for the key, not for an empty value, so a row can send an empty session on purpose and
    // have it reach the server unchanged.
    if (!request.contains("session"))
        request["session"] = QString::fromLatin1(m_session->id());
    return TaroProcTest::command(m_info.port(), QStringLiteral("/proc/info"), request);
}

void TestInfo::initTestCase()
{
    // 60 seconds at one frame a second in 48x32: these are the duration, fps, width and height
    // that takesVideoFrameAtTheAskedTime compares with the reply.
    const QString clip = makeClip(QStringLiteral("minute.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=48x32:rate=1:duration=60", "-g", "10", "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" });
    QVERIFY(!clip.isEmpty());
    m_folder = QFileInfo(clip).absolutePath();
    // Must exist before the next clip, which is written into it.
    QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/covers")));
    QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/private")));
    QVERIFY(!makeClip(QStringLiteral("covers/tone.mp3"),
        { "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", "-b:a", "32k" })
                 .isEmpty());
    QVERIFY(!makeClip(QStringLiteral("plain.mp3"),
        { "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", "-b:a", "32k" })
                 .isEmpty());
    // A 4:3 picture beside tone.mp3. The expected sizes in sizesReplyPictures follow from it:
    // 120x90 and 480x360 keep its shape, and 1600x1200 is its full size.
    QImage cover(1600, 1200, QImage::Format_RGB32);
    cover.fill(qRgb(200, 30, 30));
    QVERIFY(cover.save(m_folder + QStringLiteral("/covers/cover.png")));

    // The registries have to be open before users and bindings can be added; the server is started
    // once both are in place.
    m_info.openRegistries();
    TaroUserRegistry *users = m_info.users();
    QVERIFY(!users->createUser(QStringLiteral("alice"), QStringLiteral("a-secret")).isNull());
    QVERIFY(!users->createUser(QStringLiteral("bob"), QStringLiteral("b-secret")).isNull());
    TaroFileRegistry *files = m_info.files();
    // "/Films" and "/Covers" overlap: the covers folder can be reached as "/Films/covers" with
    // type video and as "/Covers" with type audio.
    QVERIFY(
        !files->createBinding(QStringLiteral("Films"), m_folder, QStringLiteral("video")).isNull());
    QVERIFY(!files
                 ->createBinding(QStringLiteral("Covers"), m_folder + QStringLiteral("/covers"),
                     QStringLiteral("audio"))
                 .isNull());
    TaroFolderBinding secret = files->createBinding(
        QStringLiteral("Secret"), m_folder + QStringLiteral("/private"), QStringLiteral("video"));
    // Leaves bob, the user of every fresh session, without access to "/Secret".
    QVERIFY(secret.setAllowedUsers({ QStringLiteral("alice") }));
    QVERIFY(m_info.start());
}

void TestInfo::cleanupTestCase()
{
    m_info.stop();
}

void TestInfo::init()
{
    // A new session drops whatever user, screen size or platform the previous test had set.
    m_session = m_info.server()->createSession();
    m_session->setUser(m_info.users()->findUser(QStringLiteral("bob")));
    m_session->setProperty("screen-size", QSize(800, 480));
}

void TestInfo::refusesRequestsWithoutAnswer_data()
{
    QTest::addColumn<QVariantMap>("request");
    QTest::addColumn<QString>("error");
    // The empty session is sent as it is, because ask() adds one only when the key is absent.
    QTest::newRow("no session") << QVariantMap { { "action", "info" }, { "session", "" },
        { "path", "/Films/minute.mp4" } }
                                << "err.session.none";
    QTest::newRow("unknown session") << QVariantMap { { "action", "info-items" },
        { "session", "1234123412341234" }, { "path-list", QVariantList { "/Films/minute.mp4" } } }
                                     << "err.session.invalid";
    // Action names are matched with their case, so "Info" is an unknown action and gets err.action
    // although its path is good.
    QTest::newRow("other case of action")
        << QVariantMap { { "action", "Info" }, { "path", "/Films/minute.mp4" } } << "err.action";
    QTest::newRow("no path") << QVariantMap { { "action", "info" } } << "err.path";
    QTest::newRow("missing file") << QVariantMap { { "action", "info" },
        { "path", "/Films/none.mp4" } }
                                  << "err.path";
}

void TestInfo::refusesRequestsWithoutAnswer()
{
    QFETCH(QVariantMap, request);
    QFETCH(QString, error);
    const QVariantMap reply = ask(request);
    // Each refusal must carry its own error code and none of the fields of a real answer.
    QCOMPARE(reply.value("error").toString(), error);
    QVERIFY(!reply.contains("items"));
    QVERIFY(!reply.contains("title"));
    // The action comes back as it was sent, even when it was not recognised.
    QCOMPARE(reply.value("action"), request.value("action"));
}

void TestInfo::answersFolderAndBindingRoot_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("title");
    // Both rows name the same directory. The type follows the binding it is reached through, and
    // the title is the directory's name "covers" rather than the binding's "Covers".
    QTest::newRow("binding root") << "/Covers"
                                  << "audio-folder"
                                  << "covers";
    QTest::newRow("sub-folder") << "/Films/covers"
                                << "video-folder"
                                << "covers";
}

void TestInfo::answersFolderAndBindingRoot()
{
    QFETCH(QString, path);
    QFETCH(QString, type);
    QFETCH(QString, title);
    const QVariantMap reply = ask({ { "action", "info" }, { "path", path } });
    QVERIFY(!reply.contains("error"));
    QCOMPARE(reply.value("type").toString(), type);
    QCOMPARE(reply.value("title").toString(), title);
    QCOMPARE(reply.value("path").toString(), path);
    QCOMPARE(reply.value("duration").toInt(), 0);
    // The folder holds tone.mp3 and cover.png, and the size is 1: the picture is not counted.
    QCOMPARE(reply.value("size").toInt(), 1);
    QVERIFY(!reply.contains("image"));
}

void TestInfo::checksAccessToBindingRoot()
{
    // To bob the binding answers err.path, the same code as a file that does not exist.
    QCOMPARE(ask({ { "action", "info" }, { "path", "/Secret" } }).value("error").toString(),
        QStringLiteral("err.path"));
    // Changes the user of the live session, so the second request with the same session id must be
    // judged by the new user's rights.
    m_session->setUser(m_info.users()->findUser(QStringLiteral("alice")));
    QCOMPARE(ask({ { "action", "info" }, { "path", "/Secret" } }).value("type").toString(),
        QStringLiteral("video-folder"));
}

// Each row names one kind of entry put into an otherwise empty folder, and the count expected for
// it. Links count when their target lies in the share and do not when it lies outside.
void TestInfo::countsFolderEntriesAsBrowsingLists_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("count");
    // What the folder holds besides nothing: the count is that of its listing.
    QTest::newRow("media file") << "file" << 1;
    QTest::newRow("sub-folder") << "folder" << 1;
    QTest::newRow("hidden media file") << "hidden" << 0;
    QTest::newRow("link to a media file in the share") << "link-in" << 1;
    QTest::newRow("link to a folder in the share") << "folder-link-in" << 1;
    QTest::newRow("link to a media file outside") << "link-out" << 0;
    QTest::newRow("link to a folder outside") << "folder-link-out" << 0;
    // Its target is written as a relative path with ".." parts, so the count must depend on where
    // the link ends up, not on how it is spelled.
    QTest::newRow("link to a media file outside, through ..") << "link-up" << 0;
}

void TestInfo::countsFolderEntriesAsBrowsingLists()
{
    QFETCH(QString, entry);
    QFETCH(int, count);
    // A directory beyond every binding, for the links that must not count; it is deleted when the
    // row ends.
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(QFile::copy(m_folder + "/plain.mp3", outside.filePath("away.mp3")));
    QVERIFY(QDir().mkpath(outside.filePath("away")));
    QVERIFY(QFile::copy(m_folder + "/plain.mp3", outside.filePath("away/inner.mp3")));

    const QString name = QStringLiteral("entries-") + entry;
    const QString folder = m_folder + '/' + name;
    // Clears leftovers of an earlier run that would raise the count; a folder that does not exist
    // yet is no failure.
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + "/entry.mp3";
    if (entry == "file")
        QVERIFY(QFile::copy(m_folder + "/plain.mp3", target));
    else if (entry == "folder")
        QVERIFY(QDir().mkpath(folder + "/inner"));
    else if (entry == "hidden")
        QVERIFY(QFile::copy(m_folder + "/plain.mp3", folder + "/.entry.mp3"));
    else if (entry == "link-in")
        QVERIFY(QFile::link(m_folder + "/plain.mp3", target));
    else if (entry == "folder-link-in")
        QVERIFY(QFile::link(m_folder + "/covers", folder + "/inner"));
    else if (entry == "link-out")
        QVERIFY(QFile::link(outside.filePath("away.mp3"), target));
    else if (entry == "folder-link-out")
        QVERIFY(QFile::link(outside.filePath("away"), folder + "/inner"));
    else if (entry == "link-up")
        QVERIFY(QFile::link(QDir(folder).relativeFilePath(outside.filePath("away.mp3")), target));

    const QVariantMap reply = ask({ { "action", "info" }, { "path", "/Films/" + name } });
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    QCOMPARE(reply.value("size").toInt(), count);
    // Removes the links themselves and not what they point to, so plain.mp3 and the covers folder
    // stay for later tests.
    QVERIFY(QDir(folder).removeRecursively());
}

void TestInfo::sizesReplyPictures_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QSize>("expected");
    const QSize phone(800, 480);
    QTest::newRow("thumbnail") << phone << "thumbnail" << 0 << 0 << QSize(120, 120);
    QTest::newRow("preview") << phone << "preview" << 0 << 0 << QSize(480, 360);
    QTest::newRow("list") << phone << "list" << 0 << 0 << QSize(120, 90);
    // Here -1 asks for the screen's measure. The result fills 800x480 exactly, though the cover's
    // own shape would fit as 640x480.
    QTest::newRow("screen") << phone << "screen" << -1 << -1 << QSize(800, 480);
    // With a width of 300 and -1 for the height, the height follows the screen's shape: 300 * 480
    // / 800 = 180.
    QTest::newRow("crop") << phone << "list" << 300 << -1 << QSize(300, 180);
    // The invalid size tells the test to remove the session's screen size; a list picture comes
    // out the same without it.
    QTest::newRow("no screen") << QSize() << "list" << 0 << 0 << QSize(120, 90);
    QTest::newRow("oversized request clamped")
        << phone << "thumbnail" << 20000 << 15000 << QSize(1600, 1200);
}

void TestInfo::sizesReplyPictures()
{
    QFETCH(QSize, screen);
    QFETCH(QString, kind);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QSize, expected);
    // init() has already set a screen size, so the row without one must take the property away
    // rather than leave it alone.
    if (screen.isValid())
        m_session->setProperty("screen-size", screen);
    else
        m_session->removeProperty("screen-size");
    // A row cached by an earlier request could answer the "list" rows, so it is dropped to have
    // the picture made anew.
    m_info.meta()->remove(QStringLiteral("/Covers/tone.mp3"));
    const QVariantMap reply = ask({ { "action", "info" }, { "path", "/Covers/tone.mp3" },
        { "image-type", kind }, { "image-width", width }, { "image-height", height } });
    QCOMPARE(reply.value("type").toString(), QStringLiteral("audio"));
    QCOMPARE(reply.value("title").toString(), QStringLiteral("tone"));
    // The picture travels as base64 text. If it is absent or cannot be decoded, the image is null
    // and its size does not match.
    const QImage image
        = QImage::fromData(QByteArray::fromBase64(reply.value("image").toString().toLatin1()));
    QCOMPARE(image.size(), expected);
    QCOMPARE(reply.value("image-type").toString(), kind);
}

void TestInfo::leavesOutMissingPicture()
{
    // No cover lies beside plain.mp3. The reply then leaves the "image" key out instead of sending
    // it empty, and an audio file has no "video" part.
    const QVariantMap reply = ask({ { "action", "info" }, { "path", "/Films/plain.mp3" } });
    QCOMPARE(reply.value("type").toString(), QStringLiteral("audio"));
    QVERIFY(!reply.contains("image"));
    QVERIFY(!reply.contains("video"));
}

void TestInfo::takesVideoFrameAtTheAskedTime_data()
{
    // The clip lasts 60 s, and the default frame is at 15 s, a quarter of it. Progress is a
    // percentage, with -1 for none stored: 50 gives 60 * 0.5 = 30 s.
    QTest::addColumn<QVariant>("seek");
    QTest::addColumn<double>("progress");
    QTest::addColumn<double>("expected");
    QTest::newRow("default") << QVariant() << -1.0 << 15.0;
    QTest::newRow("resume point") << QVariant() << 50.0 << 30.0;
    // 99 % would be 59.4 s; so close to the end the default of 15 s is used instead.
    QTest::newRow("resume point at the end") << QVariant() << 99.0 << 15.0;
    // An asked time wins over the stored progress: 40 s, not the 30 s that 50 % would give.
    QTest::newRow("seek") << QVariant(40) << 50.0 << 40.0;
    QTest::newRow("seek at the start") << QVariant(1) << -1.0 << 15.0;
}

void TestInfo::takesVideoFrameAtTheAskedTime()
{
    QFETCH(QVariant, seek);
    QFETCH(double, progress);
    QFETCH(double, expected);
    const QString path = QStringLiteral("/Films/minute.mp4");
    // Progress is stored per user and path and survives the row, so an earlier row's value must go
    // before this one is set up.
    m_info.meta()->removeRecent(QStringLiteral("bob"), path);
    if (progress >= 0)
        QVERIFY(m_info.meta()->putRecent(QStringLiteral("bob"), path, progress));
    QVariantMap request { { "action", "info" }, { "path", path }, { "image-type", "screen" } };
    if (seek.isValid())
        request["seek"] = seek;
    const QVariantMap reply = ask(request);
    const QVariantMap video = reply.value("video").toMap();
    QCOMPARE(reply.value("type").toString(), QStringLiteral("video"));
    QVERIFY2(qAbs(video.value("time").toDouble() - expected) < 0.01,
        qPrintable(video.value("time").toString()));
    QCOMPARE(video.value("width").toInt(), 48);
    QCOMPARE(video.value("height").toInt(), 32);
    QCOMPARE(video.value("fps").toDouble(), 1.0);
    QCOMPARE(video.value("aspect").toDouble(), 1.0);
    // Stored progress is reported even when it did not choose the frame, as in the row with 99 %.
    QCOMPARE(video.contains("progress"), progress >= 0);
    QCOMPARE(reply.value("duration").toDouble(), 60.0);
    QVERIFY(reply.value("bps").toInt() > 0);
}

void TestInfo::copyTestFollowsAndroidLevel_data()
{
    QTest::addColumn<int>("android");
    QTest::addColumn<bool>("fast");
    QTest::newRow("not android") << 0 << true;
    QTest::newRow("android 10") << 10 << false;
    QTest::newRow("android 20") << 20 << true;
}

void TestInfo::copyTestFollowsAndroidLevel()
{
    QFETCH(int, android);
    QFETCH(bool, fast);
    // Every row asks about the same file, so the Android level is the sole difference between the
    // answers. Noise at a low quantizer gives the small picture a high bit rate.
    makeClip(QStringLiteral("rich.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1,noise=alls=100:allf=t",
            "-qp", "14", "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "baseline",
            "-level", "3.0", "-pix_fmt", "yuv420p" });
    m_session->setProperty("platform-android", android);
    const QVariantMap reply
        = ask({ { "action", "info" }, { "path", "/Films/rich.mp4" }, { "image-type", "preview" } });
    QCOMPARE(reply.value("video").toMap().value("fast-playable").toBool(), fast);
}

void TestInfo::cachedRowAnswersOnlyList()
{
    const QString path = QStringLiteral("/Films/minute.mp4");
    const QFileInfo file(m_folder + QStringLiteral("/minute.mp4"));
    // The cached row differs from the file on purpose: title "From the cache" instead of "minute"
    // and 59 s instead of 60. The reply shows which of the two it came from.
    TaroMediaInfo row;
    row.path = path;
    row.title = QStringLiteral("From the cache");
    row.duration = 59;
    row.width = 48;
    row.height = 32;
    row.size = file.size();
    // 2 s newer than the file, which still counts as current. Taking 6000 ms off further down
    // leaves the row 4 s older than the file, past the 3 s allowed.
    row.modified = file.lastModified().toMSecsSinceEpoch() + 2000;
    row.image = "AAAA";
    QVERIFY(m_info.meta()->putInfo(row));
    QVariantMap reply = ask({ { "action", "info" }, { "path", path } });
    QCOMPARE(reply.value("title").toString(), QStringLiteral("From the cache"));
    QCOMPARE(reply.value("image").toString(), QStringLiteral("AAAA"));
    QCOMPARE(reply.value("duration").toDouble(), 59.0);
    // The bit rate comes from probing and is not in the cached row, so its absence confirms that
    // the file was not probed.
    QVERIFY(!reply.contains("bps"));
    // Asking for another kind of picture passes over the cached row, although that row is still
    // current.
    reply = ask({ { "action", "info" }, { "path", path }, { "image-type", "thumbnail" } });
    QCOMPARE(reply.value("title").toString(), QStringLiteral("minute"));
    QVERIFY(reply.contains("bps"));
    // A row older than the file by more than 3 s is probed again and replaced.
    row.modified -= 6000;
    QVERIFY(m_info.meta()->putInfo(row));
    reply = ask({ { "action", "info" }, { "path", path } });
    QCOMPARE(reply.value("title").toString(), QStringLiteral("minute"));
    // This lookup also takes the file's state into account, so it succeeds because the outdated
    // row was replaced by a current one.
    QVERIFY(m_info.meta()->info(path, file, row));
    QCOMPARE(row.title, QStringLiteral("minute"));
    QCOMPARE(row.image, reply.value("image").toString().toLatin1());
    // Leaves no row behind that would answer a later test from the cache.
    m_info.meta()->remove(path);
}

void TestInfo::previewProbesAndIsNeverCached()
{
    const QString path = QStringLiteral("/Films/minute.mp4");
    // Without this, a row left by another test would make the last check fail.
    m_info.meta()->remove(path);
    const QVariantMap reply = ask({ { "action", "info" }, { "path", path },
        { "image-type", "preview" }, { "accept-lang-title", true } });
    QVERIFY(reply.value("video").toMap().contains("fps"));
    // The flag is handed back in the reply as it was sent.
    QCOMPARE(reply.value("accept-lang-title"), QVariant(true));
    TaroMediaInfo row;
    // Looks the row up by path alone, so even an outdated row would be found.
    QVERIFY(!m_info.meta()->info(path, row));
}

void TestInfo::nonMediaFileIsRefusedAndNotCached()
{
    // A media suffix with plain text inside: the refusal has to come from probing the content, and
    // its code err.media differs from the err.path of a missing file.
    QFile text(m_folder + QStringLiteral("/readme.mp4"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("no film in here\n");
    text.close();
    const QVariantMap reply = ask({ { "action", "info" }, { "path", "/Films/readme.mp4" } });
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.media"));
    QVERIFY(!reply.contains("title"));
    TaroMediaInfo row;
    QVERIFY(!m_info.meta()->info(QStringLiteral("/Films/readme.mp4"), row));
}

void TestInfo::listsItemsInOrderDroppingFailures()
{
    const QVariantMap reply = ask({ { "action", "info-items" },
        { "path-list", QVariantList { "/Films/plain.mp3", "/Films/gone.mp4", "/Covers" } } });
    QVERIFY(!reply.contains("error"));
    const QVariantList items = reply.value("items").toList();
    // The missing file in the middle is dropped without an error, so the folder, third in the
    // request, moves up to index 1.
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(0).toMap().value("path").toString(), QStringLiteral("/Films/plain.mp3"));
    QCOMPARE(items.at(1).toMap().value("type").toString(), QStringLiteral("audio-folder"));
}

void TestInfo::listsFailuresAsErrorObjects()
{
    const QVariantMap reply = ask({ { "action", "info-items" }, { "include-errors", true },
        { "path-list", QVariantList { "/Films/plain.mp3", "/Films/gone.mp4" } } });
    const QVariantList items = reply.value("items").toList();
    QCOMPARE(items.size(), 2);
    // The whole map is compared, so a key added to or removed from error items breaks this test.
    QCOMPARE(items.at(1).toMap(),
        (QVariantMap { { "error", "err.path" }, { "path", "/Films/gone.mp4" }, { "title", "error" },
            { "size", 0 }, { "duration", 0 }, { "type", "error" } }));
}

void TestInfo::itemsOfEmptyOrMissingListAreEmpty_data()
{
    QTest::addColumn<QVariant>("pathList");
    // An invalid value stands for leaving the key out of the request altogether.
    QTest::newRow("absent") << QVariant();
    QTest::newRow("empty") << QVariant(QVariantList());
    // A bare string is not taken as a list of one path; it answers like an empty list.
    QTest::newRow("not a list") << QVariant(QStringLiteral("/Films/plain.mp3"));
}

void TestInfo::itemsOfEmptyOrMissingListAreEmpty()
{
    QFETCH(QVariant, pathList);
    QVariantMap request { { "action", "info-items" } };
    if (pathList.isValid())
        request["path-list"] = pathList;
    const QVariantMap reply = ask(request);
    QVERIFY(!reply.contains("error"));
    QVERIFY(reply.contains("items"));
    QCOMPARE(reply.value("items").toList().size(), 0);
}

void TestInfo::itemsIgnoreRequestOptions()
{
    const QString path = QStringLiteral("/Films/minute.mp4");
    // Ensures that the row found at the end was stored by this request.
    m_info.meta()->remove(path);
    const QVariantMap reply = ask({ { "action", "info-items" }, { "image-type", "preview" },
        { "image-width", 400 }, { "image-height", 400 }, { "path-list", QVariantList { path } } });
    const QVariantMap item = reply.value("items").toList().value(0).toMap();
    // 48x32 is the clip's own size: the asked 400x400 is ignored, and the small frame is not
    // enlarged to the list size.
    QCOMPARE(
        QImage::fromData(QByteArray::fromBase64(item.value("image").toString().toLatin1())).size(),
        QSize(48, 32));
    // The default list picture was stored for everybody.
    TaroMediaInfo row;
    // A preview is not cached, so finding a row shows that the item was handled as a list picture
    // despite the "preview" in the request.
    QVERIFY(m_info.meta()->info(path, row));
    QCOMPARE(row.image, item.value("image").toString().toLatin1());
}

void TestInfo::answersId3BombAtOnce_data()
{
    // The second column is how many "av-in" messages the answer is expected to log.
    QTest::addColumn<int>("version");
    // FFmpeg inflates the frames of a 2.4 tag too; those of 2.3 it leaves alone.
    QTest::addColumn<int>("mediaEngineCuts");
    QTest::newRow("2.3") << 3 << 0;
    QTest::newRow("2.4") << 4 << 1;
}

// Puts a tag with hugely compressed frames before real audio and checks that the ordinary frames
// around them are still answered. The length 11 given for the album is one encoding byte plus the
// ten letters of "Real album". The inflated size (1 << 28) - 1 = 268,435,455 is the largest that
// four seven-bit bytes can state, as sizes in ID3v2.4 are written.
void TestInfo::answersId3BombAtOnce()
{
    using namespace TaroId3Fixtures;
    QFETCH(int, version);
    QFETCH(int, mediaEngineCuts);
    // Long enough that its length is read, not guessed from its size and bit rate.
    const QString untagged = makeClip(QStringLiteral("untagged.mp3"),
        { "-f", "lavfi", "-i", "sine=duration=5", "-c:a", "libmp3lame", "-b:a", "32k",
            "-id3v2_version", "0" });
    QVERIFY(!untagged.isEmpty());
    // The clip was encoded with "-id3v2_version 0", so these bytes begin with audio and the tag
    // put before them is the one ID3v2 tag of the file.
    QFile audio(untagged);
    QVERIFY(audio.open(QIODevice::ReadOnly));
    // 8 frames of 256 MiB inflated (2.1 MB stored) between an ordinary compressed album frame
    // and a plain track frame, in front of the audio.
    const QByteArray bomb = tag(version,
        compressedFrame(version, "TALB", zlibRun(QByteArray(1, '\0') + "Real album", 11), 11)
            + bombFrames(version, (qint64(1) << 28) - 1) + textFrame(version, "TRCK", "7"));
    QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/tags")));
    // A name of its own per row: an answer may be cached by path, size and time.
    const QString name = QStringLiteral("bomb%1.mp3").arg(version);
    QFile file(m_folder + QStringLiteral("/tags/") + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // More bytes than the tag alone means that audio followed it; a failed write returns -1 and
    // fails the check too.
    QVERIFY(file.write(bomb + audio.readAll()) > bomb.size());
    file.close();
    // A failing check returns from the test at once, so the folder is removed by a guard rather
    // than by a last statement.
    const auto removeFolder
        = qScopeGuard([this] { QDir(m_folder + QStringLiteral("/tags")).removeRecursively(); });

    // What any first answer sets up (the codecs, the picture encoder) is not counted.
    QCOMPARE(ask({ { "action", "info" }, { "path", "/Films/plain.mp3" } }).value("type"),
        QVariant(QStringLiteral("audio")));
    // Created after the warm-up request, so that request's messages do not enter the counts below.
    TaroRecordingLogger log;
    // Resident memory now is the baseline. The peak is reset next, so the later VmHWM minus this
    // value is what the answer needed at its highest point, even if it was freed again.
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    // The heap is given back once the server is idle: that work, due after the first answer,
    // is not the answer's.
    const TaroHeapLease busy;
    const qint64 start = TaroTest::processCpuMilliseconds();
    const QVariantMap reply
        = ask({ { "action", "info" }, { "path", QStringLiteral("/Films/tags/") + name } });
    const qint64 took = TaroTest::processCpuMilliseconds() - start;
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    // A negative start would mean that the CPU time could not be read and the measured difference
    // says nothing.
    QVERIFY(start >= 0);
    QVERIFY2(
        took < kBombAnswerMilliseconds, qPrintable(QStringLiteral("took %1 ms of CPU").arg(took)));
    QVERIFY2(grew < kBombMemoryMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));

    // The rest of the file's facts are answered.
    QCOMPARE(reply.value("type").toString(), QStringLiteral("audio"));
    // With no title answered from the tag, the file's base name is used: "bomb3" or "bomb4".
    QCOMPARE(reply.value("title").toString(), QFileInfo(name).baseName());
    QCOMPARE(reply.value("album").toString(), QStringLiteral("Real album"));
    QVERIFY(!reply.contains("artist"));
    QVERIFY2(qAbs(reply.value("duration").toDouble() - 5.0) < 0.1,
        qPrintable(reply.value("duration").toString()));
    // Bounds the whole reply at 64 KiB, so inflated text cannot slip into it through a field not
    // checked here.
    QVERIFY2(TaroJson::toJson(reply).size() < 64 * 1024,
        qPrintable(QString::number(TaroJson::toJson(reply).size())));
    const QStringList messages = log.messages("audio-tags");
    // One message for the whole file, not one for each frame passed over.
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().startsWith(
                 m_folder + QStringLiteral("/tags/%1: 6 ID3v2 frames").arg(name)),
        qPrintable(messages.first()));
    QCOMPARE(log.messages("av-in").size(), mediaEngineCuts);
}

void TestInfo::answersHugeTagListsAtOnce_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("encoding");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("key"); // where the real tag is answered
    // Close to what the format allows: the comments take about 11 MB of the 16 MiB a FLAC block
    // can hold.
    QTest::newRow("FLAC, a million Vorbis comments")
        << QStringLiteral("comments.flac") << QStringList { "-c:a", "flac" } << 1000000
        << QStringLiteral("title");
    QTest::newRow("WMA, 60,000 tags")
        << QStringLiteral("tags.wma") << QStringList { "-c:a", "wmav2", "-b:a", "32k" } << 60000
        << QStringLiteral("album");
}

// Same measurement as answersId3BombAtOnce, but the load is the number of entries rather than
// their inflated size: a million small comments or 60,000 small tags.
void TestInfo::answersHugeTagListsAtOnce()
{
    QFETCH(QString, name);
    QFETCH(QStringList, encoding);
    QFETCH(int, count);
    QFETCH(QString, key);
    // Long enough that its length is read, not guessed from its size and bit rate.
    const QString plain = makeClip(QStringLiteral("plain-") + name,
        QStringList { "-f", "lavfi", "-i", "sine=duration=5" } + encoding);
    QVERIFY(!plain.isEmpty());
    QFile source(plain);
    QVERIFY(source.open(QIODevice::ReadOnly));
    const QByteArray clip = source.readAll();
    const QByteArray real("Real tag");
    // The suffix picks the builder; both put the real tag first, so it must survive when the rest
    // of the list is cut.
    const QByteArray bytes = name.endsWith(QLatin1String(".flac"))
        ? flacWithComments(clip, real, count)
        : asfWithTags(clip, real, count);
    QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/lists")));
    QFile file(m_folder + QStringLiteral("/lists/") + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Comparing the full length makes sure that the test does not run on a file cut short by a
    // full disk.
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();
    const auto removeFolder
        = qScopeGuard([this] { QDir(m_folder + QStringLiteral("/lists")).removeRecursively(); });

    // A first answer sets up codecs and the picture encoder; doing that on another file keeps the
    // cost out of the measurement.
    QCOMPARE(ask({ { "action", "info" }, { "path", "/Films/plain.mp3" } }).value("type"),
        QVariant(QStringLiteral("audio")));
    TaroRecordingLogger log;
    // Baseline for the peak reading below; it has to be taken before the peak is reset and the
    // request is sent.
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0 && TaroTest::resetPeakMemory());
    // The heap is given back once the server is idle: that work, due after the first answer,
    // is not the answer's.
    const TaroHeapLease busy;
    const qint64 start = TaroTest::processCpuMilliseconds();
    const QVariantMap reply
        = ask({ { "action", "info" }, { "path", QStringLiteral("/Films/lists/") + name } });
    const qint64 took = TaroTest::processCpuMilliseconds() - start;
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY(start >= 0);
    QVERIFY2(
        took < kBombAnswerMilliseconds, qPrintable(QStringLiteral("took %1 ms of CPU").arg(took)));
    QVERIFY2(grew < kBombMemoryMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));

    QCOMPARE(reply.value("type").toString(), QStringLiteral("audio"));
    QCOMPARE(reply.value(key).toString(), QString::fromLatin1(real));
    // Read from the audio, not guessed from the file's size and bit rate (minutes).
    QVERIFY2(reply.value("duration").toDouble() > 4.5 && reply.value("duration").toDouble() < 10,
        qPrintable(reply.value("duration").toString()));
    // The first entries come through; the answer stays small.
    const QVariantMap metadata = reply.value("metadata").toMap();
    // Some fillers must be answered, but at most 128 entries out of the 60,000 or the million in
    // the file.
    QVERIFY2(metadata.size() > 10 && metadata.size() <= 128,
        qPrintable(QString::number(metadata.size())));
    // The first filler key must be among them; either letter case is accepted.
    QVERIFY(metadata.contains(QStringLiteral("k1")) || metadata.contains(QStringLiteral("K1")));
    QVERIFY2(TaroJson::toJson(reply).size() < 80 * 1024,
        qPrintable(QString::number(TaroJson::toJson(reply).size())));
    // The cut has to be reported in the log; if it is not, the failure prints all recorded
    // messages.
    QVERIFY2(log.messages("av-in").join(QLatin1Char('\n')).contains(QStringLiteral("tag lists")),
        qPrintable(log.messages().join(QLatin1Char('\n'))));
    // Exactly one message from the command itself, however many entries were left out.
    QVERIFY2(
        log.messages("proc-info").size() == 1, qPrintable(log.messages().join(QLatin1Char('\n'))));
}

// Supplies main(). The moc output is included after it because the Q_OBJECT class is defined in
// this source file and not in a header.
TARO_TEST_MAIN(TestInfo)
#include "tst_info.moc"
