/*
 * Sends real requests to a TaroSsfHandler and checks its answers: status codes, manifests,
 * fragments and the mapping between media paths and addresses. Each test gets a fresh network
 * fixture and handler, and a manifest address that the fragment addresses are built from. A
 * manifest request has to come first, as it puts a TaroSsfMedia into the session, where the
 * fragment requests find it. The later tests fill the shared memory budget to see streams refused,
 * put aside and taken up again.
 */
#include "av/taroavengine.h"
#include "handlers/tarossfhandler.h"
#include "media/tarossfmedia.h"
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

using TaroMediaFixtures::makeClip;
using TaroNetTest::Reply;

namespace {

// The presentation length a manifest states, in units of 100 ns.
qint64 statedDuration(const QByteArray &manifest)
{
    // Finds the first Duration attribute. Without one the capture is empty and the result is 0,
    // which fails the comparisons with an expected length.
    static const QRegularExpression duration(QStringLiteral("Duration=\"(\\d+)\""));
    return duration.match(QString::fromUtf8(manifest)).captured(1).toLongLong();
}

// The clip's sound runs a little past its pictures; seeks land on the next whole frame.
const qint64 kLengthSlack = 5000000;

} // namespace

class TestSsfHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void methodsOtherThanGetAndHeadAreRefused_data();
    void methodsOtherThanGetAndHeadAreRefused();
    void pathsItDoesNotServeArePreconditionFailed_data();
    void pathsItDoesNotServeArePreconditionFailed();
    void fragmentWithoutMediaIsNotFound();
    void expiredSessionIsNotFound();
    void uriPathAndMediaPathRoundTrip();
    void manifestStartsAndFragmentsFollow();
    void seekOfTheManifestStartsThere_data();
    void seekOfTheManifestStartsThere();
    void unreadableFileIsNotFound();
    void manifestPastTheShareIsAnsweredBusy();
    void fragmentOfAStreamPutAsideIsAnsweredBusyWithoutRoom();

private:
    Reply send(const QByteArray &method, const QString &path)
    {
        return m_net.send(method, path.toUtf8());
    }
    // Looks up what the handler stored in the session. The result is null if the session holds no
    // media of this type, so callers check it before use.
    TaroSsfMedia *media() const
    {
        return dynamic_cast<TaroSsfMedia *>(
            m_net.session()->property(kMediaSsfProperty).value<TaroNetMediaPtr>().data());
    }

    QTemporaryDir m_folder;
    TaroMediaHandlerFixture m_net;
    QSharedPointer<TaroSsfHandler> m_handler;
    QString m_manifest;
};

// Makes the clips once for all tests, since encoding is the slow part. The network is isolated
// before anything else is set up.
void TestSsfHandler::initTestCase()
{
    TaroNetTest::isolateNetwork();
    initMediaEngine();
    QVERIFY(m_folder.isValid());
    const QString made = makeClip(QStringLiteral("clip.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=20", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=32000:duration=20", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k" });
    QVERIFY(!made.isEmpty());
    // The Movies folder appears in the addresses: the shared folder is published as Shared, so the
    // clip is /Shared/Movies/clip.mp4.
    QDir(m_folder.path()).mkpath(QStringLiteral("Movies"));
    QVERIFY(QFile::copy(made, m_folder.path() + QStringLiteral("/Movies/clip.mp4")));
    // Long enough that a reader who stops leaves the stream waiting for it.
    const QString longer = makeClip(QStringLiteral("long.mp4"),
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=64", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=32000:duration=64", "-c:v", "mpeg4", "-q:v", "5",
            "-c:a", "mp2", "-b:a", "64k" });
    QVERIFY(!longer.isEmpty());
    QVERIFY(QFile::copy(longer, m_folder.path() + QStringLiteral("/Movies/long.mp4")));
}

// Gives each test its own session, so media or properties left by one test cannot answer the
// requests of the next. Only the address is computed here; no media is started yet.
void TestSsfHandler::init()
{
    QVERIFY(m_net.start(QStringLiteral("Shared"), m_folder.path(), QStringLiteral("video")));
    m_handler = TaroSsfHandler::create(m_net.session(), m_net.files());
    QVERIFY(m_handler);
    m_manifest = m_handler->uriPath(QStringLiteral("/Shared/Movies/clip.mp4"));
    QVERIFY(m_manifest.endsWith(QLatin1String("/Shared/Movies/clip.(_m_p_4_).ism/Manifest")));
}

// The handler was created from the session and files of the fixture, so it is let go before the
// fixture stops.
void TestSsfHandler::cleanup()
{
    m_handler.reset();
    m_net.stop();
}

// Method names are case-sensitive in HTTP, so a lower-case get is refused just like POST.
void TestSsfHandler::methodsOtherThanGetAndHeadAreRefused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::newRow("POST") << QByteArray("POST");
    QTest::newRow("lower-case get") << QByteArray("get");
}

void TestSsfHandler::methodsOtherThanGetAndHeadAreRefused()
{
    QFETCH(QByteArray, method);
    const Reply reply = send(method, m_manifest);
    QCOMPARE(reply.status, 406);
    QVERIFY(reply.statusLine.endsWith("406 Not Acceptable"));
}

// Each tail misses the served form by one detail: the capital M, the digits of the time, or the s
// of Fragments.
void TestSsfHandler::pathsItDoesNotServeArePreconditionFailed_data()
{
    QTest::addColumn<QString>("tail");
    QTest::newRow("lower-case manifest") << "/manifest";
    QTest::newRow("fragment without time") << "/QualityLevels(380000)/Fragments(video=)";
    QTest::newRow("other name") << "/QualityLevels(380000)/Fragment(video=0)";
}

void TestSsfHandler::pathsItDoesNotServeArePreconditionFailed()
{
    QFETCH(QString, tail);
    // Cuts the slash too, because the tails bring their own.
    const QString base = m_manifest.left(m_manifest.size() - int(qstrlen("/Manifest")));
    const Reply reply = send("GET", base + tail);
    QCOMPARE(reply.status, 412);
    QVERIFY(reply.statusLine.endsWith("412 Precondition Failed"));
}

// The address is well formed, so the answer is 404 and not 412. A fragment request alone does not
// start a stream: the session has no media property afterwards either.
void TestSsfHandler::fragmentWithoutMediaIsNotFound()
{
    const QString base = m_manifest.left(m_manifest.size() - int(qstrlen("/Manifest")));
    QCOMPARE(send("GET", base + "/QualityLevels(380000)/Fragments(video=0)").status, 404);
    QVERIFY(!m_net.session()->hasProperty(kMediaSsfProperty));
}

// With the session closed, even a valid manifest address gets 454, for GET and HEAD alike. uriPath
// then hands the media path back unchanged instead of building an address that could not be
// served.
void TestSsfHandler::expiredSessionIsNotFound()
{
    m_net.session()->close();
    QCOMPARE(send("GET", m_manifest).status, 454);
    QCOMPARE(send("HEAD", m_manifest).status, 454);
    QCOMPARE(m_handler->uriPath(QStringLiteral("/Shared/a.mkv")), QStringLiteral("/Shared/a.mkv"));
}

// The extension moves into the name as (_m_p_4_) and .ism takes its place. mediaPath undoes this
// for the manifest and for fragments of either kind, whatever the bit rate and time; it is given
// the path without the session's prefix.
void TestSsfHandler::uriPathAndMediaPathRoundTrip()
{
    const QString prefix = m_net.session()->property("ssf-handler-uri").toString();
    QCOMPARE(m_manifest, prefix + QStringLiteral("/Shared/Movies/clip.(_m_p_4_).ism/Manifest"));
    const QString base = QStringLiteral("/Shared/Movies/clip.(_m_p_4_).ism");
    const QString media = QStringLiteral("/Shared/Movies/clip.mp4");
    QCOMPARE(m_handler->mediaPath(base + "/Manifest"), media);
    QCOMPARE(
        m_handler->mediaPath(base + "/QualityLevels(380000)/Fragments(video=80000000)"), media);
    QCOMPARE(m_handler->mediaPath(base + "/QualityLevels(80000)/Fragments(Audio=0)"), media);
}

void TestSsfHandler::manifestStartsAndFragmentsFollow()
{
    TaroRecordingLogger log;
    const Reply manifest = send("GET", m_manifest);
    QCOMPARE(manifest.status, 200);
    QCOMPARE(manifest.header("Content-Type"), QByteArray("text/xml"));
    QCOMPARE(manifest.header("Cache-Control"), QByteArray("no-cache"));
    QVERIFY(!manifest.header("Expires").isEmpty());
    QVERIFY(manifest.body.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    // 20 s are 200000000 units; the slack allows half a second either way.
    QVERIFY(qAbs(statedDuration(manifest.body) - 200000000) < kLengthSlack);
    QVERIFY(manifest.body.contains("Chunks=\"3\""));
    // 20 s in chunks of 8 s make 8, 8 and about 4. Only the first digit of the last one is
    // compared, because its exact length depends on where the sound ends.
    QVERIFY(manifest.body.contains("  <c d=\"80000000\"/>\n  <c d=\"80000000\"/>\n  <c d=\"4"));
    QVERIFY(log.messages("media-ssf")
                .contains(QStringLiteral("start streaming file '/Shared/Movies/clip.mp4'")));
    TaroSsfMedia *ssf = media();
    QVERIFY(ssf);
    const QString base = m_manifest.left(m_manifest.size() - int(qstrlen("Manifest")));

    // HEAD gives the length and takes nothing; any kind but "video" asks for the audio.
    const Reply head = send("HEAD", base + "QualityLevels(380000)/Fragments(video=0)");
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Type"), QByteArray("video/mp4"));
    QVERIFY(head.body.isEmpty());
    const Reply video = send("GET", base + "QualityLevels(380000)/Fragments(video=0)");
    QCOMPARE(video.status, 200);
    QCOMPARE(video.body.size(), head.header("Content-Length").toInt());
    // The first four bytes are the box size, the next four its type.
    QCOMPARE(video.body.mid(4, 4), QByteArray("moof"));
    static const QRegularExpression bitrate(QStringLiteral("Bitrate=\"(\\d+)\""));
    // The first bit rate in the manifest is the video's, the second the audio's. The audio's is
    // read from the manifest rather than fixed here, as it has to match in the fragment address.
    QRegularExpressionMatchIterator rates = bitrate.globalMatch(QString::fromUtf8(manifest.body));
    QVERIFY(rates.hasNext());
    QCOMPARE(rates.next().captured(1), QStringLiteral("380000"));
    QVERIFY(rates.hasNext());
    const QString audioRate = rates.next().captured(1);
    // The capital V makes this a kind other than "video", so it has to return the audio fragment;
    // the bodies are compared to prove it.
    const Reply audio = send("GET", base + "QualityLevels(" + audioRate + ")/Fragments(Video=0)");
    QCOMPARE(audio.status, 200);
    QVERIFY(audio.body != video.body);
    // The audio bit rate on the video stream.
    QCOMPARE(send("GET", base + "QualityLevels(" + audioRate + ")/Fragments(video=0)").status, 412);

    // A second manifest for the same file keeps the running media and its pipeline.
    const TaroSsfMediaDecoder *running = ssf->decoderThread();
    QVERIFY(running);
    QCOMPARE(send("GET", m_manifest).status, 200);
    QCOMPARE(media(), ssf);
    QCOMPARE(ssf->decoderThread(), running);
}

void TestSsfHandler::seekOfTheManifestStartsThere_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QVariant>("sessionSeek");
    QTest::addColumn<qint64>("duration");
    // The stated length is what remains after the seek: 20 s - 12 s = 8 s, or 80000000.
    QTest::newRow("seek 12") << "?seek=12" << QVariant() << Q_INT64_C(80000000);
    // A negative value does not count as a seek, so the session's stored 10 s applies and 10 s
    // remain.
    QTest::newRow("negative seek, the session's")
        << "?seek=-3" << QVariant(10.0) << Q_INT64_C(100000000);
    // Neither the query nor the session gives a usable position, so the whole 20 s are stated.
    QTest::newRow("seek no number, none stored")
        << "?seek=abc" << QVariant() << Q_INT64_C(200000000);
}

void TestSsfHandler::seekOfTheManifestStartsThere()
{
    QFETCH(QString, query);
    QFETCH(QVariant, sessionSeek);
    QFETCH(qint64, duration);
    // Set before the request, since the position is needed when the manifest starts the stream.
    if (sessionSeek.isValid())
        m_net.session()->setProperty("media-seek", sessionSeek);
    const Reply manifest = send("GET", m_manifest + query);
    QCOMPARE(manifest.status, 200);
    QVERIFY2(
        qAbs(statedDuration(manifest.body) - duration) < kLengthSlack, manifest.body.constData());
    QVERIFY(manifest.body.contains("Bitrate=\"380000\""));
}

// uriPath builds an address for a missing file as well; only the request finds out. The failed
// attempt must leave no media in the session.
void TestSsfHandler::unreadableFileIsNotFound()
{
    const QString missing = m_handler->uriPath(QStringLiteral("/Shared/Movies/missing.mp4"));
    QCOMPARE(send("GET", missing).status, 404);
    QVERIFY(!m_net.session()->hasProperty(kMediaSsfProperty));
}

// With the budget full, a new stream has to be refused at once with 503 and a time to retry, not
// left waiting for room.
void TestSsfHandler::manifestPastTheShareIsAnsweredBusy()
{
    TaroFullBudget full;
    QVERIFY(full.isHeld());
    QElapsedTimer clock;
    clock.start();
    const Reply busy = send("GET", m_manifest);
    // The limit is generous for a slow machine, yet far shorter than the 30 s the client is told
    // to wait.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(busy.status, 503);
    QVERIFY(busy.statusLine.endsWith("503 Service Unavailable"));
    QCOMPARE(busy.header("Retry-After"), QByteArray("30"));
    // The refused media stays in the session, but with no decoder and nothing reserved, so it does
    // not add to the shortage it was refused for.
    QVERIFY(media());
    QVERIFY(!media()->decoderThread());
    QCOMPARE(media()->reservedBytes(), qint64(0));

    full.release();
    // The same address works once there is room: the earlier refusal is not remembered.
    QCOMPARE(send("GET", m_manifest).status, 200);
    QVERIFY(media()->decoderThread());
    QVERIFY(media()->reservedBytes() > 0);
}

// Follows one stream through being read, put aside, refused for lack of room and taken up again. A
// parked stream has given its share back, so it must reserve anew before it can serve a fragment
// it no longer holds.
void TestSsfHandler::fragmentOfAStreamPutAsideIsAnsweredBusyWithoutRoom()
{
    TaroRecordingLogger log;
    const QString manifestPath = m_handler->uriPath(QStringLiteral("/Shared/Movies/long.mp4"));
    const Reply manifest = send("GET", manifestPath);
    QCOMPARE(manifest.status, 200);
    TaroSsfMedia *ssf = media();
    QVERIFY(ssf);
    // Shortened so that the stream is put aside soon after the single fragment read below.
    ssf->setIdleTime(400);
    const QString base = manifestPath.left(manifestPath.size() - int(qstrlen("Manifest")));
    QCOMPARE(send("GET", base + "QualityLevels(380000)/Fragments(video=0)").status, 200);
    // Its reader left: the stream is put aside and holds nothing of the budget.
    QTRY_VERIFY_WITH_TIMEOUT(ssf->isParked(), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(ssf->reservedBytes(), qint64(0), 60000);
    // A parked stream still answers its manifest, byte for byte as before, so a client's list of
    // fragments stays valid.
    QCOMPARE(send("GET", manifestPath).body, manifest.body);

    // Back while other streams hold all the room: told to ask again, at once.
    TaroFullBudget full;
    QVERIFY(full.isHeld());
    QElapsedTimer clock;
    clock.start();
    // 160000000 is 16 s, the start of the third chunk of 8 s. Only the first has been read so far.
    const Reply busy = send("GET", base + "QualityLevels(380000)/Fragments(video=160000000)");
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(busy.status, 503);
    QVERIFY(busy.statusLine.endsWith("503 Service Unavailable"));
    QCOMPARE(busy.header("Retry-After"), QByteArray("30"));
    // The refusal must not leave the stream half awake: it stays parked and the next request can
    // try again.
    QVERIFY(ssf->isParked());

    // Once room comes back, the same request is served, and the fragments after it.
    full.release();
    const Reply served = send("GET", base + "QualityLevels(380000)/Fragments(video=160000000)");
    QCOMPARE(served.status, 200);
    QCOMPARE(served.body.mid(4, 4), QByteArray("moof"));
    QVERIFY(ssf->reservedBytes() > 0);
    // The next chunk, at 24 s, has to come from the pipeline already running. The single log line
    // checked below shows that the stream was taken up once and not anew for each fragment.
    QCOMPARE(send("GET", base + "QualityLevels(380000)/Fragments(video=240000000)").status, 200);
    QCOMPARE(log.messages("media-ssf").filter(QStringLiteral("taken up again")).size(), 1);
}

TARO_TEST_MAIN(TestSsfHandler)

#include "tst_ssfhandler.moc"
