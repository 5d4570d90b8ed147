#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavpicturegate.h"
#include "av/taroavpictureheaders.h"
#include "support/tarogrowingclip.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// What becomes of the large pictures of a growing clip.
enum Outcome {
    Skipped, // held back by the gate, which read their size
    Fits, // decoded
    RefusedByDecoder, // refused by the decoder's own limit
};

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

// MSB-first bits into bytes, for headers made by hand.
class BitWriter
{
public:
    BitWriter &put(quint32 value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            if (m_used % 8 == 0)
                m_bytes.append('\0');
            if ((value >> i) & 1)
                m_bytes[m_bytes.size() - 1] = char(m_bytes.back() | (0x80 >> (m_used % 8)));
            ++m_used;
        }
        return *this;
    }
    // The compressed header and the tiles, which the size reader never looks at.
    QByteArray bytes() const { return m_bytes + QByteArray(16, '\x55'); }

private:
    QByteArray m_bytes;
    int m_used = 0;
};

// VP9 frames of profile 0, their uncompressed header up to the size.
QByteArray vp9KeyFrame(int width, int height)
{
    return BitWriter()
        .put(2, 2) // frame marker
        .put(0, 2) // profile
        .put(0, 1) // a new picture
        .put(0, 1) // key frame
        .put(1, 1) // shown
        .put(0, 1) // not error resilient
        .put(0x498342, 24)
        .put(1, 3) // colour space
        .put(0, 1) // colour range
        .put(width - 1, 16)
        .put(height - 1, 16)
        .bytes();
}

QByteArray vp9IntraOnlyFrame(int width, int height, quint8 refreshed)
{
    return BitWriter()
        .put(2, 2)
        .put(0, 2)
        .put(0, 1)
        .put(1, 1) // not a key frame
        .put(0, 1) // hidden
        .put(0, 1)
        .put(1, 1) // intra only
        .put(0, 2) // frame context kept
        .put(0x498342, 24)
        .put(refreshed, 8)
        .put(width - 1, 16)
        .put(height - 1, 16)
        .bytes();
}

// An inter frame naming reference slots 0, 1, 2; its size from the slot `sizeFrom` names
// (0 to 2), or its own when `sizeFrom` is -1.
QByteArray vp9InterFrame(int sizeFrom, quint8 refreshed, QSize own = QSize())
{
    BitWriter bits;
    bits.put(2, 2).put(0, 2).put(0, 1).put(1, 1).put(1, 1).put(0, 1).put(0, 2).put(refreshed, 8);
    for (int slot = 0; slot < 3; ++slot)
        bits.put(quint32(slot), 3).put(0, 1);
    for (int i = 0; i < 3; ++i) {
        bits.put(i == sizeFrom ? 1 : 0, 1);
        if (i == sizeFrom)
            return bits.bytes();
    }
    return bits.put(own.width() - 1, 16).put(own.height() - 1, 16).bytes();
}

QByteArray vp9ShowExisting()
{
    return BitWriter().put(2, 2).put(0, 2).put(1, 1).put(3, 3).bytes();
}

// Frames joined with the index of a superframe, sizes in two bytes.
QByteArray vp9Superframe(const QList<QByteArray> &frames)
{
    const char marker = char(0xC0 | (1 << 3) | (frames.size() - 1));
    QByteArray joined;
    QByteArray index(1, marker);
    for (const QByteArray &frame : frames) {
        joined += frame;
        index += char(frame.size() & 0xFF);
        index += char(frame.size() >> 8);
    }
    return joined + index + marker;
}

QSize sizeOf(TaroAvPictureHeaders &headers, const QByteArray &packet)
{
    return headers.sizeOf(reinterpret_cast<const quint8 *>(packet.constData()), packet.size());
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
    void vp9SizesFollowTheReferences();
    void intraCodecSizesAreReadFromTheirHeaders_data();
    void intraCodecSizesAreReadFromTheirHeaders();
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
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QSize>("large");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("outcome");
    const QSize tooLarge(2880, 2880); // 8.3 megapixels against 2.1 a 160x120 stream may grow to
    const QSize fullHd(1920, 1080);
    const int skipped = Skipped;
    const int fits = Fits;
    QTest::newRow("mkv, too large") << "h264"
                                    << "mkv" << tooLarge << 1 << skipped;
    QTest::newRow("ts, too large") << "h264"
                                   << "ts" << tooLarge << 1 << skipped;
    QTest::newRow("mkv, too large, frame threads") << "h264"
                                                   << "mkv" << tooLarge << 2 << skipped;
    QTest::newRow("ts, too large, frame threads") << "h264"
                                                  << "ts" << tooLarge << 2 << skipped;
    QTest::newRow("mkv, full HD fits") << "h264"
                                       << "mkv" << fullHd << 1 << fits;
    QTest::newRow("ts, full HD fits, frame threads") << "h264"
                                                     << "ts" << fullHd << 2 << fits;
    QTest::newRow("VP8, too large") << "vp8"
                                    << "mkv" << tooLarge << 2 << skipped;
    QTest::newRow("AV1, too large") << "av1"
                                    << "mkv" << tooLarge << 2 << skipped;
    // Codecs whose FFmpeg parser tells no size: their headers are read by the gate itself.
    QTest::newRow("VP9, too large") << "vp9"
                                    << "mkv" << tooLarge << 1 << skipped;
    QTest::newRow("VP9, too large, frame threads") << "vp9"
                                                   << "mkv" << tooLarge << 2 << skipped;
    QTest::newRow("VP9, full HD fits") << "vp9"
                                       << "mkv" << fullHd << 2 << fits;
    QTest::newRow("MJPEG, too large") << "mjpeg"
                                      << "mkv" << tooLarge << 1 << skipped;
    QTest::newRow("MJPEG, full HD fits") << "mjpeg"
                                         << "mkv" << fullHd << 1 << fits;
    QTest::newRow("PNG, too large, frame threads") << "png"
                                                   << "mkv" << tooLarge << 2 << skipped;
    QTest::newRow("ProRes, too large") << "prores"
                                       << "mkv" << tooLarge << 1 << skipped;
    QTest::newRow("ProRes, too large, frame threads") << "prores"
                                                      << "mkv" << tooLarge << 2 << skipped;
    QTest::newRow("ProRes, full HD fits") << "prores"
                                          << "mkv" << fullHd << 1 << fits;
    // Sizes read nowhere: the decoder's own pixel limit refuses them, and what follows plays.
    QTest::newRow("Sorenson H.263, too large") << "flv1"
                                               << "mkv" << tooLarge << 1 << int(RefusedByDecoder);
}

void TestPictureGate::decoderSkipsPicturesPastTheLimitAndGoesOn()
{
    QFETCH(QString, codec);
    QFETCH(QString, suffix);
    QFETCH(QSize, large);
    QFETCH(int, threads);
    QFETCH(int, outcome);
    const QString clip = TaroGrowingClip::make(suffix, large, codec);
    QVERIFY(!clip.isEmpty());

    TaroRecordingLogger log;
    TaroAvInput input(QUrl::fromLocalFile(clip));
    input.setVideoDecoderThreads(threads);
    QVERIFY(input.openDecoders());
    const QList<QSize> sizes = decodeAll(input);

    const bool decoded = outcome == Fits;
    const int small = TaroGrowingClip::kFirstPictures + TaroGrowingClip::kLastPictures;
    QCOMPARE(sizes.count(TaroGrowingClip::kSmall), small);
    QCOMPARE(sizes.count(large), decoded ? TaroGrowingClip::kLargePictures : 0);
    QCOMPARE(sizes.size(), small + (decoded ? TaroGrowingClip::kLargePictures : 0));
    // The first part whole, before anything else.
    QCOMPARE(sizes.mid(0, TaroGrowingClip::kFirstPictures).count(TaroGrowingClip::kSmall),
        TaroGrowingClip::kFirstPictures);

    const QStringList refused = log.messages("av-in").filter(QStringLiteral("can't decode"));
    const QStringList told = log.messages("av-in").filter(QStringLiteral("grows to pictures"));
    if (outcome == RefusedByDecoder) {
        // One line as the run begins, one with its length as it ends.
        QCOMPARE(refused.size(), 1);
        const QStringList run = log.messages("av-in").filter(QStringLiteral("in a row"));
        QCOMPARE(run.size(), 1);
        QVERIFY2(run.first().contains(
                     QStringLiteral("refused %1 packets").arg(TaroGrowingClip::kLargePictures)),
            qPrintable(run.first()));
        QVERIFY(told.isEmpty());
        return;
    }
    // No decoder ever saw them: nothing refused, nothing told for each packet.
    QVERIFY2(refused.isEmpty(), qPrintable(refused.mid(0, 4).join(QLatin1Char('\n'))));
    if (outcome == Fits) {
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

void TestPictureGate::vp9SizesFollowTheReferences()
{
    TaroAvPictureHeaders headers(AV_CODEC_ID_VP9);
    QVERIFY(TaroAvPictureHeaders::reads(AV_CODEC_ID_VP9));
    // Before any key frame the references are unknown.
    QCOMPARE(sizeOf(headers, vp9InterFrame(0, 0)), QSize());
    QCOMPARE(sizeOf(headers, vp9KeyFrame(640, 360)), QSize(640, 360));
    QCOMPARE(sizeOf(headers, vp9InterFrame(1, 0)), QSize(640, 360));
    // A size of its own (a stream that scales its references), kept in slot 0.
    QCOMPARE(sizeOf(headers, vp9InterFrame(-1, 0x01, QSize(1280, 720))), QSize(1280, 720));
    QCOMPARE(sizeOf(headers, vp9InterFrame(0, 0)), QSize(1280, 720));
    QCOMPARE(sizeOf(headers, vp9InterFrame(2, 0)), QSize(640, 360));
    // A superframe: a hidden picture of 8192 x 8192 into slot 2, and a shown one of slot 1.
    QCOMPARE(sizeOf(headers,
                 vp9Superframe({ vp9IntraOnlyFrame(8192, 8192, 0x04), vp9InterFrame(1, 0) })),
        QSize(8192, 8192));
    QCOMPARE(sizeOf(headers, vp9InterFrame(2, 0)), QSize(8192, 8192));
    QCOMPARE(sizeOf(headers, vp9ShowExisting()), QSize());
    // Cut short: no size.
    QCOMPARE(sizeOf(headers, vp9KeyFrame(4096, 2160).left(6)), QSize());
    // After a seek what the slots held is unknown again.
    headers.reset();
    QCOMPARE(sizeOf(headers, vp9InterFrame(2, 0)), QSize());
    QCOMPARE(sizeOf(headers, vp9KeyFrame(4096, 2160)), QSize(4096, 2160));
}

void TestPictureGate::intraCodecSizesAreReadFromTheirHeaders_data()
{
    QTest::addColumn<int>("codec");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QSize>("size");
    const QByteArray app0 = QByteArray::fromHex("ffe000104a46494600010100000100010000");
    const QByteArray sof0 = QByteArray::fromHex("ffc0001108043807800301220002110103110100");
    const QByteArray sos = QByteArray::fromHex("ffda000c03010002110311003f00");
    QTest::newRow("JPEG") << int(AV_CODEC_ID_MJPEG)
                          << QByteArray::fromHex("ffd8") + app0 + sof0 + sos << QSize(1920, 1080);
    QTest::newRow("JPEG after stray bytes, progressive") << int(AV_CODEC_ID_MJPEG)
                                                         << QByteArray::fromHex("0000ffd8") + app0
            + QByteArray::fromHex("ffc2001108200020000301220002110103110100") + sos
                                                         << QSize(8192, 8192);
    QTest::newRow("JPEG scan before any frame")
        << int(AV_CODEC_ID_MJPEG) << QByteArray::fromHex("ffd8") + app0 + sos + sof0 << QSize();
    QTest::newRow("JPEG cut in its frame header")
        << int(AV_CODEC_ID_MJPEG) << QByteArray::fromHex("ffd8") + app0 + sof0.left(7) << QSize();
    const QByteArray signature = QByteArray::fromHex("89504e470d0a1a0a");
    QTest::newRow("PNG") << int(AV_CODEC_ID_PNG)
                         << signature + QByteArray::fromHex("0000000d494844520000100000000800")
                         << QSize(4096, 2048);
    QTest::newRow("PNG past the int range")
        << int(AV_CODEC_ID_PNG)
        << signature + QByteArray::fromHex("0000000d49484452ffffffff00000001")
        << QSize(std::numeric_limits<int>::max(), 1);
    QTest::newRow("PNG without its signature")
        << int(AV_CODEC_ID_PNG)
        << QByteArray(8, 'x') + QByteArray::fromHex("0000000d494844520000100000000800") << QSize();
    QTest::newRow("ProRes") << int(AV_CODEC_ID_PRORES)
                            << QByteArray::fromHex("0001000069637066009400006170706c1e000f00")
                            << QSize(7680, 3840);
    QTest::newRow("ProRes without its mark")
        << int(AV_CODEC_ID_PRORES)
        << QByteArray::fromHex("0001000069637067009400006170706c1e000f00") << QSize();
}

void TestPictureGate::intraCodecSizesAreReadFromTheirHeaders()
{
    QFETCH(int, codec);
    QFETCH(QByteArray, packet);
    QFETCH(QSize, size);
    QVERIFY(TaroAvPictureHeaders::reads(codec));
    TaroAvPictureHeaders headers(codec);
    QCOMPARE(sizeOf(headers, packet), size);
    // Each picture stands alone: the same again.
    QCOMPARE(sizeOf(headers, packet), size);
}

TARO_TEST_MAIN(TestPictureGate)
#include "tst_picturegate.moc"
