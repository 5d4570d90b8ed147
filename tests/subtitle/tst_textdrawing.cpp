/*
 * Renders subtitle items with TaroSubtitleOverlay::drawText and judges the images by size, by
 * pixel colour or by equality with a second drawing, so no reference picture is stored. The track
 * and overlay are shared by the tests, and init sets the font and geometry back and builds a new
 * overlay each time. The later tests check the HTML tag filter and the document class that loads
 * no resources on their own, and the final one checks an image tag through the whole drawing path.
 */
#include "subtitle/tarosubtitleitem.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletextdocument.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarotestenv.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// Qt::AlignBottom (0x40) together with Qt::AlignRight (0x02).
const uint kBottomRight = 0x42;

TaroSubtitleItem textItem(const QString &text, const QVariantMap &properties = QVariantMap())
{
    return TaroSubtitleItem::fromText(0.0, 1.0, 0, text, properties);
}

// The box of the pixels that are not transparent; null when there are none.
QRect ink(const QImage &image)
{
    // Rows are read as QRgb, so the image must have 32 bits per pixel. A null QRect united with
    // another gives the other, so the first pixel found needs no special case.
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) > 0)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// Alpha is left out, and the bound is inclusive for each channel: with a slack of 2, red 253 is
// still near 255.
bool near(QRgb a, QRgb b, int slack)
{
    return std::abs(qRed(a) - qRed(b)) <= slack && std::abs(qGreen(a) - qGreen(b)) <= slack
        && std::abs(qBlue(a) - qBlue(b)) <= slack;
}

} // namespace

class TestTextDrawing : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before each test function and each of its data rows, so a font scale
    // changed in one test does not reach the next.
    void init();

    void trailingBreaksAreDropped();
    void breaksAloneGiveNothing_data();
    void breaksAloneGiveNothing();
    void styleSizeIsClampedToTheDefault();
    void coloursFollowTheProperties_data();
    void coloursFollowTheProperties();
    void horizontalScaleStretchesGlyphs();
    void unusableScalesCountAsUnscaled_data();
    void unusableScalesCountAsUnscaled();
    void finalSizeFollowsPixelAspect_data();
    void finalSizeFollowsPixelAspect();
    void positionedItemIsLeftAligned();
    void unknownFamilyKeepsTheTrackFont();

    void markupKeepsOnlyTheFormatsTags_data();
    void markupKeepsOnlyTheFormatsTags();
    void documentLoadsNoResource();
    void imageTagDrawsOnlyItsText();

private:
    // The overlay is given a pointer to this track. Members are destroyed in reverse order, so
    // declaring the track first lets it outlive the overlay.
    TaroSubtitleTrack m_track;
    std::unique_ptr<TaroSubtitleOverlay> m_overlay;

    QImage draw(const TaroSubtitleItem &item, double fontSize = 18.0, int width = 400,
        double sx = 1.0, double sy = 1.0, double p = 1.0) const
    {
        return m_overlay->drawText(item, fontSize, width, sx, sy, p);
    }
};

void TestTextDrawing::init()
{
    m_track.setFont(QStringLiteral("Arial"), 1.0, false);
    m_track.setVideoGeometry(640, 480, 25.0, 1.0);
    m_overlay.reset(new TaroSubtitleOverlay(&m_track, false));
}

void TestTextDrawing::trailingBreaksAreDropped()
{
    const QImage two = draw(textItem(QStringLiteral("one<br>two")));
    const QImage three = draw(textItem(QStringLiteral("one<br>two<br>three")));
    // Leading blanks go, a line feed counts as a break, and the tail of breaks and white space
    // goes too, which leaves just the two lines.
    const QImage trailing = draw(textItem(QStringLiteral("  one\ntwo<br><br/>\n ")));
    QVERIFY(!two.isNull());
    // Shows that one more line does make the picture taller, so the equal sizes below prove the
    // trailing breaks were dropped.
    QVERIFY(three.height() > two.height());
    QCOMPARE(trailing.size(), two.size());
    QCOMPARE(trailing, two);
    // A line separator breaks like a line feed.
    QCOMPARE(
        draw(textItem(QStringLiteral("one") + QChar(QChar::LineSeparator) + QStringLiteral("two"))),
        two);
}

void TestTextDrawing::breaksAloneGiveNothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("drawn");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("white space") << QStringLiteral(" \n\t ") << false;
    QTest::newRow("breaks only") << QStringLiteral(" <br><br/>\n<br> ") << false;
    // The line feed between breaks in the row above is dropped with them, but a blank here counts
    // as content and keeps the picture.
    QTest::newRow("a space between breaks") << QStringLiteral("<br> <br>") << true;
    QTest::newRow("upper-case break stays") << QStringLiteral("<BR>") << true;
}

void TestTextDrawing::breaksAloneGiveNothing()
{
    QFETCH(QString, text);
    QFETCH(bool, drawn);
    QCOMPARE(!draw(textItem(text)).isNull(), drawn);
}

void TestTextDrawing::styleSizeIsClampedToTheDefault()
{
    // A 576-row script drawn on a 288-row picture: 100 x 0.5 = 50, at most 1.5 x 18 = 27.
    const QImage styled
        = draw(textItem(QStringLiteral("Sized"), { { TaroSubtitleProperty::fontSize, 100 } }), 18.0,
            400, 0.5, 0.5);
    const QImage at27 = draw(textItem(QStringLiteral("Sized")), 27.0, 400, 0.5, 0.5);
    const QImage at18 = draw(textItem(QStringLiteral("Sized")), 18.0, 400, 0.5, 0.5);
    QCOMPARE(styled, at27);
    QVERIFY(styled.height() > at18.height());
    // At least 0.7 x 18 = 12.6.
    const QImage tiny
        = draw(textItem(QStringLiteral("Sized"), { { TaroSubtitleProperty::fontSize, 2 } }), 18.0,
            400, 0.5, 0.5);
    QCOMPARE(tiny, draw(textItem(QStringLiteral("Sized")), 12.6, 400, 0.5, 0.5));
    // Within the bounds the style size times sy and the user's scale holds.
    m_track.setFont(QStringLiteral("Arial"), 1.2, false);
    // 40 x 0.5 x 1.2 = 24, between 12.6 and 27. The expected picture is drawn under the same 1.2,
    // so that factor applies to style sizes and not to the size passed in.
    const QImage scaled
        = draw(textItem(QStringLiteral("Sized"), { { TaroSubtitleProperty::fontSize, 40 } }), 18.0,
            400, 0.5, 0.5);
    QCOMPARE(scaled, draw(textItem(QStringLiteral("Sized")), 24.0, 400, 0.5, 0.5));
}

void TestTextDrawing::coloursFollowTheProperties_data()
{
    QTest::addColumn<QVariantMap>("properties");
    QTest::addColumn<QRgb>("glyph");
    QTest::addColumn<QRgb>("outline");
    QTest::newRow("defaults: white on black")
        << QVariantMap() << qRgb(255, 255, 255) << qRgb(0, 0, 0);
    QTest::newRow("back colour alone gives the outline")
        << QVariantMap { { "backcolour", 0xFF0000FFu } } << qRgb(255, 255, 255) << qRgb(0, 0, 255);
    QTest::newRow("outline colour wins over back colour")
        << QVariantMap { { "backcolour", 0xFF0000FFu }, { "outlinecolour", 0xFF00FF00u } }
        << qRgb(255, 255, 255) << qRgb(0, 255, 0);
    // Alpha 00 would make the glyphs invisible; the row wants them opaque, so the alpha of the
    // property must be ignored.
    QTest::newRow("transparent primary still opaque")
        << QVariantMap { { "primarycolour", 0x00FFFF00u } } << qRgb(255, 255, 0) << qRgb(0, 0, 0);
    // 0xFFFF0000 as int is -65536, and the text 65280 is 0x00FF00, so both values must pass
    // through a number conversion first.
    QTest::newRow("signed and text numbers convert")
        << QVariantMap { { "primarycolour", int(0xFFFF0000u) }, { "outlinecolour", "65280" } }
        << qRgb(255, 0, 0) << qRgb(0, 255, 0);
    // Text that is no number converts to 0, which is black; it does not bring back the default
    // white.
    QTest::newRow("no number is black")
        << QVariantMap { { "primarycolour", "pink" } } << qRgb(0, 0, 0) << qRgb(0, 0, 0);
}

void TestTextDrawing::coloursFollowTheProperties()
{
    QFETCH(QVariantMap, properties);
    QFETCH(QRgb, glyph);
    QFETCH(QRgb, outline);
    const QImage drawn = draw(textItem(QStringLiteral("HELLO"), properties), 30.0);
    QVERIFY(drawn.hasAlphaChannel());
    // Unpremultiplied ARGB is needed: in a premultiplied pixel with alpha 50 a white channel reads
    // 50, not 255, and would not be near the expected colour.
    const QImage image = drawn.convertToFormat(QImage::Format_ARGB32);
    int glyphPixels = 0;
    int softPixels = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(line[x]);
            if (alpha == 255 && near(line[x], glyph, 2))
                ++glyphPixels;
            // The soft edge of the outline lies away from the glyphs: outline colour only.
            if (alpha > 0 && alpha < 100) {
                QVERIFY2(near(line[x], outline, 4),
                    qPrintable(
                        QStringLiteral("pixel %1,%2 is %3").arg(x).arg(y).arg(line[x], 8, 16)));
                ++softPixels;
            }
        }
    }
    // The counts keep the test from passing on a blank picture, where the check on soft pixels
    // would never have run.
    QVERIFY(glyphPixels > 50);
    QVERIFY(softPixels > 50);
}

void TestTextDrawing::horizontalScaleStretchesGlyphs()
{
    const QString text = QStringLiteral("MMMMMMMM");
    // 0x41 is bottom and left, so both runs start at the same edge and only the glyph scale
    // changes between them.
    const QVariantMap left { { TaroSubtitleProperty::alignment, 0x41u } };
    QVariantMap narrow = left;
    narrow.insert(TaroSubtitleProperty::scaleX, 50);
    narrow.insert(TaroSubtitleProperty::scaleY, 100);
    const QRect plain = ink(draw(textItem(text, left), 30.0, 600));
    const QRect squeezed = ink(draw(textItem(text, narrow), 30.0, 600));
    // The glyphs are as high as before (the pixel size stays) and about half as wide.
    QVERIFY(qAbs(squeezed.height() - plain.height()) <= 2);
    // About 0.5 is expected, and the band leaves room for whole-pixel rounding. If neither picture
    // had ink, 0 / 0 is NaN, which fails both comparisons.
    const double ratio = double(squeezed.width()) / plain.width();
    QVERIFY2(ratio > 0.4 && ratio < 0.65, qPrintable(QString::number(ratio)));
}

void TestTextDrawing::unusableScalesCountAsUnscaled_data()
{
    // A QVariant column lets the rows carry an int, a double and text. The text converts to 0 and
    // so joins the zero row, while 100 is a percentage and already means unscaled.
    QTest::addColumn<QVariant>("scale");
    QTest::newRow("zero") << QVariant(0);
    QTest::newRow("negative") << QVariant(-50.0);
    QTest::newRow("not a number") << QVariant(QStringLiteral("wide"));
    QTest::newRow("hundred") << QVariant(100);
}

void TestTextDrawing::unusableScalesCountAsUnscaled()
{
    QFETCH(QVariant, scale);
    const QImage plain = draw(textItem(QStringLiteral("Scale")));
    QCOMPARE(draw(textItem(QStringLiteral("Scale"), { { "scalex", scale }, { "scaley", scale } })),
        plain);
}

void TestTextDrawing::finalSizeFollowsPixelAspect_data()
{
    QTest::addColumn<double>("p");
    QTest::newRow("square") << 1.0;
    QTest::newRow("wide pixels") << 1.5;
    QTest::newRow("tall pixels") << 0.75;
}

void TestTextDrawing::finalSizeFollowsPixelAspect()
{
    QFETCH(double, p);
    const int width = 400;
    const QImage square = draw(textItem(QStringLiteral("Aspect")), 18.0, width);
    // At double size the image is the layout width (2 x 400 - 10) plus the 6-pixel border.
    QCOMPARE(square.width(), (2 * width - 10 + 6) / 2);
    const QImage image = draw(textItem(QStringLiteral("Aspect")), 18.0, width, 1.0, 1.0, p);
    if (p > 1.0) {
        // Laid out wider, then narrowed back for the wide pixels.
        const int layout = int(std::floor((2 * width - 10) * p + 0.5));
        QCOMPARE(image.width(), int(std::floor((layout + 6) / 2 / p + 0.5)));
        QCOMPARE(image.height(), square.height());
    } else if (p < 1.0) {
        QCOMPARE(image.width(), square.width());
        // Tall pixels keep the width and shrink the height instead: at p = 0.75 a height of 40
        // would become 30.
        QCOMPARE(image.height(), int(std::floor(square.height() * p + 0.5)));
    } else {
        QCOMPARE(image, square);
    }
}

void TestTextDrawing::positionedItemIsLeftAligned()
{
    const QVariantMap right { { TaroSubtitleProperty::alignment, kBottomRight } };
    QVariantMap positioned = right;
    // The right-hand alignment stays in the map, so the position has to override it for the layout
    // inside the picture.
    positioned.insert(TaroSubtitleProperty::position, QPoint(10, 10));
    const QImage atRight = draw(textItem(QStringLiteral("Place"), right), 18.0, 600);
    const QImage atLeft = draw(textItem(QStringLiteral("Place"), positioned), 18.0, 600);
    QVERIFY(ink(atRight).left() > 300);
    QVERIFY(ink(atLeft).left() < 10);
}

void TestTextDrawing::unknownFamilyKeepsTheTrackFont()
{
    const QImage plain = draw(textItem(QStringLiteral("Family")));
    // Qt substitutes some family for an unknown name, which could change the glyphs; equal
    // pictures show that the track's font was kept.
    QCOMPARE(draw(textItem(QStringLiteral("Family"),
                 { { TaroSubtitleProperty::fontName, QStringLiteral("No Such Family 42") } })),
        plain);
}

void TestTextDrawing::markupKeepsOnlyTheFormatsTags_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("safe");
    QTest::newRow("kept tags in any case")
        << QStringLiteral(
               "<B>b</b><I>i</I><u>u</U><S>s</s><SUB>1</sub><sup>2</SUP><tt>t</tt><Q>q</q>")
        << QStringLiteral(
               "<b>b</b><i>i</i><u>u</u><s>s</s><sub>1</sub><sup>2</sup><tt>t</tt><q>q</q>");
    QTest::newRow("breaks") << QStringLiteral("a<br>b<BR/>c<br />d")
                            << QStringLiteral("a<br>b<br>c<br>d");
    // Attribute names become lower case and values get double quotes, whether they came bare, in
    // single or in double quotes; style and onload are left out.
    QTest::newRow("font keeps colour, face and size")
        << QStringLiteral(
               "<FONT Color=#ff0000 face='Sans' SIZE=\"4\" style=\"x\" onload=y>r</Font>")
        << QStringLiteral("<font color=\"#ff0000\" face=\"Sans\" size=\"4\">r</font>");
    QTest::newRow("image dropped, text kept")
        << QStringLiteral("<img src=\"/etc/passwd\">HELLO<IMG SRC=x />") << QStringLiteral("HELLO");
    // Only the tags go, not what stands between them, so the style rule p{} stays as plain text.
    QTest::newRow("styles and links dropped")
        << QStringLiteral("<link rel=stylesheet href=/dev/zero><style>p{}</style><span "
                          "style=\"background-image:url(/dev/zero)\">x</span>")
        << QStringLiteral("p{}x");
    QTest::newRow("attributes of kept tags dropped")
        << QStringLiteral("<b style=\"background-image:url(a.png)\">x</b>")
        << QStringLiteral("<b>x</b>");
    QTest::newRow("tables and paragraphs dropped")
        << QStringLiteral("<table background=a.png><tr><td>x</td></tr></table><p align=right>y</p>")
        << QStringLiteral("xy");
    // The comment is removed whole; if the filter took the tag inside it first, the closing arrow
    // would stay as text.
    QTest::newRow("comments and declarations dropped")
        << QStringLiteral("<!DOCTYPE html><!-- <img src=a> -->x<?xml a?>") << QStringLiteral("x");
    // Before a blank, a digit or the end of the text, a less-than sign opens no tag and is
    // escaped.
    QTest::newRow("a lone less-than is text")
        << QStringLiteral("1 < 2 <3 <") << QStringLiteral("1 &lt; 2 &lt;3 &lt;");
    QTest::newRow("an unclosed tag is text")
        << QStringLiteral("<img src=a") << QStringLiteral("&lt;img src=a");
    // The quotes decide where the tag ends. A double quote inside a single-quoted value must be
    // escaped, because the value is written back in double quotes.
    QTest::newRow("quoted greater-than stays in the value")
        << QStringLiteral("<font color=\"a>b\" face='x\"y'>z</font>")
        << QStringLiteral("<font color=\"a&gt;b\" face=\"x&quot;y\">z</font>");
    // Names are compared whole: bgsound, blink and body begin with b but are not the bold tag.
    QTest::newRow("names that only begin like kept tags")
        << QStringLiteral("<bgsound src=a><blink>x</blink><body background=a>")
        << QStringLiteral("x");
    // Existing entities are not escaped again, or the amp entity would show up on screen as
    // literal text.
    QTest::newRow("entities stay")
        << QStringLiteral("&lt;img&gt; &amp; &nbsp;") << QStringLiteral("&lt;img&gt; &amp; &nbsp;");
}

void TestTextDrawing::markupKeepsOnlyTheFormatsTags()
{
    QFETCH(QString, html);
    QFETCH(QString, safe);
    QCOMPARE(TaroSubtitleTextDocument::safeSubtitleHtml(html), safe);
}

void TestTextDrawing::documentLoadsNoResource()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("bright.png"));
    QImage bright(64, 64, QImage::Format_RGB32);
    bright.fill(Qt::white);
    QVERIFY(bright.save(path));

    // Even markup that bypasses the tag filter gets nothing from the disk.
    TaroSubtitleTextDocument document;
    const QUrl url = QUrl::fromLocalFile(path);
    document.setHtml(QStringLiteral("<img src=\"%1\">x").arg(url.toString()));
    QVERIFY(document.resource(QTextDocument::ImageResource, url).isNull());
    QVERIFY(document.resource(QTextDocument::ImageResource, QUrl(path)).isNull());
    // A plain document would have read the file.
    QTextDocument plain;
    // Without this control a null result above could just mean that the file was missing or
    // unreadable.
    QVERIFY(!plain.resource(QTextDocument::ImageResource, url).isNull());
}

void TestTextDrawing::imageTagDrawsOnlyItsText()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("bright.png"));
    QImage bright(64, 64, QImage::Format_RGB32);
    bright.fill(Qt::white);
    QVERIFY(bright.save(path));

    const QImage text = draw(textItem(QStringLiteral("HELLO")));
    // The bare path and the file URL must both leave exactly the picture of the text alone; a
    // loaded image would change it.
    QCOMPARE(draw(textItem(QStringLiteral("<img src=\"%1\">HELLO").arg(path))), text);
    QCOMPARE(
        draw(textItem(
            QStringLiteral("<img src=\"%1\">HELLO").arg(QUrl::fromLocalFile(path).toString()))),
        text);
}

TARO_TEST_GUI_MAIN(TestTextDrawing)
#include "tst_textdrawing.moc"
