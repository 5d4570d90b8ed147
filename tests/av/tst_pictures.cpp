/*
 * Checks how a video picture type and its scaler allocate, share, scale, convert, deinterlace,
 * draw on and reference planes, mostly by reading raw samples and comparing plane addresses. Two
 * kinds of input feed the tests: pictures and frames filled in memory with known values, and short
 * clips generated through a fixture helper and read back. Decoded or built frames enter through
 * fromFrame, which either filters interlaced rows into new values or keeps the frame's own buffer.
 * Equal addresses stand for sharing and different ones for a copy, so pictures must stay alive
 * while their planes are compared. The media engine is initialised once before the first test.
 */
#include "av/taroavengine.h"
#include "av/taroavpicture.h"
#include "av/taroavscaler.h"
#include "support/taromediafixtures.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

// Fills whole rows by linesize, padding included, so a scaler reading past the visible width still
// meets the same value. Chroma rows are rounded up from the format's shift: 120 luma rows give 60
// in YUV420P. The loop ends at the first null plane, which lets packed formats through. The size
// and format must be valid, since the planes and the descriptor are used without a null check. The
// time is fixed at 1.0, which scalesAndConverts compares.
TaroAvPicture filledPicture(int width, int height, int format, uint8_t value)
{
    TaroAvPicture picture = TaroAvPicture::allocate(1.0, width, height, format);
    const TaroAvPlanes *planes = picture.planes();
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(format));
    for (int p = 0; p < 3 && planes->data[p]; ++p) {
        const int rows = p ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        for (int y = 0; y < rows; ++y)
            std::memset(
                planes->data[p] + y * planes->linesize[p], value, size_t(planes->linesize[p]));
    }
    return picture;
}

// av_frame_free wants the address of the pointer and nulls it; here that is only the parameter's
// copy, which is enough because unique_ptr drops its own pointer.
struct FrameFree
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A YUV420P frame whose luma rows alternate 0 (even) and 200 (odd): a pure comb.
FramePtr combFrame(int width, int height)
{
    FramePtr frame(av_frame_alloc());
    // Format, width and height must be set before av_frame_get_buffer, which derives the plane
    // sizes from them.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame.get(), 0);
    // Rows are addressed by linesize, which may exceed the width because of alignment.
    for (int y = 0; y < height; ++y)
        std::memset(frame->data[0] + y * frame->linesize[0], (y % 2) ? 200 : 0, size_t(width));
    // Neutral chroma is constant over the plane, so a vertical filter whose weights sum to one
    // leaves it at 128. Half the height is exact for the even heights used here, such as 122
    // giving 61.
    for (int p = 1; p < 3; ++p)
        std::memset(frame->data[p], 128, size_t(frame->linesize[p]) * (height / 2));
    // This flag selects the deinterlacing path in fromFrame; tests that want the buffer shared set
    // it back to 0.
    frame->interlaced_frame = 1;
    return frame;
}

// The first decoded picture of a file's first video stream.
FramePtr firstFrame(const QString &path)
{
    AVFormatContext *format = nullptr;
    // A failed open frees the context itself, so nothing has to be closed on this return.
    if (avformat_open_input(&format, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return FramePtr();
    avformat_find_stream_info(format, nullptr);
    const AVStream *stream = format->streams[0];
    AVCodecContext *codec
        = avcodec_alloc_context3(avcodec_find_decoder(stream->codecpar->codec_id));
    avcodec_parameters_to_context(codec, stream->codecpar);
    avcodec_open2(codec, codec->codec, nullptr);
    FramePtr frame(av_frame_alloc());
    AVPacket *packet = av_packet_alloc();
    bool got = false;
    // A decoder may take a packet without giving a picture yet, so any receive error just moves on
    // to the next packet until one succeeds or the file ends.
    while (!got && av_read_frame(format, packet) >= 0) {
        avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        got = avcodec_receive_frame(codec, frame.get()) == 0;
    }
    // A decoder that reorders pictures can hold the only one back; sending a null packet drains
    // it.
    if (!got) {
        avcodec_send_packet(codec, nullptr);
        got = avcodec_receive_frame(codec, frame.get()) == 0;
    }
    av_packet_free(&packet);
    // The frame holds its own reference to the decoded buffers, so it stays valid after the
    // decoder and the file are closed.
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return got ? std::move(frame) : FramePtr();
}

} // namespace

// QtTest runs the private slots as tests, and a slot ending in _data supplies the rows for the one
// with the same name before the suffix. A new test must be declared in this section to run.
class TestPictures : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void emptyPictureAnswersDefaults();
    void choosesScalingFilter_data();
    void choosesScalingFilter();
    void scaledIdentitySharesRecord();
    void scalesAndConverts();
    void testsGrey_data();
    void testsGrey();
    void convertsToImageColours_data();
    void convertsToImageColours();
    void deinterlacesCombs_data();
    void deinterlacesCombs();
    void deinterlacesDecodedInterlacedClip();
    void progressiveFrameIsSharedNotCopied();
    void scaledPicturesReuseTheirBlocks();
    void countedPlanesAreReferencedNotCopied();
    void namesPixelFormats();
};

void TestPictures::initTestCase()
{
    initMediaEngine();
}

void TestPictures::emptyPictureAnswersDefaults()
{
    const TaroAvPicture empty;
    QCOMPARE(empty.time(), 0.0);
    QCOMPARE(empty.width(), 0);
    QCOMPARE(empty.height(), 0);
    QVERIFY(!empty.planes());
    // An empty picture counts as grey, so isGrey alone does not prove that a picture holds
    // samples; other tests pair it with a size or null check.
    QVERIFY(empty.isGrey());
    TaroAvScaler scaler;
    QVERIFY(empty.scaled(scaler, 10, 10, AV_PIX_FMT_YUV420P).isNull());
    QVERIFY(empty.toImage().isNull());
    // A zero side or an unknown pixel format gives a null picture instead of planes of no use.
    QVERIFY(TaroAvPicture::allocate(0, 0, 10, AV_PIX_FMT_YUV420P).isNull());
    QVERIFY(TaroAvPicture::allocate(0, 10, 10, 9999).isNull());
}

void TestPictures::choosesScalingFilter_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("dstWidth");
    QTest::addColumn<int>("dstHeight");
    QTest::addColumn<int>("flags");
    // The source is 1920x1080 in every row. The automatic choice goes by each side, not by area:
    // 960x540 keeps 50 % of both sides and gets the fast filter with only 25 % of the area, while
    // 1920x400 keeps about 37 % of the area but also only 37 % of the height and gets the bilinear
    // one.
    QTest::newRow("auto 640x360") << 0 << 640 << 360 << SWS_BILINEAR;
    QTest::newRow("auto 960x540") << 0 << 960 << 540 << SWS_FAST_BILINEAR;
    QTest::newRow("auto 1920x400") << 0 << 1920 << 400 << SWS_BILINEAR;
    // The limit itself belongs to the fast filter: 768 / 1920 is exactly 0.4, while 766 / 1920 is
    // about 0.399 and falls below it.
    QTest::newRow("auto 39.9 %") << 0 << 766 << 1080 << SWS_BILINEAR;
    QTest::newRow("auto 40 %") << 0 << 768 << 1080 << SWS_FAST_BILINEAR;
    QTest::newRow("auto enlarge") << 0 << 3840 << 2160 << SWS_FAST_BILINEAR;
    // Modes -2, -1, 1 and 2 force a filter whatever the sizes. Values outside -2 to 2 behave as 0,
    // so the last three rows repeat results of the automatic choice.
    QTest::newRow("point") << -2 << 640 << 360 << SWS_POINT;
    QTest::newRow("fast") << -1 << 640 << 360 << SWS_FAST_BILINEAR;
    QTest::newRow("bicublin") << 1 << 640 << 360 << SWS_BICUBLIN;
    QTest::newRow("lanczos") << 2 << 640 << 360 << SWS_LANCZOS;
    QTest::newRow("3 is auto") << 3 << 640 << 360 << SWS_BILINEAR;
    QTest::newRow("-3 is auto") << -3 << 960 << 540 << SWS_FAST_BILINEAR;
    QTest::newRow("100 is auto") << 100 << 640 << 360 << SWS_BILINEAR;
}

void TestPictures::choosesScalingFilter()
{
    QFETCH(int, mode);
    QFETCH(int, dstWidth);
    QFETCH(int, dstHeight);
    QFETCH(int, flags);
    TaroAvScaler scaler(0);
    scaler.setMode(mode);
    QCOMPARE(scaler.flagsFor(1920, 1080, dstWidth, dstHeight), flags);
}

void TestPictures::scaledIdentitySharesRecord()
{
    const TaroAvPicture picture = filledPicture(32, 24, AV_PIX_FMT_YUV420P, 50);
    TaroAvScaler scaler;
    // A size of 0 and a format of -1 mean "keep the source's". Naming the same size and format
    // outright must give the same shared record.
    const TaroAvPicture same = picture.scaled(scaler, 0, 0, -1);
    QCOMPARE(same.record(), picture.record());
    QCOMPARE(picture.scaled(scaler, 32, 24, AV_PIX_FMT_YUV420P).record(), picture.record());
    // The shortcut has to be taken before a swscale context is built, so the scaler is still
    // without one.
    QVERIFY(!scaler.currentContext());
}

void TestPictures::scalesAndConverts()
{
    const TaroAvPicture picture = filledPicture(160, 120, AV_PIX_FMT_YUV420P, 128);
    TaroAvScaler scaler;
    // A height of 0 keeps the source's 120 rows; it does not follow the aspect ratio, which would
    // give 60.
    const TaroAvPicture small = picture.scaled(scaler, 80, 0, -1);
    QCOMPARE(small.width(), 80);
    QCOMPARE(small.height(), 120);
    QCOMPARE(small.time(), 1.0);
    QVERIFY(small.isGrey());
    QVERIFY(scaler.currentContext());
    const TaroAvPicture bgr = picture.converted(scaler, AV_PIX_FMT_BGR24);
    QCOMPARE(bgr.pixelFormat(), int(AV_PIX_FMT_BGR24));
    QVERIFY(!bgr.isGrey()); // not YUV420P
    // Chroma is filled with 255 as well, so red saturates: 255 + 1.402 * 127 is about 433 and
    // clamps to 255. Green would come to about 120 with this fill, so the check holds for red
    // only.
    const TaroAvPicture full = filledPicture(64, 48, AV_PIX_FMT_YUVJ420P, 255);
    const QImage white = full.toImage(scaler);
    QCOMPARE(qRed(white.pixel(10, 10)), 255);
}

void TestPictures::testsGrey_data()
{
    QTest::addColumn<int>("plane");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("grey");
    // The accepted range is 120 to 136 with both ends included, that is 128 plus or minus 8, and
    // it applies to luma and chroma alike.
    QTest::newRow("luma 119") << 0 << 119 << false;
    QTest::newRow("luma 120") << 0 << 120 << true;
    QTest::newRow("luma 136") << 0 << 136 << true;
    QTest::newRow("luma 137") << 0 << 137 << false;
    QTest::newRow("u 119") << 1 << 119 << false;
    QTest::newRow("v 137") << 2 << 137 << false;
    QTest::newRow("v 136") << 2 << 136 << true;
}

void TestPictures::testsGrey()
{
    QFETCH(int, plane);
    QFETCH(int, value);
    QFETCH(bool, grey);
    const TaroAvPicture picture = filledPicture(16, 16, AV_PIX_FMT_YUV420P, 128);
    // Grey before the change, so a false result afterwards can come only from the one altered
    // sample.
    QVERIFY(picture.isGrey());
    const TaroAvPlanes *planes = picture.planes();
    // The bottom right sample is the last one a scan reaches: index 15 in the 16x16 luma plane, 7
    // in the 8x8 chroma planes. A test that stops early or skips a plane would miss it. The second
    // isGrey call must also read the samples again and not reuse its first answer.
    const int last = plane ? 7 : 15;
    planes->data[plane][last * planes->linesize[plane] + last] = uint8_t(value);
    QCOMPARE(picture.isGrey(), grey);
    QVERIFY(!filledPicture(16, 16, AV_PIX_FMT_YUV444P, 128).isGrey());
}

void TestPictures::convertsToImageColours_data()
{
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("red") << "0xFF0000" << QColor(255, 0, 0);
    QTest::newRow("green") << "0x00FF00" << QColor(0, 255, 0);
    QTest::newRow("blue") << "0x0000FF" << QColor(0, 0, 255);
    QTest::newRow("white") << "0xFFFFFF" << QColor(255, 255, 255);
    QTest::newRow("black") << "0x000000" << QColor(0, 0, 0);
    QTest::newRow("grey") << "0x808080" << QColor(128, 128, 128);
}

void TestPictures::convertsToImageColours()
{
    QFETCH(QString, colour);
    QFETCH(QColor, expected);
    // The colour is part of the file name, so each row gets a clip of its own.
    const QString path = TaroMediaFixtures::makeClip("colour-" + colour + ".yuv",
        { "-f", "lavfi", "-i", "color=c=" + colour + ":size=32x24", "-frames:v", "1", "-pix_fmt",
            "yuv420p", "-f", "rawvideo" });
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    // One YUV420P picture without padding: 768 luma bytes plus two chroma planes of 192 make 1152.
    QCOMPARE(raw.size(), 32 * 24 * 3 / 2);
    const TaroAvPicture picture = TaroAvPicture::allocate(0, 32, 24, AV_PIX_FMT_YUV420P);
    const TaroAvPlanes *planes = picture.planes();
    const char *src = raw.constData();
    // The raw file is packed tightly while the picture's rows may be padded, so the copy goes row
    // by row.
    for (int y = 0; y < 24; ++y)
        std::memcpy(planes->data[0] + y * planes->linesize[0], src + y * 32, 32);
    for (int p = 1; p < 3; ++p) {
        // U starts at byte 768 and V at 768 + 192 = 960.
        const char *chroma = src + 32 * 24 + (p - 1) * 16 * 12;
        for (int y = 0; y < 12; ++y)
            std::memcpy(planes->data[p] + y * planes->linesize[p], chroma + y * 16, 16);
    }
    const QImage image = picture.toImage();
    QCOMPARE(image.format(), QImage::Format_RGB32);
    QCOMPARE(image.size(), QSize(32, 24));
    const QRgb pixel = image.pixel(16, 12);
    QCOMPARE(qAlpha(pixel), 255);
    // Passing through 8-bit YUV and back rounds each channel, so a difference of up to 3 is
    // accepted.
    QVERIFY2(qAbs(qRed(pixel) - expected.red()) <= 3 && qAbs(qGreen(pixel) - expected.green()) <= 3
            && qAbs(qBlue(pixel) - expected.blue()) <= 3,
        qPrintable(QColor(pixel).name()));
}

void TestPictures::deinterlacesCombs_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("oddRows");
    // Only the first size loses its comb. The other two each have a side that leaves 2 when
    // divided by 4 (854 and 122), and their odd rows keep the value 200.
    QTest::newRow("160x120 filtered") << 160 << 120 << 0;
    QTest::newRow("854x480 copied") << 854 << 480 << 200;
    QTest::newRow("160x122 copied") << 160 << 122 << 200;
}

void TestPictures::deinterlacesCombs()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, oddRows);
    const FramePtr frame = combFrame(width, height);
    const TaroAvPicture picture = TaroAvPicture::fromFrame(2.5, frame.get());
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.time(), 2.5);
    const TaroAvPlanes *planes = picture.planes();
    // The first and last odd rows see clamped neighbours; the rows between lose the comb.
    for (int y = 0; y < height; ++y) {
        // With the weights -1, 4, 2, 4, -1 over 8, an inner odd row gives (-200 + 0 + 400 + 0 -
        // 200) / 8 = 0. Row 1 sees row 0 in place of row -1 and comes to 25; the last row sees
        // itself twice below and comes to 100. Neither fits the expected 0.
        if (oddRows == 0 && (y == 1 || y == height - 1))
            continue;
        const uint8_t *row = planes->data[0] + y * planes->linesize[0];
        const int expected = (y % 2) ? oddRows : 0;
        QCOMPARE(int(row[0]), expected);
        QCOMPARE(int(row[width - 1]), expected);
    }
    QCOMPARE(int(planes->data[1][0]), 128);
}

void TestPictures::deinterlacesDecodedInterlacedClip()
{
    const QString path = TaroMediaFixtures::makeClip("interlaced.mpg",
        { "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.2", "-c:v", "mpeg2video",
            "-flags", "+ildct+ilme", "-top", "1", "-pix_fmt", "yuv420p" });
    const FramePtr frame = firstFrame(path);
    QVERIFY(frame);
    // Without the flag fromFrame would share the planes, and the comparison with the filter below
    // would be meaningless.
    QVERIFY(frame->interlaced_frame);
    const TaroAvPicture picture = TaroAvPicture::fromFrame(0, frame.get());
    const TaroAvPlanes *planes = picture.planes();
    // Rows outside the plane repeat the nearest edge row. All reads come from the decoded frame,
    // so the filter's inputs are unfiltered samples, even for the odd rows two above and two
    // below.
    auto src = [&](int plane, int x, int y, int height) {
        y = qBound(0, y, height - 1);
        return int(frame->data[plane][y * frame->linesize[plane] + x]);
    };
    // Counts the samples that differ from the source, so that a clip on which the filter has no
    // effect cannot pass.
    int changed = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? 80 : 160;
        const int h = plane ? 60 : 120;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int expected = src(plane, x, y, h);
                if (y % 2) {
                    // Even rows pass unchanged; odd rows are rebuilt from five rows. The weights
                    // sum to 8, and adding 4 before the shift rounds to nearest. The negative
                    // weights can overshoot: 255 in the three middle rows and 0 in the outer two
                    // give 2550, then 319, clamped to 255.
                    const int sum = -src(plane, x, y - 2, h) + 4 * src(plane, x, y - 1, h)
                        + 2 * src(plane, x, y, h) + 4 * src(plane, x, y + 1, h)
                        - src(plane, x, y + 2, h);
                    expected = qBound(0, (sum + 4) >> 3, 255);
                }
                const int got = planes->data[plane][y * planes->linesize[plane] + x];
                if (got != expected)
                    QFAIL(qPrintable(QStringLiteral("plane %1 at %2,%3").arg(plane).arg(x).arg(y)));
                changed += got != src(plane, x, y, h);
            }
        }
    }
    QVERIFY(changed > 0);
}

void TestPictures::progressiveFrameIsSharedNotCopied()
{
    FramePtr frame = combFrame(64, 48);
    frame->interlaced_frame = 0;
    // A frame is writable while its buffer has a single reference; this is the baseline for the
    // opposite check after fromFrame.
    QVERIFY(av_frame_is_writable(frame.get()));
    const uint8_t *luma = frame->data[0];
    const TaroAvPicture picture = TaroAvPicture::fromFrame(2.5, frame.get());
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.planes()->data[0], luma);
    QCOMPARE(picture.time(), 2.5);
    QCOMPARE(picture.width(), 64);
    QCOMPARE(picture.height(), 48);
    // The picture holds the buffer: the frame may go, and the decoder may not write it.
    QVERIFY(!av_frame_is_writable(frame.get()));
    // The clone is another reference to the same buffer, used later to see whether drawing changed
    // it.
    FramePtr kept(av_frame_clone(frame.get()));
    frame.reset();
    // Row 1 still holds 200 with the original frame gone, which shows both that the buffer lives
    // on and that no deinterlacing took place.
    QCOMPARE(int(picture.planes()->data[0][picture.planes()->linesize[0]]), 200);

    // Drawing on a shared picture leaves the shared planes as they were.
    QImage image(16, 16, QImage::Format_ARGB32);
    // Opaque white gives luma 255 at the corner, where the shared row 0 holds 0, so a write into
    // the shared planes would show up.
    image.fill(qRgba(255, 255, 255, 255));
    TaroAvScaler scaler(0);
    const TaroAvPicture drawn = TaroAvPicture::overlay(scaler, picture, 0, 0, image);
    QVERIFY(drawn.planes()->data[0] != luma);
    QCOMPARE(int(drawn.planes()->data[0][0]), 255);
    QCOMPARE(int(kept->data[0][0]), 0);
    QCOMPARE(int(picture.planes()->data[0][0]), 0);
}

void TestPictures::scaledPicturesReuseTheirBlocks()
{
    const TaroAvPicture source = filledPicture(160, 120, AV_PIX_FMT_YUV420P, 128);
    TaroAvScaler scaler;
    // These addresses outlive the pictures they came from, so they are only compared later, never
    // read through.
    const uint8_t *first = nullptr;
    const uint8_t *second = nullptr;
    {
        const TaroAvPicture one = source.scaled(scaler, 80, 60, AV_PIX_FMT_YUV420P);
        QVERIFY(!one.isNull());
        first = one.planes()->data[0];
        // A picture still held keeps its block: the next one gets another.
        const TaroAvPicture two = source.scaled(scaler, 80, 60, AV_PIX_FMT_YUV420P);
        second = two.planes()->data[0];
        QVERIFY(second != first);
        QVERIFY(two.isGrey());
    }
    // Once let go, the blocks serve the next pictures of the size: no allocation per picture.
    const TaroAvPicture again = source.scaled(scaler, 80, 60, AV_PIX_FMT_YUV420P);
    const TaroAvPicture more = source.scaled(scaler, 80, 60, AV_PIX_FMT_YUV420P);
    // Either block may come back first, so each new picture is checked against both addresses.
    QVERIFY(again.planes()->data[0] == first || again.planes()->data[0] == second);
    QVERIFY(more.planes()->data[0] == first || more.planes()->data[0] == second);
    QVERIFY(again.isGrey());
    QCOMPARE(again.width(), 80);
    QCOMPARE(again.height(), 60);
    // Every plane lies where the layout of one allocation puts it, aligned for SIMD.
    for (int p = 0; p < 3; ++p) {
        QVERIFY(again.planes()->data[p]);
        QCOMPARE(again.planes()->linesize[p] % 16, 0);
        QCOMPARE(quintptr(again.planes()->data[p]) % 16, quintptr(0));
    }
    // YUV420P has three planes; the fourth pointer stays null.
    QVERIFY(!again.planes()->data[3]);
    // Another size: the blocks of the old one go, and pictures still come right.
    const TaroAvPicture other = source.scaled(scaler, 40, 30, AV_PIX_FMT_YUV420P);
    QCOMPARE(other.width(), 40);
    QVERIFY(other.isGrey());
    // The blocks outlive their scaler while a picture holds one.
    TaroAvPicture kept;
    {
        TaroAvScaler own;
        kept = source.scaled(own, 80, 60, AV_PIX_FMT_YUV420P);
    }
    QVERIFY(kept.isGrey());
}

void TestPictures::countedPlanesAreReferencedNotCopied()
{
    TaroAvScaler scaler;
    // The source is a temporary that ends with this statement, so the scaled picture must own or
    // share its samples independently of it.
    const TaroAvPicture scaled
        = filledPicture(160, 120, AV_PIX_FMT_YUV420P, 90).scaled(scaler, 80, 60, -1);
    FramePtr decoded = combFrame(64, 48);
    decoded->interlaced_frame = 0;
    // Set to a value other than the default, so that copying the frame's properties along with its
    // buffers would be noticed.
    decoded->pict_type = AV_PICTURE_TYPE_I;
    const TaroAvPicture shared = TaroAvPicture::fromFrame(0.0, decoded.get());
    const TaroAvPicture plain = filledPicture(32, 24, AV_PIX_FMT_YUV420P, 50);

    // The two pictures have different backing, one from the scaler's blocks and one from a frame's
    // buffer, and both must hand out references.
    for (const TaroAvPicture *picture : { &scaled, &shared }) {
        FramePtr frame(av_frame_alloc());
        QVERIFY(picture->referenceInto(frame.get()));
        QVERIFY(frame->buf[0]);
        for (int p = 0; p < 4; ++p) {
            QCOMPARE(frame->data[p], picture->planes()->data[p]);
            QCOMPARE(frame->linesize[p], picture->planes()->linesize[p]);
        }
        // Only the buffers travel: the decoder's picture type stays behind.
        QCOMPARE(int(frame->pict_type), int(AV_PICTURE_TYPE_NONE));
        // The frame keeps the planes alive on its own, as an encoder that holds it does.
        frame->width = picture->width();
        frame->height = picture->height();
        frame->format = picture->pixelFormat();
        FramePtr copy(av_frame_alloc());
        // For a frame backed by buffers av_frame_ref adds a reference instead of copying, so the
        // data address must stay the same.
        QCOMPARE(av_frame_ref(copy.get(), frame.get()), 0);
        QCOMPARE(copy->data[0], picture->planes()->data[0]);
    }
    // Planes of a plain allocation are lent: the frame stays untouched.
    FramePtr frame(av_frame_alloc());
    // A false result means that no reference was taken; an empty picture answers the same way.
    QVERIFY(!plain.referenceInto(frame.get()));
    QVERIFY(!frame->buf[0] && !frame->data[0]);
    QVERIFY(!TaroAvPicture().referenceInto(frame.get()));
}

void TestPictures::namesPixelFormats()
{
    // 0 is a real format, YUV420P, so a result must be compared with -1 and not tested for truth.
    // An unknown name's -1 is also the value scaled takes as "keep the format", so it needs
    // checking before it is passed on.
    QCOMPARE(pixelFormatFromName("yuv420p"), 0);
    QCOMPARE(pixelFormatFromName("bgr24"), int(AV_PIX_FMT_BGR24));
    QCOMPARE(pixelFormatFromName("nosuch"), -1);
}

// The class with Q_OBJECT lives in a .cpp file, so the generated moc code has to be included after
// its definition.
TARO_TEST_MAIN(TestPictures)
#include "tst_pictures.moc"
