/*
 * Checks how `TaroAvPicture::overlay` blends a `QImage` into a picture, sample by sample. The
 * tests build a flat YUV420P picture with a known luma, lay an image over it at some offset, and
 * read single samples back through the helpers to compare with worked values. A YUV420P picture is
 * blended in place and the result shares its record, so a picture that has been drawn on can't
 * serve as a fresh background. Other formats come back as a new YUV420P picture, unless nothing
 * lands on them.
 */
#include "av/taroavpicture.h"
#include "av/taroavscaler.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// A YUV420P picture with every luma sample `luma` and every chroma sample 128.
TaroAvPicture flatPicture(int width, int height, int luma)
{
    // The time of 2.5 is there for a test to find again in the overlaid result.
    TaroAvPicture picture = TaroAvPicture::allocate(2.5, width, height, AV_PIX_FMT_YUV420P);
    const TaroAvPlanes *planes = picture.planes();
    // Rows are filled one at a time because `linesize` may be larger than the width.
    for (int y = 0; y < height; ++y)
        std::memset(planes->data[0] + y * planes->linesize[0], luma, size_t(width));
    // Chroma has half the size in both directions, rounded up, so an odd last column or row still
    // gets a sample: a width of 5 needs 3.
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < (height + 1) / 2; ++y)
            std::memset(planes->data[p] + y * planes->linesize[p], 128, size_t((width + 1) / 2));
    }
    return picture;
}

// Coordinates aren't checked, so callers must stay within the picture. The sample is widened to
// int to match the expected values, as `QCOMPARE` wants both sides of one type.
int lumaAt(const TaroAvPicture &picture, int x, int y)
{
    return picture.planes()->data[0][y * picture.planes()->linesize[0] + x];
}

// Takes luma coordinates and halves them, so the four pixels of a 2x2 block read the same sample:
// (2, 2) and (3, 3) both give chroma (1, 1).
int uAt(const TaroAvPicture &picture, int x, int y)
{
    return picture.planes()->data[1][(y / 2) * picture.planes()->linesize[1] + x / 2];
}

int vAt(const TaroAvPicture &picture, int x, int y)
{
    return picture.planes()->data[2][(y / 2) * picture.planes()->linesize[2] + x / 2];
}

QImage filledImage(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

} // namespace

// Qt Test runs the private slots as tests. A slot with the suffix `_data` isn't a test itself but
// supplies the rows for the slot of the same name, which then runs once per row.
class TestOverlay : public QObject
{
    Q_OBJECT

private slots:
    void blendsOpaqueBlocksWithExactColours_data();
    void blendsOpaqueBlocksWithExactColours();
    void lonePixelMovesChromaWithQuarterWeight();
    void halfAlphaBlendsLumaExactly_data();
    void halfAlphaBlendsLumaExactly();
    void keepsChromaWhenAlphaSumIsBelowFour();
    void indexedAndPremultipliedImagesMatchPlainArgb();
    void monoImageReadsMostSignificantBitFirst();
    void clipsImageAtNegativeX();
    void blendsEveryPixelAtOddCorner();
    void leavesPictureAloneWhenNothingLands_data();
    void leavesPictureAloneWhenNothingLands();
    void convertsOtherFormatsIntoNewPicture();
    void emptyPictureGivesEmptyResult();
};

void TestOverlay::blendsOpaqueBlocksWithExactColours_data()
{
    QTest::addColumn<QRgb>("colour");
    QTest::addColumn<int>("luma");
    QTest::addColumn<int>("u");
    QTest::addColumn<int>("v");
    // Expected values are full range, black 0 and white 255, with luma weights 0.299, 0.587 and
    // 0.114: red gives 0.299 * 255 = 76. Red's V and blue's U reach the upper end and stay at 255.
    QTest::newRow("white") << qRgb(255, 255, 255) << 255 << 128 << 128;
    QTest::newRow("black") << qRgb(0, 0, 0) << 0 << 128 << 128;
    QTest::newRow("red") << qRgb(255, 0, 0) << 76 << 85 << 255;
    QTest::newRow("green") << qRgb(0, 255, 0) << 150 << 44 << 21;
    QTest::newRow("blue") << qRgb(0, 0, 255) << 29 << 255 << 107;
}

void TestOverlay::blendsOpaqueBlocksWithExactColours()
{
    QFETCH(QRgb, colour);
    QFETCH(int, luma);
    QFETCH(int, u);
    QFETCH(int, v);
    TaroAvScaler scaler(0);
    const TaroAvPicture picture = flatPicture(8, 8, 60);
    // At an even offset a 2x2 image covers exactly one chroma block, so U and V take the image's
    // colour with nothing of the background mixed in.
    const TaroAvPicture result
        = TaroAvPicture::overlay(scaler, picture, 2, 2, filledImage(2, 2, colour));
    QCOMPARE(result.record(), picture.record());
    for (int y = 2; y < 4; ++y) {
        for (int x = 2; x < 4; ++x)
            QCOMPARE(lumaAt(result, x, y), luma);
    }
    QCOMPARE(uAt(result, 2, 2), u);
    QCOMPARE(vAt(result, 2, 2), v);
    // The neighbours on both sides must keep their values, which catches a blend that runs one
    // pixel or one chroma block too far.
    QCOMPARE(lumaAt(result, 1, 2), 60);
    QCOMPARE(lumaAt(result, 4, 4), 60);
    QCOMPARE(uAt(result, 0, 0), 128);
    QCOMPARE(uAt(result, 4, 4), 128);
    QCOMPARE(result.time(), 2.5);
}

// One opaque pixel in a block of four gives an alpha sum of 255, and 255 / 4 = 63 is the weight
// for the chroma. U ends at 31947 / 255 = 125 and V at 34656 / 255 = 135, both rounded down.
void TestOverlay::lonePixelMovesChromaWithQuarterWeight()
{
    TaroAvScaler scaler(0);
    QImage image = filledImage(2, 2, qRgba(0, 0, 0, 0));
    image.setPixel(1, 1, qRgb(255, 0, 0));
    const TaroAvPicture picture = flatPicture(4, 4, 0);
    // Stored chroma 128, blended with weight 63 towards U 117 and V 160.
    const TaroAvPicture result = TaroAvPicture::overlay(scaler, picture, 0, 0, image);
    QCOMPARE(lumaAt(result, 1, 1), 76);
    QCOMPARE(lumaAt(result, 0, 0), 0);
    QCOMPARE(uAt(result, 0, 0), (63 * 117 + 192 * 128) / 255);
    QCOMPARE(vAt(result, 0, 0), (63 * 160 + 192 * 128) / 255);
}

void TestOverlay::halfAlphaBlendsLumaExactly_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("over 0") << 0 << 128;
    // (128 * 255 + 127 * 100) / 255 = 45340 / 255 = 177.8, cut to 177: the division truncates and
    // doesn't round.
    QTest::newRow("over 100") << 100 << 177;
}

void TestOverlay::halfAlphaBlendsLumaExactly()
{
    QFETCH(int, stored);
    QFETCH(int, expected);
    TaroAvScaler scaler(0);
    const TaroAvPicture picture = flatPicture(4, 4, stored);
    const TaroAvPicture result = TaroAvPicture::overlay(
        scaler, picture, 0, 0, filledImage(2, 2, qRgba(255, 255, 255, 128)));
    QCOMPARE(lumaAt(result, 0, 0), expected);
    QCOMPARE(lumaAt(result, 1, 1), expected);
}

// Chroma is weighted by a quarter of the block's alpha sum. Here that is (1 + 2) / 4 = 0 in
// integers, so U and V stay put, while luma still uses each pixel's own alpha.
void TestOverlay::keepsChromaWhenAlphaSumIsBelowFour()
{
    TaroAvScaler scaler(0);
    QImage image = filledImage(2, 2, qRgba(0, 0, 0, 0));
    image.setPixel(0, 0, qRgba(255, 0, 0, 1));
    image.setPixel(1, 0, qRgba(255, 0, 0, 2));
    const TaroAvPicture picture = flatPicture(4, 4, 0);
    const TaroAvPicture result = TaroAvPicture::overlay(scaler, picture, 0, 0, image);
    QCOMPARE(uAt(result, 0, 0), 128);
    QCOMPARE(vAt(result, 0, 0), 128);
    QCOMPARE(lumaAt(result, 0, 0), (1 * 76) / 255);
    QCOMPARE(lumaAt(result, 1, 0), (2 * 76 + 253 * 0) / 255);
    // Alpha 2 over stored luma 200 moves it by a visible step.
    const TaroAvPicture bright = flatPicture(4, 4, 200);
    // The result can be dropped because the blend writes into the samples `bright` shares. Its
    // luma goes from 200 to 50752 / 255 = 199.
    TaroAvPicture::overlay(scaler, bright, 0, 0, image);
    QCOMPARE(lumaAt(bright, 1, 0), (2 * 76 + 253 * 200) / 255);
}

void TestOverlay::indexedAndPremultipliedImagesMatchPlainArgb()
{
    const QVector<QRgb> palette
        = { qRgba(0, 0, 0, 0), qRgba(255, 255, 255, 255), qRgba(200, 40, 10, 160) };
    QImage indexed(6, 4, QImage::Format_Indexed8);
    indexed.setColorTable(palette);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x)
            indexed.setPixel(x, y, uint((x + y) % 3));
    }
    const QImage argb = indexed.convertToFormat(QImage::Format_ARGB32);
    // Colours that premultiply without loss.
    QImage exactArgb = argb;
    // Premultiplying by alpha 160 rounds the colour channels, and converting back wouldn't restore
    // them exactly. Those pixels become opaque red, which leaves only alpha 0 and 255 in the
    // image.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            if (qAlpha(exactArgb.pixel(x, y)) == 160)
                exactArgb.setPixel(x, y, qRgba(255, 0, 0, 255));
        }
    }
    TaroAvScaler scaler(0);
    auto render = [&](const QImage &image) {
        // A new background for each call, since the overlay draws into the one it is given. Offset
        // (1, 1) also makes the image straddle chroma blocks.
        const TaroAvPicture picture
            = TaroAvPicture::overlay(scaler, flatPicture(8, 8, 30), 1, 1, image);
        QByteArray samples;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x)
                samples.append(char(lumaAt(picture, x, y)));
        }
        // Steps of 2 take one U and one V from each chroma block.
        for (int y = 0; y < 8; y += 2) {
            for (int x = 0; x < 8; x += 2)
                samples.append(char(uAt(picture, x, y))).append(char(vAt(picture, x, y)));
        }
        return samples;
    };
    QCOMPARE(render(indexed), render(argb));
    QCOMPARE(
        render(exactArgb.convertToFormat(QImage::Format_ARGB32_Premultiplied)), render(exactArgb));
    QCOMPARE(render(exactArgb.convertToFormat(QImage::Format_RGBA8888)), render(exactArgb));
}

void TestOverlay::monoImageReadsMostSignificantBitFirst()
{
    // Nine pixels take two bytes, so pixel 8 is the top bit of the second. With the bit order
    // reversed, pixel 0 would show up at x = 7, which is checked to be empty.
    QImage mono(9, 1, QImage::Format_Mono);
    mono.setColorTable({ qRgba(0, 0, 0, 0), qRgb(255, 255, 255) });
    // A new `QImage` has uninitialised pixels, so they are cleared before single bits are set.
    mono.fill(0);
    mono.setPixel(0, 0, 1);
    mono.setPixel(8, 0, 1);
    TaroAvScaler scaler(0);
    const TaroAvPicture result = TaroAvPicture::overlay(scaler, flatPicture(10, 2, 0), 0, 0, mono);
    QCOMPARE(lumaAt(result, 0, 0), 255);
    QCOMPARE(lumaAt(result, 1, 0), 0);
    QCOMPARE(lumaAt(result, 7, 0), 0);
    QCOMPARE(lumaAt(result, 8, 0), 255);
}

void TestOverlay::clipsImageAtNegativeX()
{
    QImage image(100, 2, QImage::Format_ARGB32);
    image.fill(qRgb(0, 0, 0));
    // With the image at x = -10, its white columns 10 to 59 land on 0 to 49, the full width of the
    // picture. The black columns on either side would show as luma 0 if the clipping were off by
    // one.
    for (int x = 10; x < 60; ++x) {
        image.setPixel(x, 0, qRgb(255, 255, 255));
        image.setPixel(x, 1, qRgb(255, 255, 255));
    }
    TaroAvScaler scaler(0);
    const TaroAvPicture picture = flatPicture(50, 4, 90);
    const TaroAvPicture result = TaroAvPicture::overlay(scaler, picture, -10, 1, image);
    for (int x = 0; x < 50; ++x) {
        QCOMPARE(lumaAt(result, x, 0), 90);
        QCOMPARE(lumaAt(result, x, 1), 255);
        QCOMPARE(lumaAt(result, x, 2), 255);
        QCOMPARE(lumaAt(result, x, 3), 90);
    }
}

void TestOverlay::blendsEveryPixelAtOddCorner()
{
    TaroAvScaler scaler(0);
    const TaroAvPicture picture = flatPicture(8, 8, 0);
    const TaroAvPicture result
        = TaroAvPicture::overlay(scaler, picture, 1, 1, filledImage(5, 5, qRgb(255, 255, 255)));
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The 5x5 image at (1, 1) covers 1 to 5 in both directions, so its first row and
            // column fill only part of their chroma blocks.
            const bool inside = x >= 1 && x <= 5 && y >= 1 && y <= 5;
            QCOMPARE(lumaAt(result, x, y), inside ? 255 : 0);
        }
    }
    // White keeps chroma neutral however much of a block it covers.
    QCOMPARE(uAt(result, 0, 0), 128);
    QCOMPARE(vAt(result, 5, 5), 128);
}

void TestOverlay::leavesPictureAloneWhenNothingLands_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    // Offsets at the edge of missing: x = 16 is the first column past a width of 16, and a 4-pixel
    // image at -4 ends just before column 0.
    QTest::newRow("x at the width") << 16 << 0;
    QTest::newRow("beyond the height") << 0 << 17;
    QTest::newRow("left of the picture") << -4 << 0;
    QTest::newRow("above the picture") << 0 << -4;
}

void TestOverlay::leavesPictureAloneWhenNothingLands()
{
    QFETCH(int, x);
    QFETCH(int, y);
    TaroAvScaler scaler(0);
    const TaroAvPicture bgr = TaroAvPicture::allocate(1.0, 16, 16, AV_PIX_FMT_BGR24);
    const TaroAvPicture result
        = TaroAvPicture::overlay(scaler, bgr, x, y, filledImage(4, 4, qRgb(255, 0, 0)));
    QCOMPARE(result.record(), bgr.record());
    QCOMPARE(result.pixelFormat(), int(AV_PIX_FMT_BGR24));
    // No scaler context means the BGR picture wasn't converted before the overlay found it had
    // nothing to draw.
    QVERIFY(!scaler.currentContext());
    const TaroAvPicture yuv = flatPicture(16, 16, 40);
    QCOMPARE(TaroAvPicture::overlay(scaler, yuv, 0, 0, QImage()).record(), yuv.record());
}

void TestOverlay::convertsOtherFormatsIntoNewPicture()
{
    TaroAvScaler scaler(0);
    TaroAvPicture bgr = TaroAvPicture::allocate(4.0, 8, 8, AV_PIX_FMT_BGR24);
    const TaroAvPlanes *planes = bgr.planes();
    // 8 pixels of 3 bytes make the 24 bytes of a row.
    for (int y = 0; y < 8; ++y)
        std::memset(planes->data[0] + y * planes->linesize[0], 0, 24);
    const TaroAvPicture result
        = TaroAvPicture::overlay(scaler, bgr, 0, 0, filledImage(2, 2, qRgb(255, 255, 255)));
    QVERIFY(result.record() != bgr.record());
    QCOMPARE(result.pixelFormat(), int(AV_PIX_FMT_YUV420P));
    QCOMPARE(result.time(), 4.0);
    QCOMPARE(lumaAt(result, 0, 0), 255);
    // The bound leaves room for black to arrive as 0 or as 16, the black of video range.
    QVERIFY(lumaAt(result, 4, 4) < 20);
    // The white image covered the start of this row, so zeros here show that the blend went into
    // the new picture and not into the source.
    for (int i = 0; i < 24; ++i)
        QCOMPARE(int(planes->data[0][i]), 0);
}

void TestOverlay::emptyPictureGivesEmptyResult()
{
    TaroAvScaler scaler(0);
    QVERIFY(TaroAvPicture::overlay(scaler, TaroAvPicture(), 0, 0, filledImage(2, 2, qRgb(1, 2, 3)))
                .isNull());
}

TARO_TEST_MAIN(TestOverlay)
#include "tst_overlay.moc"
