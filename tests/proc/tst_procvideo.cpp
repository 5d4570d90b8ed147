/*
 * Drives the video command through "play", "prepare", "stop", "close", "seek" and "clear-progress"
 * on a stream server set up by the test itself, and checks replies, session properties, stored
 * progress and log lines. initTestCase() builds the clips, registries and server once; init() then
 * gives each test and data row a new session and clears the progress rows. Most requests go
 * through post() or play() to a subclass of the command whose media count how they are ended and
 * whose handlers record what they configure. Those counters live as long as the process, so tests
 * take a snapshot first and compare differences. Three tests register the plain command under a
 * path of its own to check actual streams and the answer given when the media budget is full.
 */
#include "av/taroavengine.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/taronetmediahandler.h"
#include "handlers/tarouripath.h"
#include "library/tarofileregistry.h"
#include "library/tarometaregistry.h"
#include "library/tarouserregistry.h"
#include "media/tarortpmedia.h"
#include "net/taronetsession.h"
#include "net/tarostreamserver.h"
#include "platform/taroheap.h"
#include "proc/taroprocvideo.h"
#include "support/tarofullbudget.h"
#include "support/taromediafixtures.h"
#include "support/taronettestclient.h"
#include "support/taroproctestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QtTest>

#include <atomic>
#include <cmath>

namespace {

// No test sets these three back to zero, so an absolute value depends on which tests ran before.
// Read the counter before the request and compare with that value plus the expected change.
std::atomic<int> g_stops { 0 };
std::atomic<int> g_waits { 0 };
std::atomic<int> g_closes { 0 };

// A media that records how it is ended; its picture size is fixed so no encoder is set up.
class RecordingMedia : public TaroNetMedia
{
public:
    RecordingMedia(const QString &path, const QFileInfo &file, TaroProcVideo::Delivery delivery)
        : TaroNetMedia(path, file)
        , delivery(delivery)
    {
    }
    // Counts without calling the base class, so stopping a recording media has no other effect.
    // The same goes for wait(), while closeInput() passes the call on.
    void stop() override { ++g_stops; }
    void wait() override { ++g_waits; }
    void closeInput() override
    {
        // Counted before the base closes the input, so a test that sees the new count knows the
        // close was entered, not that it has returned.
        ++g_closes;
        TaroNetMedia::closeInput();
    }
    bool setup(int screenWidth, int screenHeight, const QString &audio,
        const QStringList &subtitles, int bandwidth, const QVariantMap &options,
        TaroMediaSettings *out) override
    {
        // The base fills the settings first and the aspect is overwritten afterwards; in the other
        // order the base could put its own value back.
        const bool done = TaroNetMedia::setup(
            screenWidth, screenHeight, audio, subtitles, bandwidth, options, out);
        // A ratio of 0/1 stands for a picture that states no sample aspect. The play reply is then
        // expected to carry an aspect of 1.0 rather than 0.
        if (out && g_noAspect)
            out->sampleAspectRatio = TaroRational(0, 1);
        return done;
    }
    // Static because the command creates the media itself during "play", so a test has no object
    // to set the flag on before setup() runs. Whoever sets it must clear it again, as init() does
    // not.
    static std::atomic<bool> g_noAspect;
    // The limit of 1000 s lies far beyond the 4 s clip, so a seek to 5000 or to a clamped huge
    // number gets a null picture, while ordinary times reach the base class.
    QImage thumbnail(double time, bool keyFrameOnly) override
    {
        // Far past the end nothing can be shown.
        return time > 1000 ? QImage() : TaroNetMedia::thumbnail(time, keyFrameOnly);
    }
    // Keeps the delivery the command asked newMedia() for, fixed for the life of the object.
    const TaroProcVideo::Delivery delivery;
};
std::atomic<bool> RecordingMedia::g_noAspect { false };

// Defines one handler class per delivery, differing in protocol, session property and URL suffix.
// uriPath() joins the handler's URI, read from the owning session, to the encoded media path: with
// target "m3u8", clip.mp4 ends as "clip.(_m_p_4_).m3u8". The two statics belong to each generated
// class, so a test can tell which kind configured a media without holding the handler. The file
// registry parameter is unnamed because the constructor has no use for it.
#define KIND_HANDLER(Name, Kind, Protocol, Target)                                                 \
    class Name : public TaroNetMediaHandler                                                        \
    {                                                                                              \
        Q_OBJECT                                                                                   \
    public:                                                                                        \
        Name(const QRegularExpression &match, TaroFileRegistry *, const QByteArray &id)            \
            : TaroNetMediaHandler(QStringLiteral(Protocol), match, id)                             \
        {                                                                                          \
        }                                                                                          \
        QString uriPath(const QString &mediaPath) override                                         \
        {                                                                                          \
            const QSharedPointer<TaroNetSession> owner = session();                                \
            return owner->property(TaroHandlerKind::Kind.uriProperty).toString()                   \
                + encodeUriPath(mediaPath, QStringLiteral(Target));                                \
        }                                                                                          \
        bool configureMedia(const TaroNetMediaPtr &media, const QSize &screen,                     \
            const QString &audio, const QString &subtitle, int bandwidth,                          \
            TaroMediaSettings *out) override                                                       \
        {                                                                                          \
            lastBandwidth = bandwidth;                                                             \
            ++configured;                                                                          \
            return TaroNetMediaHandler::configureMedia(                                            \
                media, screen, audio, subtitle, bandwidth, out);                                   \
        }                                                                                          \
        static std::atomic<int> configured;                                                        \
        static std::atomic<int> lastBandwidth;                                                     \
    };                                                                                             \
    std::atomic<int> Name::configured { 0 };                                                       \
    std::atomic<int> Name::lastBandwidth { 0 };

// The second argument picks the member of TaroHandlerKind whose uriProperty is read, so it must be
// the same kind that newHandler() uses to create the class; otherwise uriPath() would read another
// handler's URI.
KIND_HANDLER(LiveHandler, HttpLive, "HTTP", "m3u8")
KIND_HANDLER(SsfHandler, Ssf, "HTTP", "ism/Manifest")
KIND_HANDLER(RtspHandler, Rtsp, "RTSP", "sdp")

// The video command with recording media and handlers of every delivery.
class RecordingVideo : public TaroProcVideo
{
public:
    RecordingVideo(TaroFileRegistry *files, TaroMetaRegistry *metadata)
        : TaroProcVideo(QRegularExpression(QStringLiteral("/proc/video")), files, metadata)
    {
    }
    // Set by a test to make newHandler() return null, which "play" answers with "err.media".
    // init() clears it, so a test that returns early does not pass the setting on.
    std::atomic<bool> noHandlers { false };

protected:
    TaroNetMediaPtr newMedia(Delivery delivery, const QString &path, const QFileInfo &file) override
    {
        return TaroNetMediaPtr(new RecordingMedia(path, file, delivery));
    }
    QSharedPointer<TaroNetMediaHandler> newHandler(
        Delivery delivery, const QSharedPointer<TaroNetSession> &session) override
    {
        if (noHandlers)
            return QSharedPointer<TaroNetMediaHandler>();
        // Rtp leaves the switch and reaches the return below it, so the function ends in a return
        // whatever the value. A delivery added later without its own case would get the RTSP
        // handler too.
        switch (delivery) {
        case HttpLive:
            return TaroHandlerKind::HttpLive.handlerFor<LiveHandler>(session, files());
        case Ssf:
            return TaroHandlerKind::Ssf.handlerFor<SsfHandler>(session, files());
        case Rtp:
            break;
        }
        return TaroHandlerKind::Rtsp.handlerFor<RtspHandler>(session, files());
    }
};

// Gives a null pointer when the session has no such property, because QVariant::value() falls back
// to a default-constructed value. Tests use that to tell "no media" from "media in place".
TaroNetMediaPtr mediaOf(const QSharedPointer<TaroNetSession> &session, const char *key)
{
    return session->property(key).value<TaroNetMediaPtr>();
}

} // namespace

// Qt Test runs the private slots in the order they are declared and calls init() before each data
// row. A slot named with "_data" fills the table for the slot of the same name without it.
class TestProcVideo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void choosesDeliveryAndScheme_data();
    void choosesDeliveryAndScheme();
    void keepsLanguageKeys_data();
    void keepsLanguageKeys();
    void listsEpisodes_data();
    void listsEpisodes();
    void answersPlayErrors_data();
    void answersPlayErrors();
    void failedPlayLeavesNoMedia();
    void playAnswersFactsAndLogs();
    void prepareMatchesPlay();
    void switchedProtocolKeepsOneMediaAndUsesItsHandler();
    void resumesFromStoredProgress_data();
    void resumesFromStoredProgress();
    void stopAndCloseCheckPath_data();
    void stopAndCloseCheckPath();
    void stopAfterTheStreamWentStoresProgress_data();
    void stopAfterTheStreamWentStoresProgress();
    void storesOnlyFiniteProgress_data();
    void storesOnlyFiniteProgress();
    void stopWithoutAsyncEndsBeforeReply_data();
    void stopWithoutAsyncEndsBeforeReply();
    void asyncStopEndsOnPool();
    void clearProgressTouchesOnlyOwnRows();
    void clearProgressFailsOnBarePath();
    void seekAnswersPreview();
    void seekErrors();
    void clampsPlayNumbers_data();
    void clampsPlayNumbers();
    void clampsSeekTime_data();
    void clampsSeekTime();
    void plainCommandStreamsEachDelivery();
    void plainCommandStreamsSmoothStreaming();
    void playPastTheShareIsAnsweredBusyAtOnce_data();
    void playPastTheShareIsAnsweredBusyAtOnce();

private:
    // Sends the request as it stands, with no defaults, so error tests can leave out the session,
    // the path or the action.
    QVariantMap post(const QVariantMap &request);
    QVariantMap play(const QVariantMap &extra, const QByteArray &session = QByteArray());
    // A negative android value leaves the platform property unset, which is a case of its own and
    // differs from a low version number. An empty user leaves the session without one.
    QSharedPointer<TaroNetSession> newSession(int android = -1, const QString &user = QString());

    // The registries and the server are created with this object as their parent, so they are
    // deleted with it and need no delete here.
    TaroUserRegistry *m_users = nullptr;
    TaroFileRegistry *m_files = nullptr;
    TaroMetaRegistry *m_metadata = nullptr;
    TaroStreamServer *m_server = nullptr;
    // The server holds a reference as well. This one lets tests set noHandlers, ask for the
    // session's handler, or call handleAction() without HTTP.
    QSharedPointer<RecordingVideo> m_video;
    // Replaced by init() before each test, and again by tests that need a platform or a named
    // user. post() does not add it; play() does.
    QSharedPointer<TaroNetSession> m_session;
    int m_port = 0;
    QString m_folder;
    QString m_clip;
};

void TestProcVideo::initTestCase()
{
    initMediaEngine();
    // Longer than the 3 s under which a container's own duration is not trusted.
    m_clip = TaroMediaFixtures::makeClip(QStringLiteral("video-audio-4s.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=4", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=4", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest" });
    // Nearly all tests depend on the clip. A failed QVERIFY here leaves initTestCase(), and Qt
    // Test then runs none of the test functions.
    QVERIFY(!m_clip.isEmpty());
    m_folder = TaroTest::dataRoot() + QStringLiteral("/videos");
    // "Sub" serves twice: as a path that is a folder and not a file, and as the place for the
    // broken video, which keeps that file out of the episode lists expected for /Videos.
    QVERIFY(QDir().mkpath(m_folder + QStringLiteral("/Sub")));
    QVERIFY(QFile::copy(m_clip, m_folder + QStringLiteral("/clip.mp4")));
    // One second of sound without a picture, stored below under a video name. It can be played and
    // is listed as an episode, but a seek on it must fail with "err.media.no.video".
    const QString tone = TaroMediaFixtures::makeClip(
        QStringLiteral("tone.m4a"), { "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac" });
    QVERIFY(QFile::copy(tone, m_folder + QStringLiteral("/tone.mp4")));
    // Episodes are real videos whatever their names say; a file of text is none.
    for (const char *name : { "Show 01.mkv", "show 02.mkv", "Show Extra 03.mkv", "Other 01.avi",
             "notes.txt", "12.mkv" })
        QVERIFY(QFile::copy(m_clip, m_folder + QLatin1Char('/') + QLatin1String(name)));
    // The name says video but the 4096 bytes are all the letter x, so the failure comes when the
    // media is set up, not when the path is checked.
    QFile broken(m_folder + QStringLiteral("/Sub/broken.mkv"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    QVERIFY(broken.write(QByteArray(4096, 'x')) == 4096);
    broken.close();

    // The users come first because the file registry is built on them; both registries must exist
    // before the command that takes them is created below.
    m_users = new TaroUserRegistry(this);
    QVERIFY(!m_users->createUser(QStringLiteral("alice"), QStringLiteral("a")).isNull());
    QVERIFY(!m_users->createUser(QStringLiteral("bob"), QStringLiteral("b")).isNull());
    m_files = new TaroFileRegistry(m_users, this);
    QVERIFY(!m_files->createBinding(QStringLiteral("Videos"), m_folder, QStringLiteral("video"))
                 .isNull());
    m_metadata = new TaroMetaRegistry(QStringLiteral("metadata"), this);
    QVERIFY(m_metadata->isUsable());

    m_server = new TaroStreamServer(8888, 20, this);
    // A loopback address keeps any request for this service on the machine that runs the tests.
    m_server->setPinServiceUrl(QUrl(QStringLiteral("http://127.0.0.1:1/proc")));
    m_video.reset(new RecordingVideo(m_files, m_metadata));
    m_server->registerHandler(m_video);
    // Later requests and URL checks use the port returned here, not the number given to the
    // constructor.
    m_port = TaroNetTest::startServer(m_server);
    QVERIFY(m_port > 0);
}

void TestProcVideo::cleanupTestCase()
{
    // The registries the handlers work with are children of this object, like the server. Stopping
    // the server now ends its work while they still exist.
    QVERIFY(TaroNetTest::stopServer(m_server));
}

void TestProcVideo::init()
{
    m_video->noHandlers = false;
    m_session = newSession();
    // Progress outlives the session that stored it. Without this, a row left by one test would
    // become the resume point of the next, for instance 2.0 instead of 0.0 after a stored 50
    // percent. The empty name covers sessions without a user.
    for (const char *user : { "", "alice", "bob" })
        QVERIFY(m_metadata->removeRecent(QLatin1String(user)));
}

QSharedPointer<TaroNetSession> TestProcVideo::newSession(int android, const QString &user)
{
    const QSharedPointer<TaroNetSession> session = m_server->createSession();
    // Zero or more is stored as the platform version; -1 skips the property, as for a client that
    // does not say what it runs on.
    if (android >= 0)
        session->setProperty("platform-android", android);
    // Larger than the 160x120 clip both ways, so the clip fits the screen without being made
    // smaller.
    session->setProperty("screen-size", QSize(800, 480));
    if (!user.isEmpty())
        session->setUser(m_users->findUser(user));
    return session;
}

QVariantMap TestProcVideo::post(const QVariantMap &request)
{
    return TaroProcTest::command(m_port, QStringLiteral("/proc/video"), request);
}

QVariantMap TestProcVideo::play(const QVariantMap &extra, const QByteArray &session)
{
    QVariantMap request { { "action", "play" },
        { "session", session.isEmpty() ? m_session->id() : session },
        { "path", "/Videos/clip.mp4" } };
    // Inserting replaces a key that is already there, so extra can override any default, even
    // "action"; that is how prepareMatchesPlay() sends "prepare" through this method.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        request.insert(it.key(), it.value());
    return post(request);
}

void TestProcVideo::choosesDeliveryAndScheme_data()
{
    QTest::addColumn<int>("android");
    // Protocol and scheme are QVariant so that a row can say "not sent". An invalid one keeps the
    // key out of the request, which is not the same as sending an empty text.
    QTest::addColumn<QVariant>("protocol");
    QTest::addColumn<QVariant>("scheme");
    QTest::addColumn<QString>("mediaKey");
    QTest::addColumn<QString>("urlScheme");
    QTest::addColumn<QString>("tail");

    // These first rows send neither protocol nor scheme, so the platform alone decides. Versions 8
    // and 9 sit on either side of the change from RTSP to HTTP Live; 11 and 12 sit on either side
    // of the change of scheme from "httplive" to "http".
    const QVariant none;
    QTest::newRow("no platform") << -1 << none << none << "media-rtp"
                                 << "rtsp"
                                 << ".sdp";
    QTest::newRow("android 8") << 8 << none << none << "media-rtp"
                               << "rtsp"
                               << ".sdp";
    QTest::newRow("android 9") << 9 << none << none << "media-http-live"
                               << "httplive"
                               << ".m3u8";
    QTest::newRow("android 11") << 11 << none << none << "media-http-live"
                                << "httplive"
                                << ".m3u8";
    QTest::newRow("android 12") << 12 << none << none << "media-http-live"
                                << "http"
                                << ".m3u8";
    QTest::newRow("httplive, no platform")
        << -1 << QVariant("httplive") << none << "media-http-live"
        << "http"
        << ".m3u8";
    QTest::newRow("ssf on android 10") << 10 << QVariant("ssf") << none << "media-ssf"
                                       << "http"
                                       << "ism/Manifest";
    QTest::newRow("rtsp on android 14") << 14 << QVariant("rtsp") << none << "media-rtp"
                                        << "rtsp"
                                        << ".sdp";
    // Text that names no known delivery falls back to RTP media, yet the text itself becomes the
    // URL's scheme. Delivery and scheme are thus chosen separately.
    QTest::newRow("other text") << -1 << QVariant("rtp") << none << "media-rtp"
                                << "rtp"
                                << ".sdp";
    // The protocol is matched with its case, so capitals are unknown text and give RTP media even
    // on version 12. The expected scheme is in small letters because QUrl lowers the scheme it
    // parses.
    QTest::newRow("httplive in capitals") << 12 << QVariant("HTTPLIVE") << none << "media-rtp"
                                          << "httplive"
                                          << ".sdp";
    // A scheme that is sent replaces only the front of the URL; the media and the suffix still
    // follow the protocol.
    QTest::newRow("scheme sent") << 12 << QVariant("httplive") << QVariant("myscheme")
                                 << "media-http-live"
                                 << "myscheme"
                                 << ".m3u8";
    QTest::newRow("scheme sent for ssf")
        << -1 << QVariant("ssf") << QVariant("https") << "media-ssf"
        << "https"
        << "ism/Manifest";
}

void TestProcVideo::choosesDeliveryAndScheme()
{
    QFETCH(int, android);
    QFETCH(QVariant, protocol);
    QFETCH(QVariant, scheme);
    QFETCH(QString, mediaKey);
    QFETCH(QString, urlScheme);
    QFETCH(QString, tail);

    // The platform is a property of the session, so the session made by init() is replaced before
    // playing.
    m_session = newSession(android);
    QVariantMap extra;
    if (protocol.isValid())
        extra.insert("protocol", protocol);
    if (scheme.isValid())
        extra.insert("protocol-scheme", scheme);
    const QVariantMap reply = play(extra);
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));

    const QUrl url(reply.value("url").toString());
    QCOMPARE(url.scheme(), urlScheme);
    QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
    // The server's own port is expected for each scheme, RTSP included.
    QCOMPARE(url.port(), m_port);
    QVERIFY2(url.path().endsWith(tail), qPrintable(url.path()));
    // Checks all three keys for each row, so a media left under a second key fails the test as
    // surely as one absent from the expected key.
    for (const char *key : { "media-http-live", "media-ssf", "media-rtp" })
        QCOMPARE(m_session->hasProperty(key), mediaKey == QLatin1String(key));
    QCOMPARE(m_session->property("media-path").toString(), QStringLiteral("/Videos/clip.mp4"));
}

void TestProcVideo::keepsLanguageKeys_data()
{
    QTest::addColumn<QVariant>("sent");
    QTest::addColumn<QString>("kept");

    // The part before the equals sign is the key and the rest a title for display: "abc=def" keeps
    // "abc".
    QTest::newRow("key and title") << QVariant("abc=def") << "abc";
    // With the equals sign at the front there is no key before it, and cutting would leave
    // nothing, so the whole text is kept.
    QTest::newRow("leading equals") << QVariant("=abc") << "=abc";
    QTest::newRow("plain") << QVariant("abc") << "abc";
    QTest::newRow("absent") << QVariant() << "";
    QTest::newRow("tag form") << QVariant("eng#1=English") << "eng#1";
}

void TestProcVideo::keepsLanguageKeys()
{
    QFETCH(QVariant, sent);
    QFETCH(QString, kept);

    QVariantMap extra { { "protocol", "httplive" } };
    if (sent.isValid()) {
        extra.insert("audio-lang", sent);
        extra.insert("subtitle-lang", sent);
    }
    const QVariantMap reply = play(extra);
    QVERIFY(!reply.contains("error"));
    // For the absent row the expected text is empty; a property that is not set also reads as
    // empty, so this row accepts either.
    QCOMPARE(m_session->property("media-audio").toString(), kept);
    QCOMPARE(m_session->property("media-subtitle").toString(), kept);
}

void TestProcVideo::listsEpisodes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("episodes");

    // Matching ignores case and accepts names that go on after the key, so "show 02" and "Show
    // Extra 03" both belong with "Show 01", while "Other 01" does not.
    QTest::newRow("series, any case, longer keys too")
        << "/Videos/Show 01.mkv"
        << QStringList { "/Videos/Show 01.mkv", "/Videos/Show Extra 03.mkv",
               "/Videos/show 02.mkv" };
    QTest::newRow("alone") << "/Videos/Other 01.avi" << QStringList { "/Videos/Other 01.avi" };
    // "12.mkv" is all digits, which leaves no text to compare, and so each video in the folder
    // matches. tone.mp4 is listed although it has no picture, and notes.txt is not although its
    // bytes are the clip's: the name decides.
    QTest::newRow("empty key lists every video")
        << "/Videos/12.mkv"
        << QStringList { "/Videos/12.mkv", "/Videos/Other 01.avi", "/Videos/Show 01.mkv",
               "/Videos/Show Extra 03.mkv", "/Videos/clip.mp4", "/Videos/show 02.mkv",
               "/Videos/tone.mp4" };
    // The bytes are those of the clip, so "play" itself succeeds; only the list of episodes is
    // left out.
    QTest::newRow("not a video, no sibling") << "/Videos/notes.txt" << QStringList();
}

void TestProcVideo::listsEpisodes()
{
    QFETCH(QString, path);
    QFETCH(QStringList, episodes);

    const QVariantMap reply = play({ { "protocol", "httplive" }, { "path", path } });
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    // With no episodes the key is absent from the reply, rather than present with an empty list.
    QCOMPARE(reply.contains("episodes"), !episodes.isEmpty());
    QStringList listed = reply.value("episodes").toStringList();
    // Name order is the folder's; compare as sets where it ignores case.
    listed.sort(Qt::CaseInsensitive);
    episodes.sort(Qt::CaseInsensitive);
    // Sorting evens out the order only. The comparison still minds case and number, so a path
    // listed twice or spelled differently fails.
    QCOMPARE(listed, episodes);
}

void TestProcVideo::answersPlayErrors_data()
{
    QTest::addColumn<QVariantMap>("request");
    QTest::addColumn<QString>("error");

    // This request has no path either, so the expected code shows that the session is checked
    // before the path.
    QTest::newRow("no session") << QVariantMap { { "action", "play" } } << "err.session.none";
    QTest::newRow("unknown session")
        << QVariantMap { { "action", "play" }, { "session", "nope" } } << "err.session.invalid";
    // The same request as in "no session". answersPlayErrors() looks at the expected error to
    // decide whether to add a session, so here one is added and the path is what is left to
    // refuse.
    QTest::newRow("no path") << QVariantMap { { "action", "play" } } << "err.path";
    QTest::newRow("path without slash")
        << QVariantMap { { "action", "play" }, { "path", "clip.mp4" } } << "err.path";
    QTest::newRow("missing file") << QVariantMap { { "action", "play" },
        { "path", "/Videos/none.mp4" } }
                                  << "err.path";
    QTest::newRow("folder") << QVariantMap { { "action", "play" }, { "path", "/Videos/Sub" } }
                            << "err.path";
    QTest::newRow("shared folder root")
        << QVariantMap { { "action", "play" }, { "path", "/Videos" } } << "err.path";
    // On disk this would lead back to an existing file, since the shared folder's own name is
    // "videos". The refusal must therefore come from the path's form and not from the file being
    // absent.
    QTest::newRow("climbing out") << QVariantMap { { "action", "play" },
        { "path", "/Videos/../videos/clip.mp4" } }
                                  << "err.path";
    // Actions are compared with their case; "Play" is as unknown as "rewind".
    QTest::newRow("action in capitals")
        << QVariantMap { { "action", "Play" }, { "path", "/Videos/clip.mp4" } } << "err.action";
    QTest::newRow("PREPARE") << QVariantMap { { "action", "PREPARE" },
        { "path", "/Videos/clip.mp4" } }
                             << "err.action";
    QTest::newRow("unknown action") << QVariantMap { { "action", "rewind" } } << "err.action";
}

void TestProcVideo::answersPlayErrors()
{
    QFETCH(QVariantMap, request);
    QFETCH(QString, error);

    // A working media is put in place first, so that the test can tell whether a refused request
    // disturbs it.
    const QVariantMap first = play({ { "protocol", "httplive" } });
    QVERIFY(!first.contains("error"));
    const TaroNetMediaPtr before = mediaOf(m_session, "media-http-live");
    QVERIFY(before);

    if (!request.contains("session") && error != QLatin1String("err.session.none"))
        request.insert("session", m_session->id());
    const QVariantMap reply = post(request);
    QCOMPARE(reply.value("error").toString(), error);
    // An error reply must carry none of the play facts, so a client cannot take a half-filled
    // answer for a success.
    for (const char *key : { "url", "width", "height", "duration", "precache", "episodes" })
        QVERIFY(!reply.contains(key));
    // The media in place stays.
    QCOMPARE(mediaOf(m_session, "media-http-live"), before);
    QCOMPARE(m_session->property("media-path").toString(), QStringLiteral("/Videos/clip.mp4"));
}

// Here the request itself is valid and fails only once a handler is needed. Unlike the refusals in
// answersPlayErrors(), such a failure clears the session, including the HTTP Live media that
// played before.
void TestProcVideo::failedPlayLeavesNoMedia()
{
    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    m_video->noHandlers = true;
    const QVariantMap reply = play({ { "protocol", "ssf" } });
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.media"));
    for (const char *key : { "media-path", "media-http-live", "media-ssf", "media-rtp" })
        QVERIFY2(!m_session->hasProperty(key), key);
    QVERIFY(!reply.contains("url"));

    // A later stop finds nothing to stop.
    const QVariantMap stop = post({ { "action", "stop" }, { "session", m_session->id() } });
    // With "media-path" gone and no path sent, there is no mismatch to report, so the answer is
    // the one for a session without media.
    QCOMPARE(stop.value("error").toString(), QStringLiteral("err.media"));
}

void TestProcVideo::plainCommandStreamsEachDelivery()
{
    // The command as the daemon has it: real media and handlers of every delivery.
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(new TaroProcVideo(
        QRegularExpression(QStringLiteral("/proc/video-plain")), m_files, m_metadata)));
    // The command is registered under its own address, which leaves the recording one in place for
    // the other tests. m_session is read at each call, so the three plays share one session.
    const auto plain = [this](const char *protocol, const char *path) {
        return TaroProcTest::command(m_port, QStringLiteral("/proc/video-plain"),
            { { "action", "play" }, { "session", m_session->id() }, { "path", path },
                { "protocol", protocol } });
    };

    // A file no media can be set up from, after a real delivery of each kind.
    // RTSP: real RTP media behind the session's RTSP handler.
    QVariantMap reply = plain("rtsp", "/Videos/clip.mp4");
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    QVERIFY(reply.value("url").toString().startsWith(
        QStringLiteral("rtsp://127.0.0.1:%1/").arg(m_port)));
    QVERIFY(reply.value("url").toString().endsWith(QLatin1String(".(_m_p_4_).sdp")));
    // The cast gives null for another class or for no media at all, so this one check covers both.
    QVERIFY(dynamic_cast<TaroRtpMedia *>(mediaOf(m_session, "media-rtp").data()));

    reply = plain("httplive", "/Videos/Sub/broken.mkv");
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.media"));
    QVERIFY(!reply.contains("url"));
    for (const char *key : { "media-path", "media-http-live" })
        QVERIFY2(!m_session->hasProperty(key), key);

    reply = plain("httplive", "/Videos/clip.mp4");
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    // HTTP Live is expected to ask for no buffering time, whereas Smooth Streaming answers 3.0 for
    // the same clip.
    QCOMPARE(reply.value("precache").toDouble(), 0.0);
    QCOMPARE(reply.value("width").toInt(), 160);
    QCOMPARE(reply.value("height").toInt(), 120);
    const QUrl url(reply.value("url").toString());
    QCOMPARE(url.scheme(), QStringLiteral("http"));
    QCOMPARE(url.port(), m_port);
    QVERIFY(mediaOf(m_session, "media-http-live"));

    // The URL leads to the stream: a player finds the clip's length and picture size there.
    const QVariantMap probed = TaroMediaFixtures::probe(url.toString());
    const double seconds = probed.value("format").toMap().value("duration").toDouble();
    // The stream need not come out at exactly 4 s, so more than 3.4 and less than 4.6 passes. A
    // probe that found nothing gives 0, which is 4 away and fails.
    QVERIFY2(std::fabs(seconds - 4.0) < 0.6, qPrintable(QString::number(seconds)));
    const QVariantList video = TaroMediaFixtures::probeStreams(probed, QStringLiteral("video"));
    QVERIFY(!video.isEmpty());
    QCOMPARE(video.first().toMap().value("width").toInt(), 160);
    QCOMPARE(video.first().toMap().value("height").toInt(), 120);
}

void TestProcVideo::plainCommandStreamsSmoothStreaming()
{
    m_server->registerHandler(QSharedPointer<TaroNetHandler>(new TaroProcVideo(
        QRegularExpression(QStringLiteral("/proc/video-ssf")), m_files, m_metadata)));
    const QVariantMap reply = TaroProcTest::command(m_port, QStringLiteral("/proc/video-ssf"),
        { { "action", "play" }, { "session", m_session->id() }, { "path", "/Videos/clip.mp4" },
            { "protocol", "ssf" } });
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    // The media started at "play".
    QCOMPARE(reply.value("precache").toDouble(), 3.0);
    const QUrl url(reply.value("url").toString());
    QCOMPARE(url.scheme(), QStringLiteral("http"));
    QVERIFY2(url.path().endsWith(QLatin1String("/clip.(_m_p_4_).ism/Manifest")),
        qPrintable(url.path()));
    QVERIFY(mediaOf(m_session, "media-ssf"));
    // Besides the media, the session holds the URI under which its handler for this delivery is
    // reached.
    QVERIFY(m_session->hasProperty("ssf-handler-uri"));

    // With -f an HTTP error status becomes a non-zero exit code instead of an error page taken for
    // a manifest; -sS hides the progress display but keeps the error text that the next check
    // prints.
    const TaroMediaFixtures::ToolRun manifest
        = TaroMediaFixtures::runTool(QStringLiteral("curl"), { "-sS", "-f", url.toString() });
    QVERIFY2(manifest.exitCode == 0, manifest.err.constData());
    QVERIFY(manifest.out.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    QVERIFY(manifest.out.contains("<SmoothStreamingMedia "));
    QVERIFY(manifest.out.contains("FourCC=\"H264\""));
}

void TestProcVideo::playAnswersFactsAndLogs()
{
    // Made before the call, because it can hold only what is logged while it exists.
    TaroRecordingLogger logger;
    RecordingMedia::g_noAspect = true;
    // Called as the base would, for a request whose "Host" header names no port.
    QVariantMap reply { { "session", QString::fromLatin1(m_session->id()) },
        { "path", "/Videos/clip.mp4" }, { "protocol", "httplive" }, { "bandwidth", 640000.75 },
        { "audio-boost-ac3", false }, { "seek", 1.5 } };
    // The map is both request and answer: the command reads its keys and writes the facts into the
    // same map. The host of the URL passed in becomes the host of the stream URL.
    const bool played = m_video->handleAction(
        QUrl(QStringLiteral("http://media.local/proc/video")), QStringLiteral("play"), reply);
    // Cleared before the first check on purpose. A failing QVERIFY returns at once, and with the
    // flag still set later tests would get media without an aspect.
    RecordingMedia::g_noAspect = false;
    QVERIFY2(played, qPrintable(reply.value("error").toString()));
    const QUrl url(reply.value("url").toString());
    QCOMPARE(url.host(), QStringLiteral("media.local"));
    // QUrl gives -1 when no port is written, so the answer must not add the server's port to a
    // host that came without one.
    QCOMPARE(url.port(), -1);
    QVERIFY2(url.path().endsWith(QLatin1String("/clip.(_m_p_4_).m3u8")), qPrintable(url.path()));
    QVERIFY(reply.value("width").toInt() > 0);
    QVERIFY(reply.value("height").toInt() > 0);
    QCOMPARE(reply.value("duration").toDouble(), 4.0);
    // setup() reported 0/1, which is no usable ratio, so square samples are assumed.
    QCOMPARE(reply.value("aspect").toDouble(), 1.0);
    QCOMPARE(reply.value("fast-playable").toBool(), false);
    QCOMPARE(reply.value("audio-boost").toDouble(), 1.0);
    QCOMPARE(reply.value("seek").toDouble(), 1.5);
    QCOMPARE(reply.value("precache").toDouble(), 0.0);

    QCOMPARE(m_session->property("media-bandwidth").toDouble(), 640000.75);
    // The session keeps the number as sent, 640000.75, while the handler takes an int and gets
    // 640000: the fraction is cut off.
    QCOMPARE(LiveHandler::lastBandwidth.load(), 640000);
    QCOMPARE(m_session->property("media-seek").toDouble(), 1.5);
    const QVariantMap options = m_session->property("media-options").toMap();
    // Only one of the six options was sent; the others are filled in with defaults. QVariantMap
    // keeps its keys sorted, so the expected list has to be in alphabetical order.
    QCOMPARE(options.keys(),
        QStringList({ "audio-boost-ac3", "audio-vbr", "fast-playable", "square-aspect",
            "uniform-subtitle", "video-crf" }));
    QCOMPARE(options.value("audio-boost-ac3").toBool(), false);
    QCOMPARE(options.value("audio-vbr").toBool(), true);
    QVERIFY(logger.messages("proc-video")
                .contains(QStringLiteral("user 'anonymous' play video '/Videos/clip.mp4'")));

    // A named user's line carries the name.
    m_session = newSession(-1, QStringLiteral("alice"));
    // Dropping the earlier lines lets the comparison below demand exactly one line for this play.
    logger.clear();
    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    QCOMPARE(logger.messages("proc-video"),
        QStringList { QStringLiteral("user 'alice' play video '/Videos/clip.mp4'") });
}

void TestProcVideo::prepareMatchesPlay()
{
    const QVariantMap played = play({ { "protocol", "httplive" } });
    // Remembered before "prepare", so that the check further down can tell a reused handler from a
    // new one, which would have another URI.
    const QString uri = m_session->property("http-live-handler-uri").toString();
    const QVariantMap prepared = play({ { "protocol", "httplive" }, { "action", "prepare" } });
    QVERIFY(!prepared.contains("error"));
    for (const char *key : { "url", "width", "height", "duration", "aspect", "seek" })
        QCOMPARE(prepared.value(key), played.value(key));
    // The same handler serves the session's next media.
    QCOMPARE(m_session->property("http-live-handler-uri").toString(), uri);
    QVERIFY(mediaOf(m_session, "media-http-live"));
}

void TestProcVideo::switchedProtocolKeepsOneMediaAndUsesItsHandler()
{
    QVERIFY(!play({ { "protocol", "rtsp" } }).contains("error"));
    QVERIFY(m_session->hasProperty("media-rtp"));
    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    QVERIFY(!m_session->hasProperty("media-rtp"));
    QVERIFY(m_session->hasProperty("media-http-live"));

    // Back to RTSP: the RTSP handler configures the new media although the session also holds
    // an HTTP Live handler, which the lookup order names first.
    const int live = LiveHandler::configured;
    const int rtsp = RtspHandler::configured;
    const QVariantMap reply = play({ { "protocol", "rtsp" } });
    QVERIFY(!reply.contains("error"));
    QCOMPARE(RtspHandler::configured.load(), rtsp + 1);
    QCOMPARE(LiveHandler::configured.load(), live);
    QVERIFY(m_session->hasProperty("media-rtp"));
    QVERIFY(!m_session->hasProperty("media-http-live"));
    // The general lookup still finds the HTTP Live handler while RTSP media is playing. "play"
    // must therefore ask for the handler of its own delivery instead of relying on this lookup.
    QVERIFY(m_video->findMediaHandler(m_session).objectCast<LiveHandler>());
}

void TestProcVideo::resumesFromStoredProgress_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<double>("seek");
    QTest::addColumn<double>("start");

    // Progress is stored in percent and turned into seconds with the clip's length: 50 percent of
    // 4 s starts at 2.0. A seek of -1 asks for that resume point.
    QTest::newRow("half way") << QVariant(50.0) << -1.0 << 2.0;
    QTest::newRow("no record") << QVariant() << -1.0 << 0.0;
    QTest::newRow("whole") << QVariant(100.0) << -1.0 << 4.0;
    // More than 100 percent is not cut to the end at 4.0; it counts as no resume point and playing
    // starts at 0. The row is written straight into the registry, since "stop" does not store such
    // a value.
    QTest::newRow("beyond the end") << QVariant(250.0) << -1.0 << 0.0;
    // A seek of zero or more is taken as it is, whatever progress is stored.
    QTest::newRow("seek sent wins") << QVariant(50.0) << 0.5 << 0.5;
}

void TestProcVideo::resumesFromStoredProgress()
{
    QFETCH(QVariant, stored);
    QFETCH(double, seek);
    QFETCH(double, start);

    // Written for the empty user name, because the session that plays here has no user.
    if (stored.isValid())
        QVERIFY(m_metadata->putRecent(QString(), "/Videos/clip.mp4", stored.toDouble()));
    const QVariantMap reply = play({ { "protocol", "httplive" }, { "seek", seek } });
    QVERIFY(!reply.contains("error"));
    QCOMPARE(reply.value("seek").toDouble(), start);
    QCOMPARE(m_session->property("media-seek").toDouble(), start);
}

void TestProcVideo::stopAndCloseCheckPath_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariant>("path");
    QTest::addColumn<bool>("played");
    QTest::addColumn<QString>("error");

    // The three actions share one check. The path sent is first compared with the one playing, and
    // only when they agree is the media looked up.
    for (const char *action : { "stop", "close", "seek" }) {
        const QByteArray name(action);
        QTest::newRow((name + ", other path").constData())
            << action << QVariant("/Videos/tone.mp4") << true << "err.media.path";
        QTest::newRow((name + ", no path after play").constData())
            << action << QVariant() << true << "err.media.path";
        // Paths are compared with their case, so "/videos" does not name what was played from
        // "/Videos".
        QTest::newRow((name + ", path in other case").constData())
            << action << QVariant("/videos/clip.mp4") << true << "err.media.path";
        // No path sent and none playing agree with each other, so the check passes and the media
        // is what is found absent. In the next row the path sent has nothing to agree with, hence
        // "err.media.path".
        QTest::newRow((name + ", before any play").constData())
            << action << QVariant() << false << "err.media";
        QTest::newRow((name + ", path before any play").constData())
            << action << QVariant("/Videos/clip.mp4") << false << "err.media.path";
    }
}

void TestProcVideo::stopAndCloseCheckPath()
{
    QFETCH(QString, action);
    QFETCH(QVariant, path);
    QFETCH(bool, played);
    QFETCH(QString, error);

    if (played)
        QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    const int stops = g_stops;
    TaroRecordingLogger logger;
    // A progress of 40 would be stored if the action went through, so finding no row afterwards
    // shows that the refusal comes before anything is written.
    QVariantMap request { { "action", action }, { "session", m_session->id() }, { "progress", 40 },
        { "async", false } };
    if (path.isValid())
        request.insert("path", path);
    const QVariantMap reply = post(request);
    QCOMPARE(reply.value("error").toString(), error);
    QCOMPARE(g_stops.load(), stops);
    QVERIFY(logger.messages("proc-video").isEmpty());
    TaroRecentEntry entry;
    QVERIFY(!m_metadata->recent(QString(), "/Videos/clip.mp4", entry));
    QVERIFY(!reply.contains("image"));
}

void TestProcVideo::stopAfterTheStreamWentStoresProgress_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");

    for (const char *action : { "stop", "close" }) {
        const QByteArray name(action);
        // The right path is enough to store progress even though no media is left to stop, so this
        // row expects no error.
        QTest::newRow((name + ", the path played").constData())
            << action << "/Videos/clip.mp4" << QString();
        QTest::newRow((name + ", another path").constData()) << action << "/Videos/tone.mp4"
                                                             << "err.media.path";
        // The stream went, and no path names what the session played.
        QTest::newRow((name + ", no path").constData()) << action << QString() << "err.media";
    }
}

void TestProcVideo::stopAfterTheStreamWentStoresProgress()
{
    QFETCH(QString, action);
    QFETCH(QString, path);
    QFETCH(QString, error);

    QVERIFY(!play({ { "protocol", "rtsp" } }).contains("error"));
    // The player's TEARDOWN came first: the RTSP handler dropped the stream from the session.
    for (const char *key : { "media-path", "media-rtp", "media-seek-rtsp" })
        m_session->removeProperty(key);
    const int stops = g_stops;
    QVariantMap request { { "action", action }, { "session", m_session->id() },
        { "progress", 62.5 }, { "async", false } };
    if (!path.isEmpty())
        request.insert("path", path);
    const QVariantMap reply = post(request);
    QCOMPARE(reply.value("error").toString(), error);
    // No media is in the session any more, so the count must stay the same even when the action
    // succeeds.
    QCOMPARE(g_stops.load(), stops);
    TaroRecentEntry entry;
    QCOMPARE(m_metadata->recent(QString(), "/Videos/clip.mp4", entry), error.isEmpty());
    if (error.isEmpty())
        QCOMPARE(entry.progress, 62.5);

    // The next play that asks to resume starts there.
    const QVariantMap resumed = play({ { "protocol", "rtsp" }, { "seek", -1 } });
    QVERIFY(!resumed.contains("error"));
    // 62.5 percent of 4 s is 2.5. In the rows with an error nothing was stored, so playing starts
    // at 0.
    QCOMPARE(resumed.value("seek").toDouble(), error.isEmpty() ? 2.5 : 0.0);
}

void TestProcVideo::storesOnlyFiniteProgress_data()
{
    QTest::addColumn<QVariant>("progress");
    QTest::addColumn<QVariant>("stored");

    // Only numbers above 0 and up to 100 are stored. The other rows still expect "stop" to
    // succeed: progress that cannot be used is passed over, not answered with an error.
    QTest::newRow("absent") << QVariant() << QVariant();
    QTest::newRow("zero") << QVariant(0) << QVariant();
    QTest::newRow("negative") << QVariant(-3) << QVariant();
    // Text that is not a number leads to no row, just like zero.
    QTest::newRow("not a number") << QVariant("soon") << QVariant();
    QTest::newRow("twelve and a half") << QVariant(12.5) << QVariant(12.5);
    QTest::newRow("whole") << QVariant(100) << QVariant(100.0);
    QTest::newRow("above whole") << QVariant(100.5) << QVariant();
    // 1e308 is still a finite double, so it is the upper limit of 100 that keeps it out.
    QTest::newRow("huge") << QVariant(1e308) << QVariant();
}

void TestProcVideo::storesOnlyFiniteProgress()
{
    QFETCH(QVariant, progress);
    QFETCH(QVariant, stored);

    m_session = newSession(-1, QStringLiteral("alice"));
    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    QVariantMap request { { "action", "stop" }, { "session", m_session->id() },
        { "path", "/Videos/clip.mp4" } };
    if (progress.isValid())
        request.insert("progress", progress);
    QVERIFY(!post(request).contains("error"));

    TaroRecentEntry entry;
    // recent() tells by its result whether a row exists; entry is read only when one is expected,
    // as its content means nothing otherwise.
    QCOMPARE(
        m_metadata->recent(QStringLiteral("alice"), "/Videos/clip.mp4", entry), stored.isValid());
    if (stored.isValid())
        QCOMPARE(entry.progress, stored.toDouble());
}

void TestProcVideo::stopWithoutAsyncEndsBeforeReply_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("closes");

    // Both actions stop the media once; "close" also closes its input, which accounts for the 1 in
    // that row.
    QTest::newRow("stop") << "stop" << 0;
    QTest::newRow("close") << "close" << 1;
}

void TestProcVideo::stopWithoutAsyncEndsBeforeReply()
{
    QFETCH(QString, action);
    QFETCH(int, closes);

    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    const int stops = g_stops;
    const int waits = g_waits;
    const int closed = g_closes;
    // Created after the play, so the "play video" line is not recorded and the list below holds
    // the line of this action alone.
    TaroRecordingLogger logger;
    const QVariantMap reply = post({ { "action", action }, { "session", m_session->id() },
        { "path", "/Videos/clip.mp4" }, { "async", false }, { "progress", 12.5 } });
    QVERIFY(!reply.contains("error"));
    // Done inside the request: no waiting needed.
    QCOMPARE(g_stops.load(), stops + 1);
    QCOMPARE(g_closes.load(), closed + closes);
    // A lower bound, because ending a media may wait more than once; what matters is that it was
    // waited for before the reply came.
    QVERIFY(g_waits.load() >= waits + 1);
    QCOMPARE(logger.messages("proc-video"),
        QStringList { QStringLiteral("user 'anonymous' %1 video '/Videos/clip.mp4'").arg(action) });
    // The media stays in the session until the next play.
    QVERIFY(mediaOf(m_session, "media-http-live"));
    TaroRecentEntry entry;
    // The session has no user, yet its progress is found under "anonymous". Other tests read the
    // progress of such sessions with an empty name.
    QVERIFY(m_metadata->recent(QStringLiteral("anonymous"), "/Videos/clip.mp4", entry));
    QCOMPARE(entry.progress, 12.5);
}

void TestProcVideo::asyncStopEndsOnPool()
{
    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    // Held until the end of the test. If the old media were freed, the new one could be given the
    // same address and the last comparison would fail by chance.
    TaroNetMediaPtr media = mediaOf(m_session, "media-http-live");
    const int closed = g_closes;
    // No "async" is sent, so the ending is left to a background job and the reply may arrive
    // before it is done. That is why the count below is polled instead of being compared once.
    const QVariantMap reply = post(
        { { "action", "close" }, { "session", m_session->id() }, { "path", "/Videos/clip.mp4" } });
    QVERIFY(!reply.contains("error"));
    QTRY_COMPARE(g_closes.load(), closed + 1);
    // A new play drops the old media from the session; the job had its own reference.
    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    QVERIFY(mediaOf(m_session, "media-http-live") != media);
}

void TestProcVideo::clearProgressTouchesOnlyOwnRows()
{
    // Two users with the same two paths, so a delete that ignored the user or the path would
    // remove a row that is checked below.
    for (const char *user : { "alice", "bob" }) {
        QVERIFY(m_metadata->putRecent(user, "/Videos/clip.mp4", 30));
        QVERIFY(m_metadata->putRecent(user, "/Videos/tone.mp4", 60));
    }
    m_session = newSession(-1, QStringLiteral("alice"));
    TaroRecentEntry entry;

    QVERIFY(!post({ { "action", "clear-progress" }, { "session", m_session->id() },
                      { "path", "/Videos/clip.mp4" } })
                 .contains("error"));
    QVERIFY(!m_metadata->recent("alice", "/Videos/clip.mp4", entry));
    QVERIFY(m_metadata->recent("alice", "/Videos/tone.mp4", entry));
    QVERIFY(m_metadata->recent("bob", "/Videos/clip.mp4", entry));

    // A path that reads like SQL is just a path that has no row.
    QVERIFY(!post({ { "action", "clear-progress" }, { "session", m_session->id() },
                      { "path", "/Videos/x' OR '1'='1" } })
                 .contains("error"));
    QVERIFY(m_metadata->recent("alice", "/Videos/tone.mp4", entry));
    QVERIFY(m_metadata->recent("bob", "/Videos/tone.mp4", entry));

    // Without a path, all rows of the session's user go; those of bob must stay.
    QVERIFY(!post({ { "action", "clear-progress" }, { "session", m_session->id() } })
                 .contains("error"));
    QVERIFY(!m_metadata->recent("alice", "/Videos/tone.mp4", entry));
    QVERIFY(m_metadata->recent("bob", "/Videos/clip.mp4", entry));
    QVERIFY(m_metadata->recent("bob", "/Videos/tone.mp4", entry));
}

void TestProcVideo::clearProgressFailsOnBarePath()
{
    // A path without a leading slash is refused with "err.media" here, while "play" answers
    // "err.path" for the same text.
    QCOMPARE(post({ { "action", "clear-progress" }, { "session", m_session->id() },
                      { "path", "clip.mp4" } })
                 .value("error")
                 .toString(),
        QStringLiteral("err.media"));
    QCOMPARE(post({ { "action", "clear-progress" } }).value("error").toString(),
        QStringLiteral("err.session.none"));
    QCOMPARE(post({ { "action", "clear-progress" }, { "session", "x" } }).value("error").toString(),
        QStringLiteral("err.session.invalid"));
}

void TestProcVideo::seekAnswersPreview()
{
    const QVariantMap played = play({ { "protocol", "httplive" } });
    QVERIFY(!played.contains("error"));
    const QVariantMap reply = post({ { "action", "seek" }, { "session", m_session->id() },
        { "path", "/Videos/clip.mp4" }, { "seek", 1.0 }, { "key-frame-only", true } });
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    // Text that is not Base64 or not a JPEG gives a null image, so the check that follows covers
    // both encodings.
    const QImage picture = QImage::fromData(
        QByteArray::fromBase64(reply.value("image").toString().toLatin1()), "JPEG");
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.size(), QSize(played.value("width").toInt(), played.value("height").toInt()));
    QCOMPARE(reply.value("duration").toDouble(), 4.0);
    // The reply names the time of the picture found, which may differ from the 1.0 asked for,
    // above all with key frames only. Anything from 0.9 up to the clip's end passes.
    QVERIFY(reply.value("time").toDouble() >= 0.9);
    QVERIFY(reply.value("time").toDouble() <= 4.0);
}

void TestProcVideo::clampsPlayNumbers_data()
{
    QTest::addColumn<QVariantMap>("numbers");
    QTest::addColumn<double>("seek");
    QTest::addColumn<int>("bandwidth");

    // 2^32. Cut to 32 bits, 2^32 + 5 would become 5, so the row that uses it shows that the limit
    // of 1000000000 is applied before the number is made an int.
    const qint64 big = Q_INT64_C(1) << 32;
    // The seek is limited to 1e7 and not to the clip's 4 s, so the reply carries a start far
    // beyond the end.
    QTest::newRow("seek beyond every number") << QVariantMap { { "seek", 1e300 } } << 1e7 << 0;
    QTest::newRow("seek text inf") << QVariantMap { { "seek", "inf" } } << 1e7 << 0;
    // NaN compares false with any limit and would slip through a plain comparison, so it has its
    // own row; it must become 0.
    QTest::newRow("seek text nan") << QVariantMap { { "seek", "nan" } } << 0.0 << 0;
    // A large negative seek counts like -1 and asks for the resume point. init() cleared the rows,
    // so that is 0.
    QTest::newRow("seek below every number: resume point")
        << QVariantMap { { "seek", -1e300 } } << 0.0 << 0;
    QTest::newRow("bandwidth beyond every number")
        << QVariantMap { { "bandwidth", 1e300 } } << 0.0 << 1000000000;
    QTest::newRow("bandwidth 2^32 + 5")
        << QVariantMap { { "bandwidth", big + 5 } } << 0.0 << 1000000000;
    QTest::newRow("bandwidth below every number")
        << QVariantMap { { "bandwidth", -1e300 } } << 0.0 << 0;
    QTest::newRow("bandwidth text") << QVariantMap { { "bandwidth", "640000" } } << 0.0 << 640000;
}

void TestProcVideo::clampsPlayNumbers()
{
    QFETCH(QVariantMap, numbers);
    QFETCH(double, seek);
    QFETCH(int, bandwidth);

    // Needed for the last check: only an HTTP Live play updates LiveHandler::lastBandwidth.
    numbers.insert("protocol", "httplive");
    const QVariantMap reply = play(numbers);
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    QCOMPARE(reply.value("seek").toDouble(), seek);
    QCOMPARE(LiveHandler::lastBandwidth.load(), bandwidth);
}

void TestProcVideo::clampsSeekTime_data()
{
    QTest::addColumn<QVariant>("seek");
    QTest::addColumn<QString>("error");

    // The limited value is still beyond the 1000 s at which RecordingMedia::thumbnail() gives up,
    // so a number too large ends in "no preview".
    QTest::newRow("beyond every number") << QVariant(1e300) << "err.media.no.preview";
    QTest::newRow("2^63 - 1") << QVariant(Q_INT64_C(9223372036854775807)) << "err.media.no.preview";
    QTest::newRow("text inf") << QVariant("inf") << "err.media.no.preview";
    // Here a negative time means the start of the clip. Unlike in "play", there is no resume point
    // to fall back on.
    QTest::newRow("below every number: the start") << QVariant(-1e300) << "";
    QTest::newRow("text nan: the start") << QVariant("nan") << "";
}

void TestProcVideo::clampsSeekTime()
{
    QFETCH(QVariant, seek);
    QFETCH(QString, error);

    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    const QVariantMap reply = post({ { "action", "seek" }, { "session", m_session->id() },
        { "path", "/Videos/clip.mp4" }, { "seek", seek } });
    QCOMPARE(reply.value("error").toString(), error);
    if (error.isEmpty())
        QVERIFY(reply.value("time").toDouble() < 1.0);
}

void TestProcVideo::seekErrors()
{
    QVERIFY(!play({ { "protocol", "httplive" } }).contains("error"));
    // 5000 is a plain number that needs no limiting, so the error comes from the preview itself
    // being empty.
    QVariantMap reply = post({ { "action", "seek" }, { "session", m_session->id() },
        { "path", "/Videos/clip.mp4" }, { "seek", 5000 } });
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.media.no.preview"));
    for (const char *key : { "image", "time", "duration" })
        QVERIFY(!reply.contains(key));

    // The second play changes the path the session holds. Without it the seek on tone.mp4 would
    // already fail with "err.media.path".
    QVERIFY(
        !play({ { "protocol", "httplive" }, { "path", "/Videos/tone.mp4" } }).contains("error"));
    reply = post(
        { { "action", "seek" }, { "session", m_session->id() }, { "path", "/Videos/tone.mp4" } });
    QCOMPARE(reply.value("error").toString(), QStringLiteral("err.media.no.video"));
}

void TestProcVideo::playPastTheShareIsAnsweredBusyAtOnce_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::newRow("httplive") << "httplive";
    QTest::newRow("rtsp") << "rtsp";
    QTest::newRow("ssf") << "ssf";
}

void TestProcVideo::playPastTheShareIsAnsweredBusyAtOnce()
{
    QFETCH(QString, protocol);
    // The command as the daemon has it: real media and handlers of every delivery.
    static bool registered = false;
    if (!registered) {
        m_server->registerHandler(QSharedPointer<TaroNetHandler>(new TaroProcVideo(
            QRegularExpression(QStringLiteral("/proc/video-budget")), m_files, m_metadata)));
        registered = true;
    }
    // "async" is false so that "close" has ended the stream when its reply arrives.
    const auto command = [&](const char *action) {
        return TaroProcTest::command(m_port, QStringLiteral("/proc/video-budget"),
            { { "action", action }, { "session", m_session->id() }, { "path", "/Videos/clip.mp4" },
                { "protocol", protocol }, { "async", false } });
    };

    // Streams of the tests before end on their own threads and give back what they held then.
    QTRY_COMPARE_WITH_TIMEOUT(TaroHeapLease::count(), 0, 30000);
    // Holds the budget full until release(). Room given back by older streams after this point
    // could let the play through, which is why the wait above comes first.
    TaroFullBudget full;
    QVERIFY(full.isHeld());
    TaroRecordingLogger log;
    QElapsedTimer clock;
    clock.start();
    QVariantMap reply = command("play");
    // The upper bound of 10 s tells an immediate refusal from a play that waits for room to come
    // free.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // The media error every client knows, and when to ask again.
    QVERIFY2(reply.value("error").toString() == QStringLiteral("err.media"),
        qPrintable(QStringLiteral("%1; reserved %2 of %3; %4")
                       .arg(QString::fromUtf8(QJsonDocument::fromVariant(reply).toJson()))
                       .arg(TaroMediaBudget::shared().reserved())
                       .arg(TaroMediaBudget::shared().limit())
                       .arg(log.messages().join('\n'))));
    QCOMPARE(reply.value("retry-after").toInt(), 30);
    for (const char *key : { "url", "width", "height", "duration", "precache" })
        QVERIFY(!reply.contains(key));
    for (const char *key : { "media-path", "media-http-live", "media-rtp", "media-ssf" })
        QVERIFY2(!m_session->hasProperty(key), key);
    // Exactly one line with "busy": a refusal that is logged twice fails as well.
    QCOMPARE(log.messages("proc-video").filter(QStringLiteral("busy")).size(), 1);
    // The warning the README promises, naming the file and the room.
    int warned = 0;
    // Only the beginning and the end of the message are compared, because the part between them
    // can change with the amount of room.
    for (const TaroRecordingLogger::Record &record : log.records()) {
        if (record.tag == "media" && record.level == TaroLogWarning
            && record.message.startsWith(QStringLiteral("no room to stream '/Videos/clip.mp4'"))
            && record.message.endsWith(QStringLiteral("answered busy")))
            ++warned;
    }
    QCOMPARE(warned, 1);

    // The same session and request succeed once there is room, so the refusal left nothing behind
    // that stands in the way of a new try.
    full.release();
    reply = command("play");
    QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
    QVERIFY(!reply.contains("retry-after"));
    QVERIFY(!reply.value("url").toString().isEmpty());
    // Ends the stream before the row is over, so that the next row does not start with this one
    // still holding room.
    QVERIFY(!command("close").contains("error"));
}

// The generated .moc file is included after this line because classes with Q_OBJECT are declared
// in this .cpp and not in a header; without it their meta-object code would not be linked.
TARO_TEST_MAIN(TestProcVideo)
#include "tst_procvideo.moc"
