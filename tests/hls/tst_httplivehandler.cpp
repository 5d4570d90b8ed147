/*
 * Drives the HTTP Live Streaming handler with real requests against a loopback server and checks
 * statuses, headers, playlists and the media object kept in the session. The clips are made once
 * for the whole run, while server, session and handler are made anew before each test function or
 * data row and torn down after it. Most requests start from the master playlist path that the
 * handler gives out, with a tail added for a variant playlist or a segment. Those tails are served
 * once a GET of the master has put a media into the session property and started it.
 */
#include "av/taroavengine.h"
#include "handlers/tarohttplivehandler.h"
#include "library/tarofileregistry.h"
#include "library/tarouserregistry.h"
#include "media/tarohttplivemedia.h"
#include "net/taronetserver.h"
#include "net/taronetsession.h"
#include "support/tarofullbudget.h"
#include "support/taromediafixtures.h"
#include "support/taromediahandlerfixture.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

using TaroMediaFixtures::makeClip;
using TaroMediaFixtures::runTool;
using TaroMediaFixtures::ToolRun;
using TaroNetTest::RawClient;
using TaroNetTest::Reply;

namespace {

} // namespace

class TestHttpLiveHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void methodsOtherThanGetAndHeadAreRefused_data();
    void methodsOtherThanGetAndHeadAreRefused();
    void pathsItDoesNotServeAreNotFound_data();
    void pathsItDoesNotServeAreNotFound();
    void withoutMediaPlaylistsAndSegmentsAreNotFound();
    void mediaPlaylistBeforeTheMasterIsABadRequest();
    void expiredSessionIsNotFound();
    void uriPathAndMediaPathRoundTrip();
    void aClientPlaysTheWholeStream();
    void headOnASegmentMarksNothing();
    void anotherFileReplacesTheMedia();
    void unreadableFileIsNotFound();
    void masterPlaylistPastTheShareIsAnsweredBusy();

private:
    QUrl url(const QString &tail = QString()) const;
    Reply send(const QByteArray &method, const QString &path);

    QTemporaryDir m_folder;
    QString m_clip;
    TaroMediaHandlerFixture m_net;
    // Declared after m_net, so a handler still held when the test object goes is destroyed before
    // the fixture it was made from.
    QSharedPointer<TaroHttpLiveHandler> m_handler;
    QString m_master; // the master playlist path of the clip
};

void TestHttpLiveHandler::initTestCase()
{
    TaroNetTest::isolateNetwork();
    initMediaEngine();
    QVERIFY(m_folder.isValid());
    // The length of 20 seconds matters: it makes segments of 8, 8 and 4 seconds, which
    // aClientPlaysTheWholeStream expects in the media playlist.
    const QString made = makeClip(QStringLiteral("clip.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=20", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=20", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k", "-shortest" });
    QVERIFY(!made.isEmpty());
    QDir(m_folder.path()).mkpath(QStringLiteral("Movies"));
    m_clip = m_folder.path() + QStringLiteral("/Movies/clip.mp4");
    // QFile::copy fails when the target exists or its folder is missing, so this also catches a
    // mkpath that did not work. The same clip lies under two names so that a request for the
    // second one differs in nothing but its path.
    QVERIFY(QFile::copy(made, m_clip));
    QVERIFY(QFile::copy(made, m_folder.path() + QStringLiteral("/Movies/other.mp4")));
}

void TestHttpLiveHandler::init()
{
    QVERIFY(m_net.start(QStringLiteral("Shared"), m_folder.path(), QStringLiteral("video")));
    m_handler = TaroHttpLiveHandler::create(m_net.session(), m_net.files());
    QVERIFY(m_handler);
    // The suffix is moved into brackets with an underscore around each letter, so clip.mp4 becomes
    // clip.(_m_p_4_).m3u8. What stands before /Shared belongs to the session and is checked in
    // uriPathAndMediaPathRoundTrip.
    m_master = m_handler->uriPath(QStringLiteral("/Shared/Movies/clip.mp4"));
    QVERIFY(m_master.endsWith(QLatin1String("/Shared/Movies/clip.(_m_p_4_).m3u8")));
}

void TestHttpLiveHandler::cleanup()
{
    // The handler goes first, as it was created from the session and the files that m_net handed
    // out.
    m_handler.reset();
    m_net.stop();
}

QUrl TestHttpLiveHandler::url(const QString &tail) const
{
    // The port is filled in first, then path and tail in one call. The two-argument form replaces
    // both markers in a single pass, so a percent sign inside the path, as in %20, is not taken
    // for another marker.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2%3").arg(m_net.port()).arg(m_master, tail));
}

Reply TestHttpLiveHandler::send(const QByteArray &method, const QString &path)
{
    return m_net.send(method, path.toUtf8());
}

void TestHttpLiveHandler::methodsOtherThanGetAndHeadAreRefused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::newRow("POST") << QByteArray("POST");
    // HTTP methods are case-sensitive, so "get" is a different method from GET and is refused like
    // POST.
    QTest::newRow("lower-case get") << QByteArray("get");
}

void TestHttpLiveHandler::methodsOtherThanGetAndHeadAreRefused()
{
    QFETCH(QByteArray, method);
    const Reply reply = send(method, m_master);
    QCOMPARE(reply.status, 406);
    QVERIFY(reply.statusLine.endsWith("406 Not Acceptable"));
}

void TestHttpLiveHandler::pathsItDoesNotServeAreNotFound_data()
{
    QTest::addColumn<QString>("tail");
    // Each tail differs from the form of a served path only in its suffix.
    QTest::newRow("upper-case playlist") << "/512000.M3U8";
    QTest::newRow("upper-case segment") << "/512000/0.TS";
    QTest::newRow("other name") << "/512000/0.mp4";
}

void TestHttpLiveHandler::pathsItDoesNotServeAreNotFound()
{
    QFETCH(QString, tail);
    const Reply reply = send("GET", m_master + tail);
    QCOMPARE(reply.status, 404);
    QVERIFY(reply.statusLine.endsWith("404 Not Found"));
}

void TestHttpLiveHandler::withoutMediaPlaylistsAndSegmentsAreNotFound()
{
    // No master was requested, so the session holds no media and the answer is 404. A media that
    // is present but not started gives 400 instead, as the next test shows.
    QCOMPARE(send("GET", m_master + "/512000.m3u8").status, 404);
    QCOMPARE(send("GET", m_master + "/512000/0.ts").status, 404);
}

void TestHttpLiveHandler::mediaPlaylistBeforeTheMasterIsABadRequest()
{
    // The video command stored the media, but no master playlist started it.
    const TaroNetMediaPtr media(
        new TaroHttpLiveMedia(QStringLiteral("/Shared/Movies/clip.mp4"), QFileInfo(m_clip)));
    // The property holds the base pointer type. QVariant is read back by exact type, so storing a
    // pointer to the derived class here would not be found as a TaroNetMediaPtr.
    m_net.session()->setProperty(kMediaHttpLiveProperty, QVariant::fromValue(media));
    TaroRecordingLogger log;
    const Reply playlist = send("GET", m_master + "/512000.m3u8");
    QCOMPARE(playlist.status, 400);
    QVERIFY(playlist.statusLine.endsWith("400 Bad Request"));
    QCOMPARE(send("HEAD", m_master + "/512000/0.ts").status, 400);
    QVERIFY(
        log.messages("media-hls")
            .contains(QStringLiteral("media '/Shared/Movies/clip.mp4' is not in streaming mode")));
}

void TestHttpLiveHandler::expiredSessionIsNotFound()
{
    m_net.session()->close();
    // 454 is the RTSP status for a session that was not found; the handler uses it on its HTTP
    // side too.
    QCOMPARE(send("GET", m_master).status, 454);
    // With the session closed there is no prefix to put in front, so the path comes back unchanged
    // and without the bracketed suffix.
    QCOMPARE(m_handler->uriPath(QStringLiteral("/Shared/a.mkv")), QStringLiteral("/Shared/a.mkv"));
}

void TestHttpLiveHandler::uriPathAndMediaPathRoundTrip()
{
    const QString prefix = m_net.session()->property("http-live-handler-uri").toString();
    QCOMPARE(m_master, prefix + QStringLiteral("/Shared/Movies/clip.(_m_p_4_).m3u8"));
    const QString master = QStringLiteral("/Shared/Movies/clip.(_m_p_4_).m3u8");
    // mediaPath takes the path without the session prefix. It undoes the bracketed suffix and
    // drops a variant or segment tail, so all three forms lead to the same file.
    QCOMPARE(m_handler->mediaPath(master), QStringLiteral("/Shared/Movies/clip.mp4"));
    QCOMPARE(
        m_handler->mediaPath(master + "/384000.m3u8"), QStringLiteral("/Shared/Movies/clip.mp4"));
    QCOMPARE(
        m_handler->mediaPath(master + "/384000/12.ts"), QStringLiteral("/Shared/Movies/clip.mp4"));
}

void TestHttpLiveHandler::aClientPlaysTheWholeStream()
{
    // The master playlist of the default bandwidth: three variants.
    const ToolRun master = runTool(QStringLiteral("curl"), { "-s", url().toString() });
    QCOMPARE(master.exitCode, 0);
    const QByteArray base = url().toEncoded();
    QCOMPARE(master.out,
        "#EXTM3U\r\n#EXT-X-ALLOW-CACHE:NO\r\n"
        "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=512000\r\n"
            + base + "/512000.m3u8\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=384000\r\n" + base
            + "/384000.m3u8\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=256000\r\n" + base
            + "/256000.m3u8\r\n");

    const ToolRun media = runTool(QStringLiteral("curl"), { "-s", url("/384000.m3u8").toString() });
    QCOMPARE(media.exitCode, 0);
    // The list names all three segments and closes with ENDLIST at the first request: 20 seconds
    // are split into 8 + 8 + 4.
    QCOMPARE(media.out,
        "#EXTM3U\r\n#EXT-X-TARGETDURATION:8\r\n#EXT-X-ALLOW-CACHE:NO\r\n#EXTINF:8,\r\n" + base
            + "/384000/0.ts\r\n#EXTINF:8,\r\n" + base + "/384000/1.ts\r\n#EXTINF:4,\r\n" + base
            + "/384000/2.ts\r\n#EXT-X-ENDLIST\r\n");

    // A real player reads the whole stream of the first variant.
    const QString copy = m_folder.path() + QStringLiteral("/played.ts");
    // ffmpeg shows each variant as a program, so 0:p:0 picks the first one, 512000. At log level
    // error, an empty error output means that reading raised no complaint.
    const ToolRun play = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-v", "error", "-i", url().toString(), "-map", "0:p:0", "-c", "copy",
            "-y", copy });
    QVERIFY2(play.exitCode == 0 && play.err.isEmpty(), play.err.constData());
    // A stream copy does not decode, so damaged frames would pass the step above; decoding the
    // copy brings them out.
    const ToolRun decode = runTool(
        QStringLiteral("ffmpeg"), { "-hide_banner", "-v", "error", "-i", copy, "-f", "null", "-" });
    QVERIFY2(decode.exitCode == 0 && decode.err.isEmpty(), decode.err.constData());
    const double seconds
        = TaroMediaFixtures::probe(copy).value("format").toMap().value("duration").toDouble();
    // Losing even the shortest segment of 4 seconds would leave about 16, far outside the 0.6
    // allowed.
    QVERIFY2(std::fabs(seconds - 20.0) < 0.6, qPrintable(QString::number(seconds)));
}

void TestHttpLiveHandler::headOnASegmentMarksNothing()
{
    QCOMPARE(send("GET", m_master).status, 200);
    // The shared pointer keeps the media alive while the raw pointer from the cast is in use.
    const TaroNetMediaPtr held
        = m_net.session()->property(kMediaHttpLiveProperty).value<TaroNetMediaPtr>();
    auto *media = dynamic_cast<TaroHttpLiveMedia *>(held.data());
    QVERIFY(media);
    const Reply head = send("HEAD", m_master + "/512000/0.ts");
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Type"), QByteArray("video/MP2T"));
    QVERIFY(head.header("Content-Length").toInt() > 0);
    QVERIFY(head.body.isEmpty());
    QCOMPARE(media->queuedSentMarks().value(0), false);
    const Reply get = send("GET", m_master + "/512000/0.ts");
    QCOMPARE(get.status, 200);
    // The length announced by HEAD has to be the size of the real segment, not an estimate.
    QCOMPARE(get.body.size(), head.header("Content-Length").toInt());
    QCOMPARE(media->queuedSentMarks().value(0), true);
    // A bandwidth that is no variant.
    QCOMPARE(send("GET", m_master + "/100000/1.ts").status, 404);
}

void TestHttpLiveHandler::anotherFileReplacesTheMedia()
{
    QCOMPARE(send("GET", m_master).status, 200);
    const TaroNetMediaPtr first
        = m_net.session()->property(kMediaHttpLiveProperty).value<TaroNetMediaPtr>();
    QVERIFY(first);
    // Asking for the same file again, even with a query, keeps the media: the session still holds
    // the same pointer.
    QCOMPARE(send("GET", m_master + "?reset=0").status, 200);
    QCOMPARE(m_net.session()->property(kMediaHttpLiveProperty).value<TaroNetMediaPtr>(), first);
    const QWeakPointer<TaroNetMedia> old = first;
    const QString other = m_handler->uriPath(QStringLiteral("/Shared/Movies/other.mp4"));
    QCOMPARE(send("GET", other).status, 200);
    const TaroNetMediaPtr second
        = m_net.session()->property(kMediaHttpLiveProperty).value<TaroNetMediaPtr>();
    QVERIFY(second != first);
    QCOMPARE(
        second->filePath(), QFileInfo(m_folder.path() + "/Movies/other.mp4").absoluteFilePath());
    QVERIFY(!old.isNull()); // the test still holds it
}

void TestHttpLiveHandler::unreadableFileIsNotFound()
{
    const QString missing = m_handler->uriPath(QStringLiteral("/Shared/Movies/missing.mp4"));
    QCOMPARE(send("GET", missing).status, 404);
    // A file that cannot be read leaves no media behind in the session, unlike the busy answer
    // below.
    QVERIFY(!m_net.session()->hasProperty(kMediaHttpLiveProperty));
}

void TestHttpLiveHandler::masterPlaylistPastTheShareIsAnsweredBusy()
{
    // Holds the budget from here until release(), so the start of the stream finds no room.
    TaroFullBudget full;
    QVERIFY(full.isHeld());
    TaroRecordingLogger log;
    QElapsedTimer clock;
    clock.start();
    const Reply busy = send("GET", m_master);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(busy.status, 503);
    QVERIFY(busy.statusLine.endsWith("503 Service Unavailable"));
    QCOMPARE(busy.header("Retry-After"), QByteArray("30"));
    QVERIFY(busy.body.isEmpty());
    // The busy answer leaves the media in the session, but not streaming and with nothing
    // reserved. That is why the variant playlist below gets 400 and not 404.
    const TaroNetMediaPtr held
        = m_net.session()->property(kMediaHttpLiveProperty).value<TaroNetMediaPtr>();
    auto *media = dynamic_cast<TaroHttpLiveMedia *>(held.data());
    QVERIFY(media);
    QVERIFY(!media->isStreaming());
    QCOMPARE(media->reservedBytes(), qint64(0));
    QCOMPARE(log.messages("media").filter(QStringLiteral("answered busy")).size(), 1);
    // Nothing was started for the playlists and segments to find.
    QCOMPARE(send("GET", m_master + "/512000.m3u8").status, 400);

    // Once another stream ends, the same request plays.
    full.release();
    QCOMPARE(send("GET", m_master).status, 200);
    // This is the pointer fetched before the retry, so it shows that the second request started
    // the media already held and did not replace it.
    QVERIFY(media->isStreaming());
    QVERIFY(media->reservedBytes() > 0);
}

TARO_TEST_MAIN(TestHttpLiveHandler)

#include "tst_httplivehandler.moc"
