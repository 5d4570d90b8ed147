/*
 * Checks how subtitles are sized, placed and blended onto video pictures. Each drawing test fills
 * a track with timed items, wraps it in an overlay and renders a dark picture of a chosen time.
 * The wanted picture is then built by blending the overlay's own cached images at rows and columns
 * worked out by hand, so the results do not depend on the fonts installed. Other tests compare
 * picture records and image cache keys to prove that nothing was copied or drawn again.
 */
#include "av/taroavpicture.h"
#include "av/taroavscaler.h"
#include "subtitle/tarosubtitleitem.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarotestenv.h"

#include <QGuiApplication>
#include <QPoint>
#include <QtTest>

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

const uint kBottomCentre = 0x44;
const uint kMiddleCentre = 0x84;
const uint kTopCentre = 0x24;
const uint kBottomRight = 0x42;
// Well below the limit of 128 in brightRows, so the bare background never counts as bright.
const int kDarkLuma = 16;

// A track whose items are put in directly, as an embedded stream feeds them.
class FedTrack : public TaroSubtitleTrack
{
public:
    // Opens the track's feeding call to the tests, which then need neither a format nor a parse.
    void add(const TaroSubtitleItem &item) { insertFedItem(item); }
};

TaroAvPicture darkPicture(double time, int width, int height)
{
    TaroAvPicture picture = TaroAvPicture::allocate(time, width, height, AV_PIX_FMT_YUV420P);
    const TaroAvPlanes *planes = picture.planes();
    // Rows are filled one by one, since linesize may be larger than the width.
    for (int y = 0; y < height; ++y)
        std::memset(planes->data[0] + y * planes->linesize[0], kDarkLuma, size_t(width));
    // The two colour planes have half the width and height, rounded up for odd sizes, and 128
    // means no colour.
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < (height + 1) / 2; ++y)
            std::memset(planes->data[p] + y * planes->linesize[p], 128, size_t((width + 1) / 2));
    }
    return picture;
}

// Compares the visible bytes of each row only. What lies between the width and linesize is
// undefined and may differ between equal pictures.
bool samePixels(const TaroAvPicture &a, const TaroAvPicture &b)
{
    if (a.width() != b.width() || a.height() != b.height())
        return false;
    for (int p = 0; p < 3; ++p) {
        // The colour planes use the same rounding as in darkPicture: 45 rows of luma go with 23
        // rows of colour.
        const int rows = p == 0 ? a.height() : (a.height() + 1) / 2;
        const int bytes = p == 0 ? a.width() : (a.width() + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            if (std::memcmp(a.planes()->data[p] + y * a.planes()->linesize[p],
                    b.planes()->data[p] + y * b.planes()->linesize[p], size_t(bytes))
                != 0)
                return false;
        }
    }
    return true;
}

// Rows holding a pixel brighter than the dark background.
QPair<int, int> brightRows(const TaroAvPicture &picture)
{
    // The pair stays at -1, -1 when no row is bright, which a test can use to show that nothing
    // was drawn.
    int first = -1;
    int last = -1;
    for (int y = 0; y < picture.height(); ++y) {
        const uint8_t *row = picture.planes()->data[0] + y * picture.planes()->linesize[0];
        for (int x = 0; x < picture.width(); ++x) {
            if (row[x] > 128) {
                if (first < 0)
                    first = y;
                last = y;
                // One bright pixel settles the row.
                break;
            }
        }
    }
    return qMakePair(first, last);
}

TaroSubtitleItem textItem(double start, double duration, int index, const QString &text,
    const QVariantMap &properties = QVariantMap())
{
    return TaroSubtitleItem::fromText(start, duration, index, text, properties);
}

QImage filledImage(int width, int height, QPoint offset)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(qRgba(255, 255, 255, 255));
    // The offset travels inside the image and tells the overlay where it belongs on the canvas.
    image.setOffset(offset);
    return image;
}

} // namespace

class TestOverlay : public QObject
{
    Q_OBJECT

private slots:
    void fontPixelSizeFollowsPictureAndScreen_data();
    void fontPixelSizeFollowsPictureAndScreen();
    void pixelAspectShowsTheDisplayAspect_data();
    void pixelAspectShowsTheDisplayAspect();
    void withPropertiesWritesOverACopy();

    void pictureWithoutActiveItemsComesBackAsIs();
    void nullPictureOrTrackPassUnchanged();
    void marginsKeepTextInsideWhatTheScreenShows_data();
    void marginsKeepTextInsideWhatTheScreenShows();
    void laterBottomItemStacksAboveWithGapRule();
    void topItemsStackDownFromTheirMargin();
    void middleItemIsCentredWithItsMargin();
    void positionedItemUsesFullWidthAndScaledPoint();
    void scaleImageMapsCanvasToPicture_data();
    void scaleImageMapsCanvasToPicture();
    void imageItemDrawnAtItsOwnPlace();
    void stillSubtitleIsDrawnOnce();
    void textWaitsForVideoGeometry();
    void emptyTextIsLeftOutAndNotCached();
    void cacheMatchesTextAlignmentAndName();
};

// The wanted sizes are the picture's rows over a divisor that depends on the screen: 18 for
// screens of 720 rows and more, 17 for 600, and 11 or 16 for 480 rows or an unknown screen.
void TestOverlay::fontPixelSizeFollowsPictureAndScreen_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<bool>("uniform");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("expected");
    QTest::newRow("720 rows on a 1080-row screen")
        << QSize(1280, 720) << QSize(1920, 1080) << false << 1.0 << 40.0;
    QTest::newRow("180 rows on a 480-row screen")
        << QSize(320, 180) << QSize(800, 480) << false << 1.0 << 180.0 / 11.0;
    // 480 / 11 would be about 43.6, beyond the cap of 18, and then 480 / 16 = 30 is the size.
    QTest::newRow("no screen known: small divisors")
        << QSize(640, 480) << QSize(0, 0) << false << 1.0 << 30.0;
    QTest::newRow("600-row screen")
        << QSize(1280, 720) << QSize(800, 600) << false << 1.0 << 720.0 / 17.0;
    QTest::newRow("scaled by the user")
        << QSize(1280, 720) << QSize(1920, 1080) << false << 1.5 << 60.0;
    // 192 / 11 is about 17.5 and stays just under the cap of 18, so it is used as it is.
    QTest::newRow("small picture capped at 18")
        << QSize(256, 192) << QSize(800, 480) << false << 1.0 << 192.0 / 11.0;
    // 280 / 11 is about 25.5 and over the cap, while 280 / 16 = 17.5 is under it, so the cap of 18
    // itself is the result.
    QTest::newRow("cap between the fractions")
        << QSize(400, 280) << QSize(800, 480) << false << 1.0 << 18.0;
    // The whole 16:9 picture shown on a 4:3 screen: text follows a 960-row frame.
    QTest::newRow("uniform with a 4:3 screen")
        << QSize(1280, 720) << QSize(1024, 768) << true << 1.0 << 960.0 / 18.0;
    // The picture is already as tall as the frame of this screen, so the plain 720 / 18 = 40
    // remains.
    QTest::newRow("uniform, picture narrower than the screen")
        << QSize(960, 720) << QSize(1280, 720) << true << 1.0 << 40.0;
    // Without the uniform setting the shape of the screen plays no part: 720 / 18 = 40, against
    // 960 / 18 for the same sizes above.
    QTest::newRow("not uniform with a 4:3 screen")
        << QSize(1280, 720) << QSize(1024, 768) << false << 1.0 << 40.0;
}

void TestOverlay::fontPixelSizeFollowsPictureAndScreen()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, screen);
    QFETCH(bool, uniform);
    QFETCH(double, scale);
    QFETCH(double, expected);
    TaroSubtitleTrack track;
    track.setFont(QStringLiteral("Arial"), scale, uniform);
    track.setScreenSize(screen.width(), screen.height());
    track.setVideoGeometry(picture.width(), picture.height(), 25.0, 1.0);
    QCOMPARE(track.fontPixelSize(picture.width(), picture.height()), expected);
}

// The expected value is the display aspect of the video divided by the shape of the picture in
// pixels. For the squeezed output that is 16/9 over 4/3 = 4/3.
void TestOverlay::pixelAspectShowsTheDisplayAspect_data()
{
    QTest::addColumn<QSize>("video");
    QTest::addColumn<double>("videoAspect");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<double>("expected");
    QTest::newRow("same shape") << QSize(640, 360) << 1.0 << QSize(1280, 720) << 1.0;
    // 720 * 64 / 45 = 1024, exactly the width of the output, so its pixels are square.
    QTest::newRow("anamorphic PAL source, square output")
        << QSize(720, 576) << 64.0 / 45.0 << QSize(1024, 576) << 1.0;
    QTest::newRow("squeezed output") << QSize(640, 360) << 1.0 << QSize(480, 360) << 4.0 / 3.0;
    QTest::newRow("stretched output") << QSize(640, 480) << 1.0 << QSize(640, 360) << 0.75;
    // With no geometry the result is 1.0, and no division by a zero height may show through.
    QTest::newRow("no video geometry yet") << QSize(0, 0) << 1.0 << QSize(640, 360) << 1.0;
}

void TestOverlay::pixelAspectShowsTheDisplayAspect()
{
    QFETCH(QSize, video);
    QFETCH(double, videoAspect);
    QFETCH(QSize, picture);
    QFETCH(double, expected);
    TaroSubtitleTrack track;
    track.setVideoGeometry(video.width(), video.height(), 25.0, videoAspect);
    QVERIFY(qFuzzyCompare(track.pixelAspect(picture.width(), picture.height()), expected));
}

void TestOverlay::withPropertiesWritesOverACopy()
{
    // A null item stays null, even when there are properties to write.
    QVERIFY(TaroSubtitleItem::withProperties(TaroSubtitleItem(), { { "isolate", true } }).isNull());

    QImage image = filledImage(4, 2, QPoint(7, 9));
    const TaroSubtitleItem item = TaroSubtitleItem::fromImage(1.5, 2.0, 3, image,
        { { TaroSubtitleProperty::alignment, 0x24u }, { TaroSubtitleProperty::name, "a" } });
    const TaroSubtitleItem same = TaroSubtitleItem::withProperties(item, QVariantMap());
    QCOMPARE(same.properties(), item.properties());
    // Equal cache keys mean that both items share the same pixels and no image was copied.
    QCOMPARE(same.image().cacheKey(), item.image().cacheKey());

    // The given keys replace or add to the old ones, and keys not mentioned stay: the name becomes
    // "b", isolate is new, and the alignment is still there.
    const TaroSubtitleItem changed = TaroSubtitleItem::withProperties(
        item, { { TaroSubtitleProperty::isolate, true }, { TaroSubtitleProperty::name, "b" } });
    QCOMPARE(changed.start(), 1.5);
    QCOMPARE(changed.duration(), 2.0);
    QCOMPARE(changed.index(), 3);
    QCOMPARE(changed.image().cacheKey(), item.image().cacheKey());
    QCOMPARE(changed.image().offset(), QPoint(7, 9));
    QCOMPARE(changed.alignment(), 0x24u);
    QCOMPARE(changed.properties().value(TaroSubtitleProperty::name).toString(), QString("b"));
    QVERIFY(changed.properties().value(TaroSubtitleProperty::isolate).toBool());
    // The original record never changes.
    QCOMPARE(item.properties().value(TaroSubtitleProperty::name).toString(), QString("a"));
    QVERIFY(!item.properties().contains(TaroSubtitleProperty::isolate));

    // A text item keeps its markup and does not gain an image.
    const TaroSubtitleItem text = TaroSubtitleItem::withProperties(
        textItem(0.5, 1.0, 1, QStringLiteral("<i>x</i>")), { { "bold", true } });
    QCOMPARE(text.text(), QStringLiteral("<i>x</i>"));
    QVERIFY(text.image().isNull());
}

void TestOverlay::pictureWithoutActiveItemsComesBackAsIs()
{
    FedTrack track;
    track.setVideoGeometry(320, 240, 25.0, 1.0);
    // Active from 1.0 to 2.0, so the picture at 1.5 gets the text and the one at 5.0 does not.
    track.add(textItem(1.0, 1.0, 0, QStringLiteral("HELLO")));
    TaroSubtitleOverlay overlay(&track, false);

    const TaroAvPicture shown = darkPicture(1.5, 320, 240);
    const TaroAvPicture drawn = overlay.render(shown);
    // record() identifies the underlying picture. A different record means that a new picture was
    // made, and an equal one that the input came back itself.
    QVERIFY(drawn.record() != shown.record());
    QCOMPARE(overlay.cachedItems().size(), 1);
    // The picture handed in is left as it was: the text went onto a copy.
    QCOMPARE(brightRows(shown).first, -1);
    QVERIFY(brightRows(drawn).first >= 0);

    const TaroAvPicture later = darkPicture(5.0, 320, 240);
    const TaroAvPicture passed = overlay.render(later);
    QCOMPARE(passed.record(), later.record());
    // The cache outlives its item: a picture without subtitles leaves the last drawn text in
    // place.
    QCOMPARE(overlay.cachedItems().size(), 1);
    QCOMPARE(overlay.cachedItems().first().text(), QStringLiteral("HELLO"));
    QVERIFY(overlay.cachedFontSize() > 0.0);
}

void TestOverlay::nullPictureOrTrackPassUnchanged()
{
    TaroSubtitleOverlay without(nullptr, false);
    const TaroAvPicture picture = darkPicture(1.0, 64, 48);
    QCOMPARE(without.render(picture).record(), picture.record());

    FedTrack track;
    // Long enough to be active at the start, so only the null picture can be why nothing is drawn.
    track.add(textItem(0.0, 10.0, 0, QStringLiteral("HELLO")));
    TaroSubtitleOverlay overlay(&track, false);
    QVERIFY(overlay.render(TaroAvPicture()).isNull());

    // An owning overlay frees its track (the sanitizer's leak check sees it otherwise).
    TaroSubtitleOverlay owning(new TaroSubtitleTrack, true);
    // This track has no items at all, so the same picture must come back.
    QCOMPARE(owning.render(picture).record(), picture.record());
}

// The plain margins are 2 at the sides and 4 vertically. Where the screen cuts off part of the
// picture, half of the hidden part replaces the margin on that axis: (640 - 480) / 2 = 80 columns,
// or (480 - 360) / 2 = 60 rows.
void TestOverlay::marginsKeepTextInsideWhatTheScreenShows_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<bool>("uniform");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("vertical");
    // 640 x 360 filled into a 4:3 screen shows its middle 480 columns.
    QTest::newRow("16:9 picture, 4:3 screen")
        << QSize(640, 360) << QSize(1024, 768) << false << 80 << 4;
    // 640 x 480 filled into a 16:9 screen shows its middle 360 rows.
    QTest::newRow("4:3 picture, 16:9 screen")
        << QSize(640, 480) << QSize(1280, 720) << false << 2 << 60;
    // With the uniform setting the whole picture is shown, so nothing is cut off and the plain
    // margins stay.
    QTest::newRow("uniform: margins as they are")
        << QSize(640, 360) << QSize(1024, 768) << true << 2 << 4;
    QTest::newRow("no screen known") << QSize(640, 360) << QSize(0, 0) << false << 2 << 4;
}

void TestOverlay::marginsKeepTextInsideWhatTheScreenShows()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, screen);
    QFETCH(bool, uniform);
    QFETCH(int, side);
    QFETCH(int, vertical);
    TaroSubtitleTrack track;
    track.setFont(QStringLiteral("Arial"), 1.0, uniform);
    track.setScreenSize(screen.width(), screen.height());
    track.setVideoGeometry(picture.width(), picture.height(), 25.0, 1.0);
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture target = darkPicture(0.0, picture.width(), picture.height());
    const TaroSubtitleItem item = textItem(0.0, 1.0, 0, QStringLiteral("HELLO"));
    // The font size is passed in directly, which keeps this test apart from the rules for sizes.
    const QImage image = overlay.renderText(target, item, 20.0);
    QVERIFY(!image.isNull());
    // Laid out in the width between the margins, less the 5 pixels kept free.
    const int width = picture.width() - 2 * side;
    // With a side margin of 80 the width is 480 and the image (960 - 10 + 6) / 2 = 478 wide. Its
    // offset is then (640 - 478) / 2 = 81.
    QCOMPARE(image.width(), (2 * width - 10 + 6) / 2);
    QCOMPARE(image.offset().x(), (picture.width() - image.width()) / 2);
    // For text the vertical offset holds the margin and not a picture row; the row is only found
    // when the items are stacked.
    QCOMPARE(image.offset().y(), vertical);
}

void TestOverlay::laterBottomItemStacksAboveWithGapRule()
{
    FedTrack track;
    track.setVideoGeometry(640, 480, 25.0, 1.0);
    // The margins differ on purpose: the first item uses its full 10 as distance from the edge,
    // while for the second one the margin only sets the gap between the two.
    track.add(textItem(
        1.0, 3.0, 0, QStringLiteral("first line"), { { TaroSubtitleProperty::marginV, 10 } }));
    track.add(textItem(
        1.2, 3.0, 1, QStringLiteral("second, later"), { { TaroSubtitleProperty::marginV, 1 } }));
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture drawn = overlay.render(darkPicture(2.0, 640, 480));

    // The images come in the order of the start times, which is also the order in which they are
    // stacked.
    const QList<QImage> images = overlay.cachedImages();
    QCOMPARE(images.size(), 2);
    QCOMPARE(images.at(0).offset().y(), 10);
    QCOMPARE(images.at(1).offset().y(), 1);
    // The earlier item sits its margin above the bottom edge, the later one 2 pixels above it
    // (its margin of 1 raised to the least gap).
    TaroAvScaler scaler;
    // Rows count from the top, so the first row of an image is the height less the margin less the
    // image height. For an image of 40 rows that is 480 - 10 - 40 = 430.
    const int firstRow = 480 - 10 - images.at(0).height();
    const int secondRow = firstRow - 2 - images.at(1).height();
    TaroAvPicture expected = darkPicture(2.0, 640, 480);
    // The result is assigned back so that the second image is blended onto the picture that
    // already holds the first.
    expected = TaroAvPicture::overlay(
        scaler, expected, images.at(0).offset().x(), firstRow, images.at(0));
    expected = TaroAvPicture::overlay(
        scaler, expected, images.at(1).offset().x(), secondRow, images.at(1));
    QVERIFY(samePixels(drawn, expected));
    const QPair<int, int> rows = brightRows(drawn);
    // A check that does not use the overlay helper: bright pixels lie between the top of the upper
    // image and the 10 free rows at the bottom.
    QVERIFY(rows.first >= secondRow && rows.second < 480 - 10);
}

void TestOverlay::topItemsStackDownFromTheirMargin()
{
    FedTrack track;
    track.setVideoGeometry(640, 480, 25.0, 1.0);
    // At the top the first item also uses its whole margin, so it begins in row 12.
    track.add(textItem(1.0, 3.0, 0, QStringLiteral("top one"),
        { { TaroSubtitleProperty::alignment, kTopCentre },
            { TaroSubtitleProperty::marginV, 12 } }));
    track.add(textItem(1.1, 3.0, 1, QStringLiteral("top two"),
        { { TaroSubtitleProperty::alignment, kTopCentre },
            { TaroSubtitleProperty::marginV, 30 } }));
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture drawn = overlay.render(darkPicture(2.0, 640, 480));

    const QList<QImage> images = overlay.cachedImages();
    QCOMPARE(images.size(), 2);
    TaroAvScaler scaler;
    TaroAvPicture expected = darkPicture(2.0, 640, 480);
    expected
        = TaroAvPicture::overlay(scaler, expected, images.at(0).offset().x(), 12, images.at(0));
    // A margin of 30 is cut to the largest gap of 4.
    expected = TaroAvPicture::overlay(
        scaler, expected, images.at(1).offset().x(), 12 + images.at(0).height() + 4, images.at(1));
    QVERIFY(samePixels(drawn, expected));
}

void TestOverlay::middleItemIsCentredWithItsMargin()
{
    FedTrack track;
    track.setVideoGeometry(640, 480, 25.0, 1.0);
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture target = darkPicture(2.0, 640, 480);
    const QVariantMap style { { TaroSubtitleProperty::alignment, kMiddleCentre },
        { TaroSubtitleProperty::fontSize, 30.0 } };
    track.add(textItem(1.0, 3.0, 0, QStringLiteral("middle"), style));

    const TaroAvPicture drawn = overlay.render(target);
    QCOMPARE(overlay.cachedImages().size(), 1);
    const QImage image = overlay.cachedImages().first();
    QVERIFY(image.height() > 0);
    // The default margin of 4 video pixels, one picture row each here.
    QCOMPARE(image.offset().y(), 4);
    // The image with its margin is centred in the 480 rows, whatever height the fonts give it.
    const int row = (480 - (image.height() + 4)) / 2;
    TaroAvScaler scaler;
    const TaroAvPicture expected = TaroAvPicture::overlay(
        scaler, darkPicture(2.0, 640, 480), image.offset().x(), row, image);
    QVERIFY(samePixels(drawn, expected));
}

void TestOverlay::positionedItemUsesFullWidthAndScaledPoint()
{
    FedTrack track;
    // The video is half the size of the picture rendered below, so positions given in video pixels
    // have to be doubled.
    track.setVideoGeometry(320, 240, 25.0, 1.0);
    // Cropping margins do not apply to a positioned item either.
    track.setScreenSize(1024, 768);
    track.add(textItem(1.0, 3.0, 0, QStringLiteral("here"),
        { { TaroSubtitleProperty::position, QPoint(100, 50) },
            { TaroSubtitleProperty::alignment, kBottomRight } }));
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture drawn = overlay.render(darkPicture(2.0, 640, 480));

    QCOMPARE(overlay.cachedImages().size(), 1);
    const QImage image = overlay.cachedImages().first();
    // The point (100, 50) doubles to (200, 100) and becomes the offset itself. The bottom right
    // alignment does not move it.
    QCOMPARE(image.offset(), QPoint(200, 100));
    // No side margin is taken off: the layout uses all 640 columns and the image is (1280 - 10 +
    // 6) / 2 = 638 wide.
    QCOMPARE(image.width(), (2 * 640 - 10 + 6) / 2);
    TaroAvScaler scaler;
    const TaroAvPicture expected
        = TaroAvPicture::overlay(scaler, darkPicture(2.0, 640, 480), 200, 100, image);
    QVERIFY(samePixels(drawn, expected));
}

// The source is 100 x 20 at (300, 400) and the picture 1280 x 1080. The user's scale widens an
// image evenly about its centre column, while the top row stays where the canvas puts it.
void TestOverlay::scaleImageMapsCanvasToPicture_data()
{
    QTest::addColumn<QSize>("canvas");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("expected");
    // The canvas factor of 2 gives 200 x 40 at (600, 800), with its centre in column 700. The
    // scale of 1.5 makes that 300 x 60, so the left edge moves to 700 - 150 = 550.
    QTest::newRow("half canvas, scale 1.5") << QSize(640, 540) << 1.5 << QRect(550, 800, 300, 60);
    QTest::newRow("half canvas, scale 1") << QSize(640, 540) << 1.0 << QRect(600, 800, 200, 40);
    // When the canvas is as large as the picture, the image is left alone although the user asked
    // for 1.5.
    QTest::newRow("equal canvas ignores the scale")
        << QSize(1280, 1080) << 1.5 << QRect(300, 400, 100, 20);
    // The position is taken as it is. 100 x 20 grows to 200 x 40 about column 350, which puts the
    // left edge at 250.
    QTest::newRow("no canvas: unscaled size, grown by the user's scale")
        << QSize(0, 0) << 2.0 << QRect(250, 400, 200, 40);
}

void TestOverlay::scaleImageMapsCanvasToPicture()
{
    QFETCH(QSize, canvas);
    QFETCH(double, scale);
    QFETCH(QRect, expected);
    TaroSubtitleTrack track;
    track.setFont(QStringLiteral("Arial"), scale, false);
    track.setCanvasGeometry(canvas.width(), canvas.height(), 1.0);
    TaroSubtitleOverlay overlay(&track, false);
    const QImage source = filledImage(100, 20, QPoint(300, 400));
    const TaroSubtitleItem item = TaroSubtitleItem::fromImage(0.0, 1.0, 0, source, QVariantMap());
    const QImage scaled = overlay.scaleImage(darkPicture(0.0, 1280, 1080), item);
    QCOMPARE(QRect(scaled.offset(), scaled.size()), expected);
    // An image that needs no scaling must be handed on as the same pixels, not as an equal copy.
    if (expected.size() == source.size())
        QCOMPARE(scaled.cacheKey(), source.cacheKey());
}

void TestOverlay::imageItemDrawnAtItsOwnPlace()
{
    FedTrack track;
    // Half the size of the picture, so the 40 x 10 image at (20, 30) is wanted as 80 x 20 at (40,
    // 60).
    track.setCanvasGeometry(320, 240, 1.0);
    // Image items do not need the video geometry, and their alignment does not stack them.
    track.add(TaroSubtitleItem::fromImage(
        1.0, 2.0, 0, filledImage(40, 10, QPoint(20, 30)), { { "alignment", kTopCentre } }));
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture drawn = overlay.render(darkPicture(1.5, 640, 480));
    TaroAvScaler scaler;
    const TaroAvPicture expected = TaroAvPicture::overlay(
        scaler, darkPicture(1.5, 640, 480), 40, 60, filledImage(80, 20, QPoint()));
    QVERIFY(samePixels(drawn, expected));

    // The scaled image is kept: the next picture blends the same one.
    const qint64 scaledKey = overlay.cachedImages().first().cacheKey();
    // Rendered only for its effect on the cache: the item is still active at 1.6, so the key must
    // not change.
    overlay.render(darkPicture(1.6, 640, 480));
    QCOMPARE(overlay.cachedImages().first().cacheKey(), scaledKey);
}

void TestOverlay::stillSubtitleIsDrawnOnce()
{
    FedTrack track;
    track.setVideoGeometry(640, 360, 25.0, 1.0);
    track.add(textItem(1.0, 2.0, 0, QStringLiteral("a still subtitle")));
    TaroSubtitleOverlay overlay(&track, false);

    const TaroAvPicture first = overlay.render(darkPicture(1.0, 640, 360));
    QCOMPARE(overlay.cachedImages().size(), 1);
    const qint64 drawnKey = overlay.cachedImages().first().cacheKey();
    // The last picture is at 1.0 + 49 * 0.04 = 2.96 seconds, just before the item ends at 3.0.
    // More rounds would run past it and fail.
    for (int frame = 1; frame < 50; ++frame) {
        const TaroAvPicture next = overlay.render(darkPicture(1.0 + frame * 0.04, 640, 360));
        // Neither drawn again nor copied: the very same image, blended the same way.
        QCOMPARE(overlay.cachedImages().first().cacheKey(), drawnKey);
        // All the backgrounds are equally dark, so each later picture must match the first byte
        // for byte.
        QVERIFY(samePixels(next, first));
    }
}

void TestOverlay::textWaitsForVideoGeometry()
{
    FedTrack track;
    // Active at 1.0, so the missing video geometry is the only thing that can hold the text back.
    track.add(textItem(0.0, 5.0, 0, QStringLiteral("HELLO")));
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture picture = darkPicture(1.0, 320, 240);
    QCOMPARE(overlay.render(picture).record(), picture.record());
    // Nothing may be stored for a text that could not be laid out yet.
    QVERIFY(overlay.cachedItems().isEmpty());
}

void TestOverlay::emptyTextIsLeftOutAndNotCached()
{
    FedTrack track;
    track.setVideoGeometry(320, 240, 25.0, 1.0);
    // Only blanks and line breaks: nothing visible is left once the tags are taken away. Geometry
    // and time are both in order, so the lack of text alone decides.
    track.add(textItem(0.0, 5.0, 0, QStringLiteral("  <br>\n<br/> ")));
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture picture = darkPicture(1.0, 320, 240);
    // With nothing to draw the input itself comes back and no copy is made.
    QCOMPARE(overlay.render(picture).record(), picture.record());
    QVERIFY(overlay.cachedItems().isEmpty());
    QVERIFY(overlay.cachedImages().isEmpty());
}

void TestOverlay::cacheMatchesTextAlignmentAndName()
{
    FedTrack track;
    track.setVideoGeometry(320, 240, 25.0, 1.0);
    // The three items follow each other without overlap, one second each, so each picture below
    // has exactly one active item.
    track.add(textItem(1.0, 1.0, 0, QStringLiteral("HELLO"), { { "name", "Default" } }));
    // Only the colour differs: the cached image is reused as it is.
    track.add(textItem(2.0, 1.0, 1, QStringLiteral("HELLO"),
        { { "name", "Default" }, { "primarycolour", 0xFFFF0000u } }));
    // Another style name: drawn anew.
    track.add(textItem(3.0, 1.0, 2, QStringLiteral("HELLO"), { { "name", "Other" } }));
    TaroSubtitleOverlay overlay(&track, false);

    overlay.render(darkPicture(1.5, 320, 240));
    const qint64 first = overlay.cachedImages().first().cacheKey();
    overlay.render(darkPicture(2.5, 320, 240));
    // The same key although another item is now active: the cache goes by what the items say, not
    // by which item it is, and a colour alone does not count as a difference.
    QCOMPARE(overlay.cachedImages().first().cacheKey(), first);
    overlay.render(darkPicture(3.5, 320, 240));
    // Both images show the same word, so the changed key can only come from the style name.
    QVERIFY(overlay.cachedImages().first().cacheKey() != first);
}

// Laying out text with Qt's fonts needs a QGuiApplication, hence the GUI form of the macro. The
// moc file comes after the class because Q_OBJECT is used in a source file.
TARO_TEST_GUI_MAIN(TestOverlay)
#include "tst_overlay.moc"
