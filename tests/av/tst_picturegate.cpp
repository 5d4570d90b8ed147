#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavpicturegate.h"
#include "support/tarogrowingclip.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// The sizes of every picture an input decodes from start to end, in order.
QList<QSize> decodeAll(TaroAvInput &input)
{
    QList<QSize> sizes;
    while (input.decodeNext() != TaroAvInput::NoFrame) {
        if (input.lastFrameKind() == TaroAvInput::PictureFrame)
            sizes << QSize(input.currentPicture().width(), input.currentPicture().height());
    }
    return sizes;
}

} // namespace

class TestPictureGate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void limitLetsPicturesGrowSomeAndUpToFullHd_data();
    void limitLetsPicturesGrowSomeAndUpToFullHd();
    void pictureBytesFollowTheFormat_data();
    void pictureBytesFollowTheFormat();
    void decoderSkipsPicturesPastTheLimitAndGoesOn_data();
    void decoderSkipsPicturesPastTheLimitAndGoesOn();
    void seekPastTheLargePicturesFindsTheSmallOnes();
};

void TestPictureGate::initTestCase()
{
    initMediaEngine();
}

void TestPictureGate::limitLetsPicturesGrowSomeAndUpToFullHd_data()
{
    QTest::addColumn<QSize>("opened");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("size unknown") << QSize(0, 0) << qint64(1920 * 1088);
    QTest::newRow("tiny") << QSize(160, 120) << qint64(1920 * 1088);
    QTest::newRow("SD") << QSize(720, 576) << qint64(1920 * 1088);
    QTest::newRow("just below full HD's share") << QSize(1392, 1000) << qint64(1920 * 1088);
    QTest::newRow("full HD") << QSize(1920, 1080) << qint64(1920 * 1080 * 3 / 2);
    QTest::newRow("UHD") << QSize(3840, 2160) << qint64(3840 * 2160 * 3 / 2);
    QTest::newRow("negative") << QSize(-4, 100) << qint64(1920 * 1088);
}

void TestPictureGate::limitLetsPicturesGrowSomeAndUpToFullHd()
{
    QFETCH(QSize, opened);
    QFETCH(qint64, limit);
    QCOMPARE(TaroAvPictureGate::pictureLimit(opened.width(), opened.height()), limit);
}

void TestPictureGate::pictureBytesFollowTheFormat_data()
{
    QTest::addColumn<QSize>("opened");
    QTest::addColumn<int>("format");
    QTest::addColumn<qint64>("bytes");
    // The limit in pixels, at the format's bytes per pixel (never under 8-bit 4:2:0), with an
    // eighth for FFmpeg's alignment.
    QTest::newRow("8-bit 4:2:0, small")
        << QSize(640, 360) << int(AV_PIX_FMT_YUV420P) << qint64(1920 * 1088) * 3 / 2 * 9 / 8;
    QTest::newRow("format unknown")
        << QSize(640, 360) << int(AV_PIX_FMT_NONE) << qint64(1920 * 1088) * 3 / 2 * 9 / 8;
    QTest::newRow("grey is counted as 4:2:0")
        << QSize(640, 360) << int(AV_PIX_FMT_GRAY8) << qint64(1920 * 1088) * 3 / 2 * 9 / 8;
    QTest::newRow("10-bit 4:2:0, full HD") << QSize(1920, 1080) << int(AV_PIX_FMT_YUV420P10LE)
                                           << qint64(1920 * 1080 * 3 / 2) * 3 * 9 / 8;
    QTest::newRow("8-bit 4:4:4, full HD")
        << QSize(1920, 1080) << int(AV_PIX_FMT_YUV444P) << qint64(1920 * 1080 * 3 / 2) * 3 * 9 / 8;
}

void TestPictureGate::pictureBytesFollowTheFormat()
{
    QFETCH(QSize, opened);
    QFETCH(int, format);
    QFETCH(qint64, bytes);
    AVCodecParameters *stream = avcodec_parameters_alloc();
    QVERIFY(stream);
    stream->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->width = opened.width();
    stream->height = opened.height();
    stream->format = format;
    const qint64 got = TaroAvPictureGate::pictureBytes(stream);
    avcodec_parameters_free(&stream);
    QCOMPARE(got, bytes);
}

void TestPictureGate::decoderSkipsPicturesPastTheLimitAndGoesOn_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QSize>("large");
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("skipped");
    const QSize tooLarge(2880, 2880); // 8.3 megapixels against 2.1 a 160x120 stream may grow to
    const QSize fullHd(1920, 1080);
    QTest::newRow("mkv, too large") << "mkv" << tooLarge << 1 << true;
    QTest::newRow("ts, too large") << "ts" << tooLarge << 1 << true;
    QTest::newRow("mkv, too large, frame threads") << "mkv" << tooLarge << 2 << true;
    QTest::newRow("ts, too large, frame threads") << "ts" << tooLarge << 2 << true;
    QTest::newRow("mkv, full HD fits") << "mkv" << fullHd << 1 << false;
    QTest::newRow("ts, full HD fits, frame threads") << "ts" << fullHd << 2 << false;
}

void TestPictureGate::decoderSkipsPicturesPastTheLimitAndGoesOn()
{
    QFETCH(QString, suffix);
    QFETCH(QSize, large);
    QFETCH(int, threads);
    QFETCH(bool, skipped);
    const QString clip = TaroGrowingClip::make(suffix, large);
    QVERIFY(!clip.isEmpty());

    TaroRecordingLogger log;
    TaroAvInput input(QUrl::fromLocalFile(clip));
    input.setVideoDecoderThreads(threads);
    QVERIFY(input.openDecoders());
    const QList<QSize> sizes = decodeAll(input);

    const int small = TaroGrowingClip::kFirstPictures + TaroGrowingClip::kLastPictures;
    QCOMPARE(sizes.count(TaroGrowingClip::kSmall), small);
    QCOMPARE(sizes.count(large), skipped ? 0 : TaroGrowingClip::kLargePictures);
    QCOMPARE(sizes.size(), small + (skipped ? 0 : TaroGrowingClip::kLargePictures));
    // The first part whole, before anything else.
    QCOMPARE(sizes.mid(0, TaroGrowingClip::kFirstPictures).count(TaroGrowingClip::kSmall),
        TaroGrowingClip::kFirstPictures);

    const QStringList told = log.messages("av-in").filter(QStringLiteral("grows to pictures"));
    if (!skipped) {
        QVERIFY2(told.isEmpty(), qPrintable(told.join(QLatin1Char('\n'))));
        return;
    }
    // One line for the run of them, naming the file, the size and the limit.
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(clip), qPrintable(told.first()));
    QVERIFY2(
        told.first().contains(QStringLiteral("%1 x %2").arg(large.width()).arg(large.height())),
        qPrintable(told.first()));
    QVERIFY2(told.first().contains(QString::number(1920 * 1088)), qPrintable(told.first()));
}

void TestPictureGate::seekPastTheLargePicturesFindsTheSmallOnes()
{
    // A seek starts the gate over: the pictures after the large ones are found and decoded.
    const QString clip = TaroGrowingClip::make(QStringLiteral("mkv"), QSize(2880, 2880));
    QVERIFY(!clip.isEmpty());
    TaroAvInput input(QUrl::fromLocalFile(clip));
    QVERIFY(input.openDecoders());
    const double after
        = double(TaroGrowingClip::kFirstPictures + TaroGrowingClip::kLargePictures + 5)
        / TaroGrowingClip::kFrameRate;
    QVERIFY(input.seek(after, TaroAvInput::SeekAligned));
    QList<QSize> sizes;
    if (input.lastFrameKind() == TaroAvInput::PictureFrame)
        sizes << QSize(input.currentPicture().width(), input.currentPicture().height());
    sizes += decodeAll(input);
    QVERIFY(!sizes.isEmpty());
    QCOMPARE(sizes.count(TaroGrowingClip::kSmall), sizes.size());
    // And a seek back to the start plays the first part again.
    QVERIFY(input.seek(0, TaroAvInput::SeekAligned));
    sizes.clear();
    if (input.lastFrameKind() == TaroAvInput::PictureFrame)
        sizes << QSize(input.currentPicture().width(), input.currentPicture().height());
    sizes += decodeAll(input);
    QCOMPARE(sizes.size(), TaroGrowingClip::kFirstPictures + TaroGrowingClip::kLastPictures);
}

TARO_TEST_MAIN(TestPictureGate)
#include "tst_picturegate.moc"
