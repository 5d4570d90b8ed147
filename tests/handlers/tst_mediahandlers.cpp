/*
 * Checks how media handlers are created for a session, how they find the media path and client of
 * a request, and how they set up a media object. Small handlers defined here stand on the real
 * base classes, and requests are mostly built in memory; the last test goes through a started
 * server over loopback. A session's properties are the shared state: creation writes a handler's
 * prefix and pattern there, and the handler reads platform, screen, languages and options from
 * them. Handlers built directly, without a session, show what the request alone decides.
 */
#include "core/tarosettings.h"
#include "handlers/tarocoremediahandler.h"
#include "handlers/tarohandlerkind.h"
#include "handlers/taronetmediahandler.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "media/taromediaflags.h"
#include "net/taronetrequest.h"
#include "net/taronetresponse.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "support/taronettestclient.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <thread>

using TaroNetTest::RawClient;
using TaroNetTest::Reply;

namespace {

// A request made in the test, as the parser would have left it.
class MadeRequest : public TaroNetRequest
{
public:
    MadeRequest(const QByteArray &target, const QByteArray &userAgent = QByteArray(),
        const QByteArray &host = "192.168.1.5:8888")
    {
        parseRequestLine("GET " + target + " HTTP/1.1");
        setHeader("Host", host);
        // Null and empty differ here: a default QByteArray leaves the header out, while an empty
        // string would send it with no value.
        if (!userAgent.isNull())
            setHeader("User-Agent", userAgent);
    }
};

// Serves the text of a file, resolved for the session's user.
class FileHandler : public TaroCoreMediaHandler
{
    Q_OBJECT
public:
    FileHandler(const QRegularExpression &match, TaroFileRegistry *files, const QByteArray &id)
        : TaroCoreMediaHandler(match, id)
        , m_files(files)
    {
    }
    // Asks the kind for the session's handler, so a second call for the same session gives the
    // same object while it is still registered. The kind also decides which session properties
    // hold the prefix and the pattern.
    static QSharedPointer<FileHandler> create(
        const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)
    {
        return TaroHandlerKind::HttpImage.handlerFor<FileHandler>(session, files);
    }
    void handleRequest(TaroNetRequest *request, TaroNetResponse *response) override
    {
        const QString path = resolveMediaPath(request, response);
        // Nothing to add to the answer: resolveMediaPath has already set the 404 when it returns
        // an empty path.
        if (path.isEmpty())
            return;
        const QFileInfo info = resolveFile(m_files, path);
        QFile file(info.absoluteFilePath());
        // A folder, a missing file and a file this user may not see end in the same 404, so the
        // answer doesn't tell them apart.
        if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
            response->setStatus(404, "Not Found");
            return;
        }
        sendContent(request, response, file.readAll(), QStringLiteral("text/plain"), false);
    }

private:
    // Not owned. It is null in the tests that never call handleRequest, the one place that uses
    // it.
    TaroFileRegistry *const m_files;
};

// Defines a handler class for one kind. The registry parameter is unnamed because these classes
// don't use it; it is there so that handlerFor can construct them with the same arguments as
// FileHandler. uriPath puts the session's prefix before the encoded path, and returns the media
// path unchanged once the session is gone.
#define KIND_HANDLER(Name, Kind, Protocol)                                                         \
    class Name : public TaroNetMediaHandler                                                        \
    {                                                                                              \
        Q_OBJECT                                                                                   \
    public:                                                                                        \
        Name(const QRegularExpression &match, TaroFileRegistry *, const QByteArray &id)            \
            : TaroNetMediaHandler(QStringLiteral(Protocol), match, id)                             \
        {                                                                                          \
        }                                                                                          \
        static QSharedPointer<Name> create(                                                        \
            const QSharedPointer<TaroNetSession> &session, TaroFileRegistry *files)                \
        {                                                                                          \
            return TaroHandlerKind::Kind.handlerFor<Name>(session, files);                         \
        }                                                                                          \
        QString uriPath(const QString &mediaPath) override                                         \
        {                                                                                          \
            const QSharedPointer<TaroNetSession> owner = session();                                \
            if (!owner)                                                                            \
                return mediaPath;                                                                  \
            return owner->property(TaroHandlerKind::Kind.uriProperty).toString()                   \
                + encodeUriPath(mediaPath, QStringLiteral("m3u8"));                                \
        }                                                                                          \
    };

// Three of these share the protocol "HTTP" with FileHandler, so on one server their prefixes alone
// keep them apart. The RTSP one is registered under a protocol of its own.
KIND_HANDLER(AudioHandler, HttpAudio, "HTTP")
KIND_HANDLER(LiveHandler, HttpLive, "HTTP")
KIND_HANDLER(RtspHandler, Rtsp, "RTSP")
KIND_HANDLER(SsfHandler, Ssf, "HTTP")

// A media session that records how the handlers set it up.
class RecordingMedia : public TaroNetMedia
{
public:
    RecordingMedia()
        : TaroNetMedia(QStringLiteral("/Movies/a.mkv"), QFileInfo(QStringLiteral("/none/a.mkv")))
    {
    }
    void stop() override { }
    void wait() override { }
    // Notes the value before the base class sees it, so the list shows what the handler asked for,
    // in order, whatever the base makes of it.
    bool setFlags(int value) override
    {
        flagCalls << value;
        return TaroNetMedia::setFlags(value);
    }
    bool setup(int screenWidth, int screenHeight, const QString &audio,
        const QStringList &subtitles, int bandwidth, const QVariantMap &options,
        TaroMediaSettings *out) override
    {
        // Counted before the result is known: a refused set-up still adds one, which tells it from
        // a set-up that was never tried.
        ++setups;
        screen = QSize(screenWidth, screenHeight);
        audioLanguage = audio;
        subtitleLanguages = subtitles;
        // The parameters hide the fields of the same name, so this-> is needed here and on the
        // next line.
        this->bandwidth = bandwidth;
        this->options = options;
        // There is no file behind it: the base set-up only fills what it can.
        TaroNetMedia::setup(screenWidth, screenHeight, audio, subtitles, bandwidth, options, out);
        return setupSucceeds;
    }
    bool setSubtitleStyle(
        const QString &family, double scale, const QString &encoding, bool uniform) override
    {
        // Kept in the order family, scale, encoding, uniform; the tests compare the list as a
        // whole.
        style = QVariantList { family, scale, encoding, uniform };
        return true;
    }

    bool setupSucceeds = true;
    QList<int> flagCalls;
    int setups = 0;
    QSize screen;
    QString audioLanguage;
    QStringList subtitleLanguages;
    // Starts at -1 so that a set-up called with bandwidth 0 can be told from no set-up at all.
    int bandwidth = -1;
    QVariantMap options;
    QVariantList style;
};

// Three groups from 1000 to 9999, with nothing before or after: "/1111/2222/3333" fits,
// "/0111/2222/3333" doesn't.
const QRegularExpression kPrefixForm(QStringLiteral("^/[1-9]\\d{3}/[1-9]\\d{3}/[1-9]\\d{3}$"));

} // namespace

// Each test makes its own server and sessions. A handler built with a fixed pattern has no session
// to consult, while one from create() belongs to a session and reads its properties.
class TestMediaHandlers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void screenFromUserAgent_data();
    void screenFromUserAgent();
    void screenIsKeptInTheSession();
    void androidClients();
    void mediaPathOfARequest_data();
    void mediaPathOfARequest();
    void missingMediaPathAnswers404();
    void mediaUrlOnTheRequestHost();
    void configureFlagsFromThePlatform_data();
    void configureFlagsFromThePlatform();
    void configureTakesSessionDefaults();
    void configureReadsPreferences();
    void configureAnswersTheSetUp();
    void configureWithoutSessionChangesNothing();
    void oneHandlerPerKindPerSession();
    void prefixesAreRandomGroupsOfFourDigits();
    void lostRegistrationGetsANewPrefix();
    void concurrentCreatesShareOneHandler();
    void servesOnlyUnderItsPrefixOverLoopback();

private:
    TaroNetServer *newServer();

    // Filled by newServer() and emptied by cleanup(), which deletes the servers; a test must not
    // delete one itself.
    QList<TaroNetServer *> m_servers;
};

void TestMediaHandlers::initTestCase()
{
    TaroNetTest::isolateNetwork();
}

// Runs after each test function and data row, failed ones too, so a check that returns early
// leaves no server behind.
void TestMediaHandlers::cleanup()
{
    for (TaroNetServer *server : qAsConst(m_servers)) {
        TaroNetTest::stopServer(server);
        delete server;
    }
    m_servers.clear();
    TaroSettings settings;
    // Removes the whole group. Values left by configureReadsPreferences would otherwise change the
    // defaults that the next set-up sees.
    settings.remove(QStringLiteral("prefs"));
}

TaroNetServer *TestMediaHandlers::newServer()
{
    auto *server = new TaroNetServer(0, 10);
    m_servers << server;
    return server;
}

void TestMediaHandlers::screenFromUserAgent_data()
{
    QTest::addColumn<QByteArray>("agent");
    QTest::addColumn<QSize>("screen");

    QTest::newRow("android with a size")
        << QByteArray("Mozilla/5.0 (Linux; U; Android 4.1; 1280x720; en)") << QSize(1280, 720);
    QTest::newRow("size before a blank") << QByteArray("Player 1024x600 build") << QSize(1024, 600);
    QTest::newRow("iphone") << QByteArray("Mozilla/5.0 (iPhone; CPU iPhone OS 6_0 like Mac OS X)")
                            << QSize(480, 320);
    QTest::newRow("ipod") << QByteArray("Mozilla/5.0 (iPod touch; CPU iPhone OS 6_0)")
                          << QSize(480, 320);
    QTest::newRow("ipad") << QByteArray("Mozilla/5.0 (iPad; CPU OS 6_0 like Mac OS X)")
                          << QSize(1024, 768);
    QTest::newRow("no user agent") << QByteArray() << QSize(800, 480);
    // The agent holds "(iPhone", which alone would give 480x320. The size found first has a zero
    // width, and that leads straight to the default of 800x480.
    QTest::newRow("zero size skips the device tests")
        << QByteArray("Player (0x720) (iPhone") << QSize(800, 480);
    QTest::newRow("letter case counts") << QByteArray("App (iphone)") << QSize(800, 480);
    // A slash stands before the size and nothing follows it, so it isn't taken as a screen size.
    // The two rows with a size have a blank before it and a blank or semicolon after it.
    QTest::newRow("size needs its delimiters") << QByteArray("App/1280x720") << QSize(800, 480);
    // The explicit length of 11 keeps the bytes behind the zero in the array. Without it the array
    // would end at "App" and the row would no longer test anything about the zero byte.
    QTest::newRow("text after a zero byte is ignored")
        << QByteArray("App\0 (iPad;", 11) << QSize(800, 480);
}

void TestMediaHandlers::screenFromUserAgent()
{
    QFETCH(QByteArray, agent);
    QFETCH(QSize, screen);
    // No session, so no stored size can answer in place of the user agent.
    FileHandler handler(QRegularExpression("/1111/2222/3333(/.+)"), nullptr, "1234");
    MadeRequest request("/x", agent);
    QCOMPARE(handler.clientScreenSize(&request), screen);
}

void TestMediaHandlers::screenIsKeptInTheSession()
{
    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    QSharedPointer<FileHandler> handler = FileHandler::create(session, nullptr);

    MadeRequest tablet("/x", "Mozilla/5.0 (iPad; CPU OS 6_0)");
    QCOMPARE(handler->clientScreenSize(&tablet), QSize(1024, 768));
    QCOMPARE(session->property(kScreenSizeProperty).toSize(), QSize(1024, 768));
    MadeRequest phone("/x", "Mozilla/5.0 (iPhone;)");
    // On its own this agent would give 480x320. The session already holds the tablet's size, and a
    // stored size goes before the user agent.
    QCOMPARE(handler->clientScreenSize(&phone), QSize(1024, 768));

    // A size set from outside counts at once, so the handler has to read the property on each call
    // and may keep no copy.
    session->setProperty(kScreenSizeProperty, QSize(2048, 1536));
    QCOMPARE(handler->clientScreenSize(&phone), QSize(2048, 1536));
}

void TestMediaHandlers::androidClients()
{
    FileHandler lone(QRegularExpression("/1111/2222/3333(/.+)"), nullptr, "1234");
    MadeRequest android("/x", "Mozilla/5.0 (Linux; U; Android 2.3)");
    MadeRequest other("/x", "Mozilla/5.0 (X11; Linux)");
    QVERIFY(lone.isAndroidClient(&android));
    QVERIFY(!lone.isAndroidClient(&other));

    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    QSharedPointer<FileHandler> handler = FileHandler::create(session, nullptr);
    QVERIFY(!handler->isAndroidClient(&other));
    // The platform number is enough to make a desktop agent count as Android.
    session->setProperty(kPlatformAndroidProperty, 10);
    QVERIFY(handler->isAndroidClient(&other));
    // Zero means no known platform, not a refusal: the agent decides again. The "android agent
    // only" rows of the flags test show the other side, where an Android agent still counts with
    // platform 0.
    session->setProperty(kPlatformAndroidProperty, 0);
    QVERIFY(!handler->isAndroidClient(&other));
}

void TestMediaHandlers::mediaPathOfARequest_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("mediaPath");

    // The real extension travels inside the brackets and the last one is dropped:
    // "x.(_a_v_i_).jpg/" loses its trailing slash and ".jpg", and "(_a_v_i_)" becomes "avi". A
    // name without the brackets, as in the next row, stays as it is.
    QTest::newRow("encoded with a trailing slash")
        << QByteArray("/1111/2222/3333/Movies/x.(_a_v_i_).jpg/") << "/Movies/x.avi";
    QTest::newRow("plain") << QByteArray("/1111/2222/3333/Pictures/a.jpg") << "/Pictures/a.jpg";
    QTest::newRow("percent-encoded")
        << QByteArray("/1111/2222/3333/Movies/A%20B%23.(_m_k_v_).m3u8") << "/Movies/A B#.mkv";
    QTest::newRow("other handler") << QByteArray("/1111/2222/4444/Movies/x.avi") << "";
    // The pattern ends in "(/.+)", which needs a slash and at least one more character, so the
    // prefix alone names no media.
    QTest::newRow("bare prefix") << QByteArray("/1111/2222/3333") << "";
}

void TestMediaHandlers::mediaPathOfARequest()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, mediaPath);
    FileHandler handler(QRegularExpression("/1111/2222/3333(/.+)"), nullptr, "1234");
    MadeRequest request(target);
    QCOMPARE(handler.mediaPathForUrl(&request), mediaPath);
}

void TestMediaHandlers::missingMediaPathAnswers404()
{
    // With neither a path in the request nor a session to ask, the result is empty and the
    // response carries the error.
    FileHandler lone(QRegularExpression("/1111/2222/3333(/.+)"), nullptr, "1234");
    MadeRequest bare("/1111/2222/3333");
    TaroNetResponse response;
    QCOMPARE(lone.resolveMediaPath(&bare, &response), QString());
    QByteArray reason;
    QCOMPARE(response.status(&reason), 404);
    QCOMPARE(reason, QByteArray("Not Found"));

    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    QSharedPointer<FileHandler> handler = FileHandler::create(session, nullptr);
    // A request for the bare prefix falls back to this path, so the same URL that gave 404 above
    // now resolves and the status stays 200.
    session->setProperty(kMediaPathProperty, QStringLiteral("/Movies/current.mkv"));
    const QString prefix = session->property("http-image-handler-uri").toString();
    MadeRequest own(prefix.toUtf8());
    TaroNetResponse fine;
    QCOMPARE(handler->resolveMediaPath(&own, &fine), QStringLiteral("/Movies/current.mkv"));
    QCOMPARE(fine.status(), 200);
    // A path in the URL goes before the session's current one.
    MadeRequest named((prefix + "/Movies/other.mkv").toUtf8());
    QCOMPARE(handler->resolveMediaPath(&named, &fine), QStringLiteral("/Movies/other.mkv"));
}

void TestMediaHandlers::mediaUrlOnTheRequestHost()
{
    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    QSharedPointer<LiveHandler> live = LiveHandler::create(session, nullptr);
    const QString prefix = session->property("http-live-handler-uri").toString();

    // The query is there to be dropped: the media URL takes scheme, host and port from the
    // request, but not "x=1".
    MadeRequest request("/proc/video?x=1", QByteArray(), "192.168.1.5:8888");
    const QUrl url = live->mediaUrl(request.url(), QStringLiteral("/Movies/A B#1.mkv"));
    QCOMPARE(url.scheme(), QStringLiteral("http"));
    QCOMPARE(url.host(), QStringLiteral("192.168.1.5"));
    QCOMPARE(url.port(), 8888);
    QVERIFY(!url.hasQuery());
    QCOMPARE(url.path(), prefix + QStringLiteral("/Movies/A B#1.(_m_k_v_).m3u8"));
    // path() above gives decoded text, so the encoded form is checked too. A bare "#" would start
    // a fragment and cut the name off after "A B".
    QVERIFY(url.toEncoded().contains("A%20B%231"));

    // What the client then asks for leads back to the media path.
    MadeRequest back(url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
    QCOMPARE(live->mediaPathForUrl(&back), QStringLiteral("/Movies/A B#1.mkv"));

    FileHandler lone(QRegularExpression("/1111/2222/3333(/.+)"), nullptr, "1234");
    MadeRequest noPort("/x", QByteArray(), "media.example");
    // Without a session there is no prefix to add and no encoding of the extension: "/a.jpg" stays
    // as it is.
    QCOMPARE(lone.mediaUrl(noPort.url(), QStringLiteral("/a.jpg")).toString(),
        QStringLiteral("http://media.example:0/a.jpg"));
}

// The expected lists follow two steps. prepareMedia sets flags once from the request, 11 for an
// Android client and 0 for others; then configureMedia sets them again if the session has a
// platform above 0, 11 up to 13 and 9 from 14 on. So platform 16 prepared gives 11, 9, while
// platform 13 configured gives a single 11.
void TestMediaHandlers::configureFlagsFromThePlatform_data()
{
    QTest::addColumn<QVariant>("platform");
    QTest::addColumn<QByteArray>("agent");
    QTest::addColumn<bool>("prepare");
    QTest::addColumn<QList<int>>("flagCalls");

    const QByteArray android("Mozilla/5.0 (Linux; U; Android 4.1)");
    const QByteArray desktop("Mozilla/5.0 (X11)");
    QTest::newRow("recent android wins over the agent")
        << QVariant(16) << android << true << QList<int> { 11, 9 };
    QTest::newRow("older android") << QVariant(10) << desktop << true << QList<int> { 11, 11 };
    QTest::newRow("android agent only, prepared")
        << QVariant(0) << android << true << QList<int> { 11 };
    QTest::newRow("android agent only, configured")
        << QVariant(0) << android << false << QList<int> {};
    QTest::newRow("no platform") << QVariant() << desktop << true << QList<int> { 0 };
    QTest::newRow("api 13, configured") << QVariant(13) << desktop << false << QList<int> { 11 };
    QTest::newRow("api 14, configured") << QVariant(14) << desktop << false << QList<int> { 9 };
}

void TestMediaHandlers::configureFlagsFromThePlatform()
{
    QFETCH(QVariant, platform);
    QFETCH(QByteArray, agent);
    QFETCH(bool, prepare);
    QFETCH(QList<int>, flagCalls);

    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    // An invalid variant leaves the property unset, which is a different case from the rows that
    // set it to 0.
    if (platform.isValid())
        session->setProperty(kPlatformAndroidProperty, platform);
    QSharedPointer<LiveHandler> handler = LiveHandler::create(session, nullptr);
    // The plain pointer is for reading the records. The shared pointer on the next line owns the
    // object, so it must live as long as the checks.
    auto *recording = new RecordingMedia;
    const TaroNetMediaPtr media(recording);
    MadeRequest request("/x", agent);
    if (prepare)
        QVERIFY(handler->prepareMedia(media, &request, 0));
    else
        QVERIFY(handler->configureMedia(media, QSize(640, 480), QString(), QString(), 0, nullptr));
    QCOMPARE(recording->flagCalls, flagCalls);
    // Both ways lead to exactly one set-up: prepareMedia goes through the same configuration and
    // doesn't add a second.
    QCOMPARE(recording->setups, 1);
}

void TestMediaHandlers::configureTakesSessionDefaults()
{
    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    QSharedPointer<LiveHandler> handler = LiveHandler::create(session, nullptr);
    auto *recording = new RecordingMedia;
    const TaroNetMediaPtr media(recording);

    session->setProperty(kMediaBandwidthProperty, 768000);
    // Empty languages and a bandwidth of 0 mean "not given". The bandwidth then comes from the
    // session, and the languages, which the session doesn't have yet, become "*".
    QVERIFY(handler->configureMedia(media, QSize(640, 480), QString(), QString(), 0, nullptr));
    QCOMPARE(recording->screen, QSize(640, 480));
    QCOMPARE(recording->audioLanguage, QStringLiteral("*"));
    QCOMPARE(recording->subtitleLanguages, QStringList { "*" });
    QCOMPARE(recording->bandwidth, 768000);

    // Given values win over the session: 1024000 is used although the session still says 768000.
    QVERIFY(handler->configureMedia(media, QSize(640, 480), "fre", "!", 1024000, nullptr));
    QCOMPARE(recording->audioLanguage, QStringLiteral("fre"));
    QCOMPARE(recording->subtitleLanguages, QStringList { "!" });
    QCOMPARE(recording->bandwidth, 1024000);

    session->setProperty(kMediaAudioProperty, QStringLiteral("ger"));
    // An empty property that is set isn't the same as a missing one: it gives an empty subtitle
    // list, where the first call without the property gave "*".
    session->setProperty(kMediaSubtitleProperty, QString());
    QVERIFY(handler->configureMedia(media, QSize(640, 480), QString(), QString(), 0, nullptr));
    QCOMPARE(recording->audioLanguage, QStringLiteral("ger"));
    QCOMPARE(recording->subtitleLanguages, QStringList());

    // The screen worked out for a request reaches the set-up.
    MadeRequest tablet("/x", "Mozilla/5.0 (iPad; CPU OS 6_0)");
    QVERIFY(handler->prepareMedia(media, &tablet, 0));
    QCOMPARE(recording->screen, QSize(1024, 768));
}

void TestMediaHandlers::configureReadsPreferences()
{
    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    QSharedPointer<LiveHandler> handler = LiveHandler::create(session, nullptr);
    auto *recording = new RecordingMedia;
    const TaroNetMediaPtr media(recording);

    // Runs before anything is stored, so these are the built-in defaults. It relies on the "prefs"
    // group being empty at this point.
    QVERIFY(handler->configureMedia(media, QSize(), QString(), QString(), 0, nullptr));
    QCOMPARE(recording->options.value("video-filter"), QVariant(0));
    QCOMPARE(recording->options.value("max-threads"), QVariant(0));
    QCOMPARE(recording->style, (QVariantList { QStringLiteral("Arial"), 1.0, "*", false }));

    {
        TaroSettings settings;
        settings.setValue("prefs/video.filter", 1);
        settings.setValue("prefs/max.threads", 3);
        settings.setValue("prefs/subtitle.font", "DejaVu Sans");
        settings.setValue("prefs/subtitle.scale", 1.25);
        settings.setValue("prefs/subtitle.encoding", "windows-1251");
    }
    // The session's options go over the preferences: "video-filter" is 2 here and 1 there, so 2
    // wins, while "max-threads" isn't named and keeps the stored 3. "uniform-subtitle" shows up as
    // the last value of the style, and "fast-playable", which has no preference here, is passed
    // on.
    session->setProperty(kMediaOptionsProperty,
        QVariantMap {
            { "video-filter", 2 }, { "uniform-subtitle", true }, { "fast-playable", true } });
    QVERIFY(handler->configureMedia(media, QSize(), QString(), QString(), 0, nullptr));
    QCOMPARE(recording->options.value("video-filter"), QVariant(2));
    QCOMPARE(recording->options.value("max-threads"), QVariant(3));
    QCOMPARE(recording->options.value("fast-playable"), QVariant(true));
    QCOMPARE(recording->style,
        (QVariantList { QStringLiteral("DejaVu Sans"), 1.25, "windows-1251", true }));
}

void TestMediaHandlers::configureAnswersTheSetUp()
{
    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    QSharedPointer<LiveHandler> handler = LiveHandler::create(session, nullptr);
    auto *recording = new RecordingMedia;
    const TaroNetMediaPtr media(recording);
    recording->setupSucceeds = false;
    QVERIFY(!handler->configureMedia(media, QSize(640, 480), QString(), QString(), 0, nullptr));
    MadeRequest request("/x", "Mozilla/5.0 (X11)");
    QVERIFY(!handler->prepareMedia(media, &request, 0));
    // One from configureMedia and one from prepareMedia, so both really reached the set-up and
    // returned its answer.
    QCOMPARE(recording->setups, 2);
    recording->setupSucceeds = true;
    // A refused set-up leaves nothing behind in the handler: the same media can be configured
    // again.
    QVERIFY(handler->configureMedia(media, QSize(640, 480), QString(), QString(), 0, nullptr));
}

void TestMediaHandlers::configureWithoutSessionChangesNothing()
{
    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    QSharedPointer<LiveHandler> handler = LiveHandler::create(session, nullptr);
    // Would lead to a call with 9 if the platform were still consulted. The empty list of flag
    // calls further down shows that it isn't.
    session->setProperty(kPlatformAndroidProperty, 16);
    session->close();
    // The test's own reference has to go as well, or the session object would stay alive. The
    // handler is still held by the test and outlives it.
    session.reset();

    auto *recording = new RecordingMedia;
    const TaroNetMediaPtr media(recording);
    QVERIFY(!handler->configureMedia(media, QSize(640, 480), "eng", "eng", 0, nullptr));
    QCOMPARE(recording->setups, 0);
    QVERIFY(recording->flagCalls.isEmpty());

    // Prepared: the flags of the request stay, the set-up is refused.
    MadeRequest android("/x", "Mozilla/5.0 (Linux; U; Android 4.1; 1280x720;)");
    QVERIFY(!handler->prepareMedia(media, &android, 0));
    // The 11 comes from the user agent, which can be read without a session.
    QCOMPARE(recording->flagCalls, QList<int> { 11 });
    QCOMPARE(recording->setups, 0);
    MadeRequest bare("/x");
    TaroNetResponse response;
    QCOMPARE(handler->resolveMediaPath(&bare, &response), QString());
    QCOMPARE(response.status(), 404);
}

void TestMediaHandlers::oneHandlerPerKindPerSession()
{
    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();

    const QSharedPointer<FileHandler> image = FileHandler::create(session, nullptr);
    const QString imageUri = session->property("http-image-handler-uri").toString();
    QCOMPARE(FileHandler::create(session, nullptr), image);
    // The prefix must not change on a repeated create, since URLs already given to the client
    // contain it.
    QCOMPARE(session->property("http-image-handler-uri").toString(), imageUri);
    QCOMPARE(image->sessionId(), session->id());
    QCOMPARE(image->server(), server);

    const QSharedPointer<AudioHandler> audio = AudioHandler::create(session, nullptr);
    const QSharedPointer<LiveHandler> live = LiveHandler::create(session, nullptr);
    const QSharedPointer<RtspHandler> rtsp = RtspHandler::create(session, nullptr);
    const QSharedPointer<SsfHandler> ssf = SsfHandler::create(session, nullptr);
    QCOMPARE(AudioHandler::create(session, nullptr), audio);
    QCOMPARE(LiveHandler::create(session, nullptr), live);
    QCOMPARE(RtspHandler::create(session, nullptr), rtsp);
    QCOMPARE(SsfHandler::create(session, nullptr), ssf);
    QCOMPARE(rtsp->protocol(), QStringLiteral("RTSP"));
    QCOMPARE(live->protocol(), QStringLiteral("HTTP"));

    QSet<QString> prefixes;
    for (const char *key : { "http-image-handler-uri", "http-audio-handler-uri",
             "http-live-handler-uri", "rtsp-handler-uri", "ssf-handler-uri" })
        prefixes << session->property(key).toString();
    // Two kinds sharing a prefix would leave fewer than five entries in the set.
    QCOMPARE(prefixes.size(), 5);

    // Another session gets handlers of its own.
    QSharedPointer<TaroNetSession> other = server->createSession();
    QVERIFY(FileHandler::create(other, nullptr) != image);
    QVERIFY(RtspHandler::create(other, nullptr) != rtsp);
}

void TestMediaHandlers::prefixesAreRandomGroupsOfFourDigits()
{
    TaroNetServer *server = newServer();
    QSet<QString> seen;
    for (int i = 0; i < 20; ++i) {
        QSharedPointer<TaroNetSession> session = server->createSession();
        const QSharedPointer<LiveHandler> live = LiveHandler::create(session, nullptr);
        const QString prefix = session->property("http-live-handler-uri").toString();
        QVERIFY2(kPrefixForm.match(prefix).hasMatch(), qPrintable(prefix));
        seen << prefix;

        const QRegularExpression match
            = session->property("http-live-handler-match").toRegularExpression();
        // The session keeps the pattern beside the prefix. The handler and the server have to use
        // this same one, because removal from the server goes by the pattern.
        QCOMPARE(match.pattern(), prefix + QStringLiteral("(/.+)"));
        QCOMPARE(match.patternOptions(), QRegularExpression::NoPatternOption);
        QCOMPARE(live->pathPattern(), match);
        QCOMPARE(server->matchHandler("HTTP", prefix + "/a"), live);
        // The bare prefix and the prefix with a slash don't fit "(/.+)", and a fitting path under
        // the other protocol isn't found either.
        QVERIFY(!server->matchHandler("HTTP", prefix));
        QVERIFY(!server->matchHandler("HTTP", prefix + "/"));
        QVERIFY(!server->matchHandler("RTSP", prefix + "/a"));
    }
    // Three groups of 9000 values give 729,000,000,000 prefixes. With even drawing, the 190 pairs
    // among 20 sessions would clash less than once in a billion runs.
    QCOMPARE(seen.size(), 20);
}

void TestMediaHandlers::lostRegistrationGetsANewPrefix()
{
    TaroNetServer *server = newServer();
    QSharedPointer<TaroNetSession> session = server->createSession();
    const QSharedPointer<RtspHandler> first = RtspHandler::create(session, nullptr);
    const QString prefix = session->property("rtsp-handler-uri").toString();
    // Takes the handler off the server while the session still holds the old prefix and pattern.
    // The next create must notice that and not trust the session's properties alone.
    QVERIFY(server->removeHandler("RTSP", first->pathPattern()));

    const QSharedPointer<RtspHandler> second = RtspHandler::create(session, nullptr);
    // The first handler is still held here, so its address can't be reused and the comparison
    // means something.
    QVERIFY(second != first);
    QVERIFY(session->property("rtsp-handler-uri").toString() != prefix);
    QCOMPARE(server->matchHandler("RTSP", session->property("rtsp-handler-uri").toString() + "/x"),
        second);
}

void TestMediaHandlers::concurrentCreatesShareOneHandler()
{
    TaroNetServer *server = newServer();
    for (int round = 0; round < 10; ++round) {
        // A new session per round, so that the first creation is contested each time.
        QSharedPointer<TaroNetSession> session = server->createSession();
        QSharedPointer<LiveHandler> a;
        QSharedPointer<RtspHandler> b;
        QSharedPointer<LiveHandler> c;
        // The first and third threads want the same kind at once, the second another kind of the
        // same session. Each writes a variable of its own, so the results need no lock.
        std::thread first([&] { a = LiveHandler::create(session, nullptr); });
        std::thread second([&] { b = RtspHandler::create(session, nullptr); });
        std::thread third([&] { c = LiveHandler::create(session, nullptr); });
        // All three are joined before the first check: a failing check returns from the function,
        // and destroying a thread that is still joinable ends the program.
        first.join();
        second.join();
        third.join();
        QCOMPARE(a, c);
        QVERIFY(b);
        // A later call gives the same handler again, so neither thread's handler was replaced by
        // the other's.
        QCOMPARE(LiveHandler::create(session, nullptr), a);
    }
}

void TestMediaHandlers::servesOnlyUnderItsPrefixOverLoopback()
{
    const QString root = TaroTest::dataRoot() + QStringLiteral("/served");
    QDir().mkpath(root + QStringLiteral("/Shared"));
    {
        // The scope closes both files, which writes their text out before the server reads them.
        // The second file lies one level above the folder to be shared.
        QFile clip(root + QStringLiteral("/Shared/clip.txt"));
        QVERIFY(clip.open(QIODevice::WriteOnly));
        clip.write("the clip");
        QFile secret(root + QStringLiteral("/secret.txt"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("not shared");
    }
    TaroUserRegistry users;
    QVERIFY(!users.createUser(QStringLiteral("alice"), QStringLiteral("pw")).isNull());
    QVERIFY(!users.createUser(QStringLiteral("bob"), QStringLiteral("pw")).isNull());
    TaroFileRegistry files(&users);
    TaroFolderBinding shared = files.createBinding(
        QStringLiteral("Shared"), root + QStringLiteral("/Shared"), QStringLiteral("video"));
    // Bob has an account but isn't named here, so his session is the one that must be refused.
    QVERIFY(shared.setAllowedUsers({ QStringLiteral("alice") }));

    TaroNetServer *server = newServer();
    const int port = TaroNetTest::startServer(server);
    QVERIFY(port > 0);

    QSharedPointer<TaroNetSession> alice = server->createSession();
    alice->setUser(users.findUser(QStringLiteral("alice")));
    QSharedPointer<TaroNetSession> bob = server->createSession();
    bob->setUser(users.findUser(QStringLiteral("bob")));
    // A weak pointer keeps the test from holding the handler alive, so its end can be seen below.
    // Until then the registration with the server keeps it; the same goes for bob's, whose result
    // is dropped.
    QWeakPointer<FileHandler> aliceHandler = FileHandler::create(alice, &files);
    FileHandler::create(bob, &files);
    const QByteArray alicePrefix = alice->property("http-image-handler-uri").toByteArray();
    const QByteArray bobPrefix = bob->property("http-image-handler-uri").toByteArray();

    // Opens a new connection per request. If connecting or sending fails, the reply stays as
    // constructed and the caller's check on it fails.
    const auto get = [port](const QByteArray &path) {
        RawClient client;
        Reply reply;
        if (client.connectTo(port)
            && client.send(
                "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
            client.readReply(&reply);
        return reply;
    };

    Reply reply = get(alicePrefix + "/Shared/clip.txt");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray("the clip"));
    QCOMPARE(get(alicePrefix).status, 404);
    QCOMPARE(get(alicePrefix + "/").status, 404);
    // The same step out of the shared folder in three spellings: plain, with the dots encoded, and
    // with the slash encoded. All three would lead to secret.txt if they were followed.
    QCOMPARE(get(alicePrefix + "/Shared/../secret.txt").status, 404);
    QCOMPARE(get(alicePrefix + "/Shared/%2E%2E/secret.txt").status, 404);
    QCOMPARE(get(alicePrefix + "/Shared/..%2Fsecret.txt").status, 404);
    // Bob's own prefix finds his handler, so the 404 comes from resolving the file for his user.
    QCOMPARE(get(bobPrefix + "/Shared/clip.txt").status, 404);

    // The session ends: its handler leaves the server, and what was under its prefix is told
    // the session is gone.
    alice->close();
    alice.reset();
    // Waits with retries because the handler's last reference need not be gone at the moment
    // close() returns.
    QTRY_VERIFY(aliceHandler.isNull());
    reply = get(alicePrefix + "/Shared/clip.txt");
    // This status is left for paths that the ended session's pattern matched. The bare prefix
    // never fitted that pattern and gets a plain 404, as it did before.
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 454 Session Not Found"));
    QVERIFY(reply.body.isEmpty());
    QCOMPARE(get(alicePrefix).status, 404);
    // Ending one session leaves the handlers of the others registered.
    QVERIFY(server->matchHandler("HTTP", QString::fromLatin1(bobPrefix) + "/Shared/clip.txt"));
}

TARO_TEST_MAIN(TestMediaHandlers)
#include "tst_mediahandlers.moc"
