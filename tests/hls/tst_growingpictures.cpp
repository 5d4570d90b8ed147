#include "av/taroavengine.h"
#include "handlers/tarohttplivehandler.h"
#include "media/tarohttplivemedia.h"
#include "media/taromediabudget.h"
#include "support/tarogrowingclip.h"
#include "support/taromediafixtures.h"
#include "support/taromediahandlerfixture.h"
#include "support/taronettestclient.h"
#include "support/tarorecordinglogger.h"
#include "support/taroresidentmemory.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using TaroMediaFixtures::runTool;
using TaroMediaFixtures::ToolRun;

namespace {

// The stream of the growing clip took about 30 MiB here in a sanitizer build (its encoders, and
// the sanitizer's bookkeeping) without the large pictures, and over 150 MiB when its decoder
// took them (pictures of 4096 x 4096 are 24 MiB each, and it holds several).
constexpr qint64 kStreamBound = 80 * 1024 * 1024;
const QSize kLarge(4096, 4096);

class GrowingMedia : public TaroHttpLiveMedia
{
public:
    explicit GrowingMedia(const QString &path)
        : TaroHttpLiveMedia(
            QStringLiteral("/Shared/") + QFileInfo(path).fileName(), QFileInfo(path))
    {
        // Two decoding threads at the start, as on any machine of four threads or more.
        setProcessorFacts([]() { return 4; }, []() { return 3000; });
    }
    // The session's threads call our virtual functions: they end before this class does.
    ~GrowingMedia() override { shutdown(); }
    QList<int> ids() { return outputGroup->ids(); }
};

// Every segment of the first variant, fetched as a player does, joined.
QByteArray fetchAll(GrowingMedia &media)
{
    QByteArray whole;
    QByteArray bytes;
    for (int k = 0; media.segment(media.ids().value(0), k, bytes, true); ++k)
        whole += bytes;
    return whole;
}

// A player reads a whole stream through the server.
const int kToolTimeoutMs = 480000;

// The last "frame=" of ffmpeg's progress report.
int progressFrames(const QByteArray &progress)
{
    const QRegularExpression line(QStringLiteral("(?:^|\\n)frame=(\\d+)"));
    int frames = -1;
    auto it = line.globalMatch(QString::fromLatin1(progress));
    while (it.hasNext())
        frames = it.next().captured(1).toInt();
    return frames;
}

// The segment URIs a media playlist lists.
QStringList listedSegments(const QByteArray &playlist)
{
    QStringList segments;
    for (const QByteArray &line : playlist.split('\n')) {
        const QByteArray entry = line.trimmed();
        if (!entry.isEmpty() && !entry.startsWith('#'))
            segments << QString::fromUtf8(entry);
    }
    return segments;
}

int pictureCount(const QString &folder, const QByteArray &stream)
{
    QFile file(folder + QStringLiteral("/stream.ts"));
    if (!file.open(QIODevice::WriteOnly) || file.write(stream) != stream.size())
        return -1;
    file.close();
    return TaroMediaFixtures::probeFrames(file.fileName(), QStringLiteral("v:0")).size();
}

} // namespace

class TestGrowingPictures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void streamStaysSmallAndPlaysAllButTheLargePictures_data();
    void streamStaysSmallAndPlaysAllButTheLargePictures();
    void copiedStreamLeavesTheLargePicturesOut();
    void aStreamPastTheShareIsAnsweredBusyAtOnce();
    void aStreamLargerThanTheShareNeverStarts();
    void anEndedStreamKeepsOnlyWhatItsSegmentsHold();
    void everyListedSegmentIsServedWithOneLine_data();
    void everyListedSegmentIsServedWithOneLine();

private:
    QTemporaryDir m_folder;
};

void TestGrowingPictures::initTestCase()
{
    TaroNetTest::isolateNetwork();
    initMediaEngine();
    QVERIFY(m_folder.isValid());
    QVERIFY(!TaroGrowingClip::make(QStringLiteral("mkv"), kLarge).isEmpty());
    QVERIFY(!TaroGrowingClip::make(QStringLiteral("ts"), kLarge).isEmpty());
}

void TestGrowingPictures::streamStaysSmallAndPlaysAllButTheLargePictures_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("mkv") << "mkv";
    QTest::newRow("ts") << "ts";
}

void TestGrowingPictures::streamStaysSmallAndPlaysAllButTheLargePictures()
{
    QFETCH(QString, suffix);
    TaroRecordingLogger log;
    GrowingMedia media(TaroGrowingClip::make(suffix, kLarge));
    QVERIFY(media.lockedSetup(1920, 1080, "*", {}, 10240000, QVariantMap(), nullptr));

    QVERIFY(TaroResidentMemory::resetPeak());
    const qint64 before = TaroResidentMemory::current();
    QVERIFY(before > 0);
    QVERIFY(media.start(0));
    const QByteArray stream = fetchAll(media);
    QVERIFY(media.isFinished());
    const qint64 grown = TaroResidentMemory::peak() - before;
    QVERIFY2(grown < kStreamBound,
        qPrintable(QStringLiteral("the stream took %1 MiB").arg(grown / 1048576.0)));

    // Every small picture, before and after the large ones, and nothing else.
    QCOMPARE(pictureCount(m_folder.path(), stream),
        TaroGrowingClip::kFirstPictures + TaroGrowingClip::kLastPictures);
    const QStringList told = log.messages("av-in").filter(QStringLiteral("grows to pictures"));
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(QStringLiteral("4096 x 4096")), qPrintable(told.first()));
}

void TestGrowingPictures::copiedStreamLeavesTheLargePicturesOut()
{
    // The small pictures are Baseline H.264, which players take unchanged when asked to.
    TaroRecordingLogger log;
    GrowingMedia media(TaroGrowingClip::make(QStringLiteral("mkv"), kLarge));
    TaroMediaSettings settings;
    QVERIFY(media.lockedSetup(1920, 1080, "*", {}, 10240000,
        QVariantMap { { QLatin1String(kOptionFastPlayable), true } }, &settings));
    QVERIFY(settings.copyVideo);
    QVERIFY(media.start(0));
    const QByteArray stream = fetchAll(media);
    QVERIFY(media.isFinished());
    QCOMPARE(pictureCount(m_folder.path(), stream),
        TaroGrowingClip::kFirstPictures + TaroGrowingClip::kLastPictures);
    const QStringList told = log.messages("media").filter(QStringLiteral("not copied"));
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(QStringLiteral("4096 x 4096")), qPrintable(told.first()));
}

void TestGrowingPictures::aStreamPastTheShareIsAnsweredBusyAtOnce()
{
    const QString clip = TaroGrowingClip::make(QStringLiteral("mkv"), kLarge);
    GrowingMedia first(clip);
    GrowingMedia second(clip);
    QVERIFY(first.lockedSetup(1920, 1080, "*", {}, 10240000, QVariantMap(), nullptr));
    QVERIFY(second.lockedSetup(1920, 1080, "*", {}, 10240000, QVariantMap(), nullptr));
    const qint64 cost = first.streamCost();
    QVERIFY(cost > 0);
    QCOMPARE(second.streamCost(), cost);

    // A machine whose share holds one such stream and half another: each looks the short way
    // ahead, as no other would fit beside it.
    const qint64 shortCost = first.shortLookAheadCost();
    QVERIFY(shortCost > cost / 2);
    TaroMediaBudget budget([cost] { return 3 * cost; });
    first.setMemoryBudget(&budget);
    second.setMemoryBudget(&budget);
    TaroRecordingLogger log;
    QVERIFY(first.start(0));
    QCOMPARE(budget.reserved(), shortCost);
    QCOMPARE(first.reservedBytes(), shortCost);

    QCOMPARE(second.lockedAdmission(), int(TaroMediaBudget::Busy));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!second.start(0));
    // At once: nothing was opened or waited for.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(second.startAnswer(), int(TaroMediaBudget::Busy));
    QVERIFY(!second.isStreaming());
    QCOMPARE(second.reservedBytes(), qint64(0));
    QCOMPARE(budget.reserved(), shortCost);
    const QStringList told = log.messages("media").filter(QStringLiteral("answered busy"));
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(QStringLiteral("/Shared/growing-4096x4096.mkv")),
        qPrintable(told.first()));

    // Once the first stream is stopped, the second gets its room.
    first.shutdown();
    QCOMPARE(budget.reserved(), qint64(0));
    QCOMPARE(second.lockedAdmission(), int(TaroMediaBudget::Admitted));
    QVERIFY(second.start(0));
    QCOMPARE(second.startAnswer(), int(TaroMediaBudget::Admitted));
    QCOMPARE(budget.reserved(), shortCost);
    second.shutdown();
    QCOMPARE(budget.reserved(), qint64(0));
}

void TestGrowingPictures::aStreamLargerThanTheShareNeverStarts()
{
    GrowingMedia media(TaroGrowingClip::make(QStringLiteral("ts"), kLarge));
    QVERIFY(media.lockedSetup(1920, 1080, "*", {}, 10240000, QVariantMap(), nullptr));
    const qint64 cost = media.streamCost();
    // The share is half of the memory.
    TaroMediaBudget budget([cost] { return cost; });
    media.setMemoryBudget(&budget);
    QCOMPARE(media.lockedAdmission(), int(TaroMediaBudget::TooLarge));
    QVERIFY(!media.start(0));
    QCOMPARE(media.startAnswer(), int(TaroMediaBudget::TooLarge));
    QCOMPARE(budget.reserved(), qint64(0));
}

void TestGrowingPictures::anEndedStreamKeepsOnlyWhatItsSegmentsHold()
{
    TaroMediaBudget budget([] { return qint64(64) * 1024 * 1024 * 1024; });
    qint64 stored = 0;
    {
        GrowingMedia media(TaroGrowingClip::make(QStringLiteral("mkv"), kLarge));
        media.setMemoryBudget(&budget);
        QVERIFY(media.lockedSetup(1920, 1080, "*", {}, 10240000, QVariantMap(), nullptr));
        stored = media.storedCost();
        QVERIFY(stored > 0 && stored < media.streamCost());
        QVERIFY(media.start(0));
        QVERIFY(!fetchAll(media).isEmpty());
        // The encoder gives back what only making the stream needed as it ends.
        QTRY_COMPARE_WITH_TIMEOUT(budget.reserved(), stored, 60000);
        QCOMPARE(media.reservedBytes(), stored);
    }
    // And the segments go with the media.
    QCOMPARE(budget.reserved(), qint64(0));
}

void TestGrowingPictures::everyListedSegmentIsServedWithOneLine_data()
{
    QTest::addColumn<QString>("codec");
    QTest::newRow("H.264") << "h264";
    // Codecs whose sizes the gate reads from their own headers.
    QTest::newRow("VP9") << "vp9";
    QTest::newRow("MJPEG") << "mjpeg";
    QTest::newRow("PNG") << "png";
    QTest::newRow("ProRes") << "prores";
}

// Through the HLS handler on 127.0.0.1, as players read it: every segment the playlist lists is
// there, the ffmpeg tool reading the playlist gets every small picture, and the log says once
// that the pictures grew.
void TestGrowingPictures::everyListedSegmentIsServedWithOneLine()
{
    QFETCH(QString, codec);
    const QString clip = TaroGrowingClip::make(QStringLiteral("mkv"), kLarge, codec);
    QVERIFY(!clip.isEmpty());
    QTemporaryDir shared;
    QVERIFY(shared.isValid());
    const QString name = QFileInfo(clip).fileName();
    QVERIFY(QFile::copy(clip, shared.path() + QLatin1Char('/') + name));
    TaroMediaHandlerFixture net;
    QVERIFY(net.start(QStringLiteral("Shared"), shared.path(), QStringLiteral("video")));
    const QSharedPointer<TaroHttpLiveHandler> handler
        = TaroHttpLiveHandler::create(net.session(), net.files());
    QVERIFY(handler);
    const QString master = QStringLiteral("http://127.0.0.1:%1%2")
                               .arg(net.port())
                               .arg(handler->uriPath(QStringLiteral("/Shared/") + name));

    TaroRecordingLogger log;
    const ToolRun started = runTool(QStringLiteral("curl"), { "-s", "-f", master }, kToolTimeoutMs);
    QVERIFY2(started.exitCode == 0, started.err.constData());
    const QString variant = master + QStringLiteral("/512000.m3u8");
    const ToolRun listed = runTool(QStringLiteral("curl"), { "-s", "-f", variant }, kToolTimeoutMs);
    QVERIFY2(listed.exitCode == 0, listed.err.constData());
    const QStringList segments = listedSegments(listed.out);
    QVERIFY2(!segments.isEmpty(), listed.out.constData());
    // Each listed segment is there (asked with HEAD, which waits for it and takes nothing).
    for (const QString &segment : segments) {
        const QString url = QUrl(variant).resolved(QUrl(segment)).toString();
        const ToolRun head = runTool(QStringLiteral("curl"),
            { "-s", "-I", "-o", "/dev/null", "-w", "%{http_code}", url }, kToolTimeoutMs);
        QVERIFY2(head.out == "200", qPrintable(url + QStringLiteral(": ") + head.out));
    }
    const ToolRun play = runTool(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-nostats", "-v", "error", "-i", variant, "-f", "null", "-", "-progress",
            "pipe:1" },
        kToolTimeoutMs);
    QVERIFY2(play.exitCode == 0 && play.err.isEmpty(), play.err.constData());
    QCOMPARE(
        progressFrames(play.out), TaroGrowingClip::kFirstPictures + TaroGrowingClip::kLastPictures);

    const QStringList told = log.messages("av-in").filter(QStringLiteral("grows to pictures"));
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(QStringLiteral("4096 x 4096")), qPrintable(told.first()));
    const QStringList refused = log.messages("av-in").filter(QStringLiteral("can't decode"));
    QVERIFY2(refused.isEmpty(), qPrintable(refused.mid(0, 4).join(QLatin1Char('\n'))));
}

TARO_TEST_MAIN(TestGrowingPictures)
#include "tst_growingpictures.moc"
