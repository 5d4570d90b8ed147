/*
 * Checks encodeImage and isAutomaticImageSize directly, with no server involved. Pictures painted
 * in memory are encoded, turned back from base64 JPEG by decoded(), and judged by their size and a
 * few pixels. The size table shows how a width or height of 0 (the default of the kind) differs
 * from -1 (taken from the screen), and how large requests are cut down to the source. The tests
 * share no state, so their order does not matter.
 */
#include "proc/taroencodeimage.h"
#include "support/tarotestenv.h"

#include <QtTest>

namespace {

// Left half red, right half blue, a green band across the middle rows: crops show which part
// of the picture was kept.
QImage markedImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(255, 0, 0));
    for (int y = 0; y < height; ++y) {
        // Integer division gives the middle column of an odd width to the blue half.
        for (int x = width / 2; x < width; ++x)
            image.setPixel(x, y, qRgb(0, 0, 255));
    }
    return image;
}

QImage decoded(const QByteArray &base64)
{
    QImage image;
    // Data that holds no picture leaves a null image, whose 0x0 size then fails the size
    // comparisons.
    image.loadFromData(QByteArray::fromBase64(base64), "JPEG");
    return image;
}

} // namespace

// QtTest runs a slot once per row of the table that the slot of the same name ending in _data
// fills.
class TestInfoImage : public QObject
{
    Q_OBJECT

private slots:
    void sizesPictureByKindAndScreen_data();
    void sizesPictureByKindAndScreen();
    void cropsTheMiddleOfTheCoveredBox();
    void nullImageGivesNothing_data();
    void nullImageGivesNothing();
    void tellsAutomaticSizes_data();
    void tellsAutomaticSizes();
};

void TestInfoImage::sizesPictureByKindAndScreen_data()
{
    QTest::addColumn<QSize>("image");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QSize>("expected");
    const QSize big(1600, 1200);
    const QSize phone(800, 480);
    // From the same 4:3 source a thumbnail is a cropped square, while "preview" and "list" keep
    // the proportions: 480x360 and 120x90.
    QTest::newRow("thumbnail") << big << phone << "thumbnail" << 0 << 0 << QSize(120, 120);
    QTest::newRow("preview") << big << phone << "preview" << 0 << 0 << QSize(480, 360);
    QTest::newRow("list") << big << phone << "list" << 0 << 0 << QSize(120, 90);
    QTest::newRow("small preview keeps its size")
        << QSize(100, 50) << phone << "preview" << 0 << 0 << QSize(100, 50);
    // To cover 800x480 the picture is scaled to 960x480, so 80 columns are cut on each side.
    QTest::newRow("screen from the screen")
        << QSize(2000, 1000) << phone << "screen" << -1 << -1 << QSize(800, 480);
    // The missing height follows the screen, not the picture: 300 * 480 / 800 = 180, where the
    // picture's own 4:3 would give 225.
    QTest::newRow("list of a chosen width, screen proportions")
        << big << phone << "list" << 300 << -1 << QSize(300, 180);
    QTest::newRow("no screen is 800x480")
        << big << QSize(0, 0) << "list" << 0 << 0 << QSize(120, 90);
    QTest::newRow("unset screen is 800x480")
        << big << QSize() << "thumbnail" << 0 << 0 << QSize(120, 120);
    QTest::newRow("automatic list at most 200")
        << QSize(2000, 1000) << QSize(3000, 2000) << "list" << 0 << 0 << QSize(200, 100);
    // An unmatched kind gets the size of a "list" picture, here 120x90.
    QTest::newRow("kinds are case-sensitive")
        << big << phone << "Preview" << 0 << 0 << QSize(120, 90);
    // The 10000x10000 box shrinks as a whole until it fits into 160x120, so it stays square.
    QTest::newRow("oversized request clamped to the source")
        << QSize(160, 120) << phone << "list" << 10000 << 10000 << QSize(120, 120);
    // The box is 800x9000. Bringing its height down to the source's 1000 rows divides the width by
    // 9 too: 88.9, rounded down to 88.
    QTest::newRow("oversized height of a fitted picture clamped")
        << QSize(2000, 1000) << phone << "screen" << -1 << 9000 << QSize(88, 1000);
    // The height shrinks with the width: 50 * 4096 / 100000 = 2.048, so 2 rows.
    QTest::newRow("giant screen clamped to 4096")
        << QSize(8000, 100) << QSize(100000, 50) << "screen" << -1 << -1 << QSize(4096, 2);
}

void TestInfoImage::sizesPictureByKindAndScreen()
{
    QFETCH(QSize, image);
    QFETCH(QSize, screen);
    QFETCH(QString, kind);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QSize, expected);
    const QByteArray text
        = encodeImage(markedImage(image.width(), image.height()), screen, kind, width, height);
    QVERIFY(!text.isEmpty());
    QCOMPARE(decoded(text).size(), expected);
}

void TestInfoImage::cropsTheMiddleOfTheCoveredBox()
{
    // 1600x1200 to a 120x120 thumbnail: scaled to 160x120, 20 columns cut on each side, so
    // the red left and blue right halves meet in the middle.
    const QImage thumbnail = decoded(
        encodeImage(markedImage(1600, 1200), QSize(800, 480), QStringLiteral("thumbnail"), 0, 0));
    QCOMPARE(thumbnail.size(), QSize(120, 120));
    // JPEG is lossy, hence thresholds instead of exact colours. Columns 10 and 110 come from about
    // columns 300 and 1300 of the source, on either side of the border at 800.
    QVERIFY(qRed(thumbnail.pixel(10, 60)) > 200);
    QVERIFY(qBlue(thumbnail.pixel(110, 60)) > 200);
    // A tall picture cropped to a wide box keeps the middle rows.
    QImage tall(100, 400, QImage::Format_RGB32);
    tall.fill(qRgb(0, 0, 0));
    for (int y = 150; y < 250; ++y) {
        for (int x = 0; x < 100; ++x)
            tall.setPixel(x, y, qRgb(0, 255, 0));
    }
    const QImage band
        = decoded(encodeImage(tall, QSize(800, 480), QStringLiteral("list"), 100, 100));
    // The crop keeps source rows 150 to 249, exactly the green ones. Had the top been kept, both
    // pixels below would be black.
    QCOMPARE(band.size(), QSize(100, 100));
    QVERIFY(qGreen(band.pixel(50, 5)) > 200);
    QVERIFY(qGreen(band.pixel(50, 95)) > 200);
}

void TestInfoImage::nullImageGivesNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("screen") << "screen";
    QTest::newRow("preview") << "preview";
    QTest::newRow("thumbnail") << "thumbnail";
    QTest::newRow("list") << "list";
}

// The 1000x5 picture fails for its shape: at a list width of 120 its height is 0.6, which rounds
// down to 0.
void TestInfoImage::nullImageGivesNothing()
{
    QFETCH(QString, kind);
    QVERIFY(encodeImage(QImage(), QSize(800, 480), kind, 0, 0).isEmpty());
    QVERIFY(encodeImage(QImage(), QSize(800, 480), kind, -1, -1).isEmpty());
    // A fitted target of zero height gives nothing either.
    QVERIFY(
        encodeImage(markedImage(1000, 5), QSize(800, 480), QStringLiteral("list"), 0, 0).isEmpty());
}

void TestInfoImage::tellsAutomaticSizes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("automatic");
    // One side of 0 is enough to make a size automatic, as 300x0 shows. A side of -1 is not
    // automatic, although it is worked out from the screen.
    QTest::newRow("defaults") << "list" << 0 << 0 << true;
    QTest::newRow("width only") << "list" << 300 << 0 << true;
    QTest::newRow("chosen") << "list" << 300 << 200 << false;
    QTest::newRow("from the screen") << "list" << -1 << -1 << false;
}

void TestInfoImage::tellsAutomaticSizes()
{
    QFETCH(QString, kind);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, automatic);
    QCOMPARE(isAutomaticImageSize(QSize(800, 480), kind, width, height), automatic);
}

// The class is declared in a .cpp file, so the moc output has to be included here, after the
// declaration.
TARO_TEST_MAIN(TestInfoImage)
#include "tst_infoimage.moc"
