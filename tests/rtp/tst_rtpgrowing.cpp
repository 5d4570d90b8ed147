/*
 * Plays a generated clip that contains very large pictures through the RTP media and checks two
 * limits: the memory one stream may take, and the budget share that decides whether a second
 * stream may start. The first test sends real packets to an ffmpeg process, whose output gives the
 * number of pictures that arrived, while this process measures its own peak memory. The second
 * test sends nothing and compares reservations. Both call setup before play and use the clip made
 * once in initTestCase.
 */
#include "av/taroavengine.h"
#include "media/taromediabudget.h"
#include "media/tarortpmedia.h"
#include "support/tarogrowingclip.h"
#include "support/tarorecordinglogger.h"
#include "support/taroresidentmemory.h"
#include "support/tarotestenv.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);
// The stream took about 25 MiB here in a sanitizer build without the large pictures, over
// 100 MiB when its decoder took them (pictures of 4096 x 4096 are 24 MiB each).
constexpr qint64 kStreamBound = 64 * 1024 * 1024;
const QSize kLarge(4096, 4096);

class RtpMedia : public TaroRtpMedia
{
public:
    explicit RtpMedia(const QString &path)
        : TaroRtpMedia(QStringLiteral("/Shared/") + QFileInfo(path).fileName(), QFileInfo(path))
    {
        setWaitTimes(60000);
    }
    int state() { return transmitState(); }
    // The decoder pointer serves as the sign that play has built its pipeline, so a refused play
    // must leave it null.
    bool running() const { return decoder != nullptr; }
};

} // namespace

class TestRtpGrowing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void streamStaysSmallAndSendsAllButTheLargePictures();
    void aPlayPastTheShareIsRefusedAtOnce();

private:
    QString m_clip;
};

void TestRtpGrowing::initTestCase()
{
    initMediaEngine();
    m_clip = TaroGrowingClip::make(QStringLiteral("mkv"), kLarge);
    QVERIFY(!m_clip.isEmpty());
}

void TestRtpGrowing::streamStaysSmallAndSendsAllButTheLargePictures()
{
    TaroRecordingLogger log;
    RtpMedia media(m_clip);
    QVERIFY(media.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    // The peak is reset after setup and before play, so the growth measured below leaves out what
    // the process held already.
    QVERIFY(TaroResidentMemory::resetPeak());
    const qint64 before = TaroResidentMemory::current();
    QCOMPARE(media.lockedPlay(0), 3.0);

    const int videoPort = TaroTest::freeUdpPortPair();
    QVERIFY(videoPort > 0);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QByteArray video = media.videoSdp();
    QVERIFY2(video.contains("m=video 0 "), video.constData());
    // The SDP names port 0 while no transport is set up, so the receiver's port is written in by
    // hand.
    video.replace("m=video 0 ", "m=video " + QByteArray::number(videoPort) + ' ');
    const QString sdpPath = folder.filePath(QStringLiteral("s.sdp"));
    {
        QFile file(sdpPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + video);
    }
    QVERIFY(media.setupVideoTransport(kLoopback, videoPort, videoPort + 1));

    QProcess ffmpeg;
    // framemd5 prints one line per decoded picture, behind header lines that start with '#'. The
    // count below relies on this.
    ffmpeg.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
            "-buffer_size", "8000000", "-i", sdpPath, "-map", "0:v", "-f", "framemd5", "-" });
    QVERIFY(ffmpeg.waitForStarted());
    (void)QTest::qWaitFor(
        [&] {
            // UDP packets sent before the receiver has bound its ports would be lost and the
            // picture count would fall short. An ffmpeg that exits early ends the wait too.
            return (TaroTest::udpPortTaken(videoPort) && TaroTest::udpPortTaken(videoPort + 1))
                || ffmpeg.state() == QProcess::NotRunning;
        },
        20000);
    QVERIFY2(TaroTest::udpPortTaken(videoPort), ffmpeg.readAllStandardError().constData());
    media.startSending();
    QCOMPARE(media.state(), int(TaroRtpMedia::Sending));

    const bool finished = ffmpeg.waitForFinished(120000);
    // Killed before the check, because a failing QVERIFY2 returns from the test at once.
    if (!finished)
        ffmpeg.kill();
    QVERIFY2(finished, "ffmpeg did not see the end of the stream");
    const qint64 grown = TaroResidentMemory::peak() - before;
    QVERIFY2(grown < kStreamBound,
        qPrintable(QStringLiteral("the stream took %1 MiB").arg(grown / 1048576.0)));

    int pictures = 0;
    for (const QByteArray &line : ffmpeg.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#'))
            ++pictures;
    }
    QCOMPARE(pictures, TaroGrowingClip::kFirstPictures + TaroGrowingClip::kLastPictures);
    QCOMPARE(log.messages("av-in").filter(QStringLiteral("grows to pictures")).size(), 1);
    // Sent to its end, the stream holds nothing more of the budget.
    QTRY_COMPARE_WITH_TIMEOUT(media.reservedBytes(), qint64(0), 30000);
}

void TestRtpGrowing::aPlayPastTheShareIsRefusedAtOnce()
{
    RtpMedia first(m_clip);
    RtpMedia second(m_clip);
    QVERIFY(first.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    QVERIFY(second.lockedSetup(800, 480, "*", {}, 512000, QVariantMap(), nullptr));
    const qint64 cost = first.streamCost();
    QVERIFY(cost > 0);
    // The share holds one such stream and half another: each looks the short way ahead, as no
    // other would fit beside it.
    const qint64 shortCost = first.shortLookAheadCost();
    // A stream at full cost would leave half a cost of the share free. The short cost must be
    // above that, or another stream would still fit beside it and the short look-ahead would not
    // be chosen.
    QVERIFY(shortCost > cost / 2);
    TaroMediaBudget budget([cost] { return 3 * cost; });
    first.setMemoryBudget(&budget);
    second.setMemoryBudget(&budget);

    QCOMPARE(first.lockedPlay(0), 3.0);
    QCOMPARE(budget.reserved(), shortCost);
    // Refused before it opens an encoder or a thread: it holds nothing.
    QCOMPARE(second.lockedPlay(0), 0.0);
    QCOMPARE(second.startAnswer(), int(TaroMediaBudget::Busy));
    QVERIFY(!second.running());
    QCOMPARE(second.reservedBytes(), qint64(0));

    first.close();
    QCOMPARE(budget.reserved(), qint64(0));
    // The refusal is not final: the same object plays without a new setup once the share is free.
    QCOMPARE(second.lockedPlay(0), 3.0);
    QCOMPARE(budget.reserved(), shortCost);
    second.close();
    QCOMPARE(budget.reserved(), qint64(0));
}

TARO_TEST_MAIN(TestRtpGrowing)
#include "tst_rtpgrowing.moc"
