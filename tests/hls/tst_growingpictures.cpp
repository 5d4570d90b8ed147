#include "av/taroavengine.h"
#include "media/tarohttplivemedia.h"
#include "media/taromediabudget.h"
#include "support/tarogrowingclip.h"
#include "support/taromediafixtures.h"
#include "support/tarorecordinglogger.h"
#include "support/taroresidentmemory.h"
#include "support/tarotestenv.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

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

private:
    QTemporaryDir m_folder;
};

void TestGrowingPictures::initTestCase()
{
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

    // A machine whose share holds one such stream and half another.
    TaroMediaBudget budget([cost] { return 3 * cost; });
    first.setMemoryBudget(&budget);
    second.setMemoryBudget(&budget);
    TaroRecordingLogger log;
    QVERIFY(first.start(0));
    QCOMPARE(budget.reserved(), cost);
    QCOMPARE(first.reservedBytes(), cost);

    QCOMPARE(second.lockedAdmission(), int(TaroMediaBudget::Busy));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!second.start(0));
    // At once: nothing was opened or waited for.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(second.startAnswer(), int(TaroMediaBudget::Busy));
    QVERIFY(!second.isStreaming());
    QCOMPARE(second.reservedBytes(), qint64(0));
    QCOMPARE(budget.reserved(), cost);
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
    QCOMPARE(budget.reserved(), cost);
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

TARO_TEST_MAIN(TestGrowingPictures)
#include "tst_growingpictures.moc"
