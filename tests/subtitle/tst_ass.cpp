/*
 * Tests how ASS scripts turn into subtitle images, from tag conversion and libass frames to style
 * changes, margins, attached fonts, log messages and flushes. Sidecar cases build their text with
 * script(), defaultStyle() and dialogue(), load it through ScriptTrack and ask the track's
 * activeItems() for a moment. The answer is then measured with inkBounds() or compared by image
 * cache key. Stream cases go through setFormat(), loadHeader() and addText() in that order,
 * because the header must supply the script before a packet's event can join it. Geometry is set
 * before the script is loaded in both.
 */
#include "subtitle/tarosubtitleass.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <ass/ass.h>

#include <cstdarg>
#include <memory>

namespace {

// A script of one style and the given events; outline and shadow off so glyphs measure clean.
QByteArray script(const QByteArray &style, const QByteArray &events,
    const QByteArray &playRes = "PlayResX: 384\nPlayResY: 288\n")
{
    // The two Format lines fix the field order that defaultStyle() and dialogue() write by
    // position, so a field added here needs a value there too. `style` comes without a line end,
    // while `events` brings its own after each line.
    return "[Script Info]\nScriptType: v4.00+\n" + playRes
        + "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
          "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
          "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
          "Encoding\n"
        + style
        + "\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
          "Effect, Text\n"
        + events;
}

// Alignment follows the numeric keypad: 2 is bottom centre, 1 bottom left, 5 the middle. Colours
// are &HAABBGGRR with 00 as opaque, so the text is solid white. The three margins are 10 script
// units each, which is how far from the edge aligned text begins.
QByteArray defaultStyle(const QByteArray &name = "Default", const QByteArray &font = "Arial",
    int size = 16, int alignment = 2)
{
    return "Style: " + name + "," + font + "," + QByteArray::number(size)
        + ",&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,"
        + QByteArray::number(alignment) + ",10,10,10,0";
}

// Times are h:mm:ss.cc, in hundredths of a second: "0:00:01.01" is 1010 ms. The zero margins leave
// those of the style in force, and since the text is the last field it may hold commas.
QByteArray dialogue(const QByteArray &start, const QByteArray &end, const QByteArray &text,
    const QByteArray &style = "Default")
{
    return "Dialogue: 0," + start + "," + end + "," + style + ",,0,0,0,," + text + "\n";
}

// A track showing the script on a canvas, as a sidecar file is loaded.
struct ScriptTrack
{
    // Runs the whole load in one go; a failed parse only shows in `parsed`, so tests check that
    // before they look at images. `aspect` is the pixel aspect of the canvas, and a screen size of
    // 0 x 0 stands for no known screen.
    ScriptTrack(const QByteArray &bytes, int width, int height, double aspect, double scale = 1.0,
        bool uniform = false, int screenWidth = 0, int screenHeight = 0)
    {
        // Font, screen and geometry go in before parse(), so that they are known when the styles
        // are read: defaultStyleAdjusted() looks at the styles straight after loading.
        track.setFont(QStringLiteral("DejaVu Sans"), scale, uniform);
        track.setScreenSize(screenWidth, screenHeight);
        track.setVideoGeometry(width, height, 25.0, 1.0);
        track.setCanvasGeometry(width, height, aspect);
        auto owned = std::make_unique<TaroSubtitleASS>(&track);
        // Taken before the move below, which leaves `owned` empty.
        format = owned.get();
        track.adoptFormat(std::move(owned));
        track.lineReader().setData(bytes);
        parsed = track.parse();
    }
    TaroSubtitleTrack track;
    // Borrowed from the track, which holds the format after adoptFormat(); valid only while the
    // track keeps it.
    TaroSubtitleASS *format = nullptr;
    bool parsed = false;
};

// The canvas rectangle that holds every visible pixel of the items.
QRect inkBounds(const QList<TaroSubtitleItem> &items)
{
    // Starts as a null rectangle, and uniting with that gives the other one unchanged. When no
    // pixel is visible the result stays empty, which callers can test with isEmpty().
    QRect bounds;
    for (const TaroSubtitleItem &item : items) {
        const QImage image = item.image();
        for (int y = 0; y < image.height(); ++y) {
            // Reading the line as QRgb relies on 32-bit images, which frameImages() checks to be
            // ARGB32.
            const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                // Any alpha above 0 counts, faint antialiased edges included. The image's offset
                // moves its own coordinates to the canvas: pixel (1, 0) of an image at (3, 4) is
                // canvas (4, 4).
                if (qAlpha(line[x]) > 0)
                    bounds |= QRect(image.offset().x() + x, image.offset().y() + y, 1, 1);
            }
        }
    }
    return bounds;
}

// The callback takes a va_list as libass hands it over, so this packs ordinary arguments into one.
void callMessage(int level, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    assMessageCallback(level, format, arguments, nullptr);
    va_end(arguments);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one of the same name, which runs once per row.
class TestAss : public QObject
{
    Q_OBJECT

private slots:
    void htmlTags_data();
    void htmlTags();
    void frameImages();
    void rendersWithCacheAndRounding();
    void timeWithoutEventsDropsCache();
    void defaultStyleAdjusted_data();
    void defaultStyleAdjusted();
    void margins_data();
    void margins();
    void fontScaleAndPixelAspect_data();
    void fontScaleAndPixelAspect();
    void attachments_data();
    void attachments();
    void messages();
    void streamEvents();
    void sidecarKeepsEventsThroughFlush();
    void rejectsNoScript();
};

void TestAss::htmlTags_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("bold and underline") << QByteArray("<b>bold</b> and <u>more</u>")
                                        << QByteArray("{\\b1}bold{\\b0} and {\\u1}more{\\u0}");
    // Tags match in either case and come out in lower case. Only b, i, u and s have rows that
    // convert; a font tag passes through as text.
    QTest::newRow("upper case closing, font kept")
        << QByteArray("<i>Hi</I> <font color=red>x</font>")
        << QByteArray("{\\i1}Hi{\\i0} <font color=red>x</font>");
    QTest::newRow("strike") << QByteArray("<S>a</s>") << QByteArray("{\\s1}a{\\s0}");
    // A blank before the closing bracket makes it no tag, so both ends stay as written.
    QTest::newRow("blank inside the tag") << QByteArray("<B >x</B >") << QByteArray("<B >x</B >");
    QTest::newRow("unclosed at the end") << QByteArray("x <b") << QByteArray("x <b");
    // Override blocks already in the text are kept as they are.
    QTest::newRow("no tags") << QByteArray("{\\an8}top") << QByteArray("{\\an8}top");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestAss::htmlTags()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(htmlTagsToAssTags(text), expected);
}

void TestAss::frameImages()
{
    // Coverage of a 2 x 2 glyph bitmap, row by row: full, none, about half, barely any.
    unsigned char first[4] = { 255, 0, 128, 1 };
    unsigned char second[1] = { 255 };
    // An image without width sits between the two real ones. It must be passed over without ending
    // the walk along `next`, hence two images from a list of three.
    ASS_Image empty {};
    empty.w = 0;
    empty.h = 3;
    empty.bitmap = second;
    ASS_Image last {};
    last.w = 1;
    last.h = 1;
    last.stride = 1;
    last.bitmap = second;
    last.color = 0x00FF0000; // opaque green
    last.dst_x = 7;
    last.dst_y = 9;
    empty.next = &last;
    ASS_Image red {};
    red.w = 2;
    red.h = 2;
    red.stride = 2;
    red.bitmap = first;
    // libass colours are RGBA with the last byte as transparency, so 0x80 leaves an opacity of 255
    // - 128 = 127, the factor in the sums below.
    red.color = 0xFF000080; // red, transparency 128
    red.dst_x = 3;
    red.dst_y = 4;
    red.next = &empty;

    const QList<QImage> images = TaroSubtitleASS::imagesFromFrame(&red);
    QCOMPARE(images.size(), 2);
    const QImage image = images.at(0);
    QCOMPARE(image.format(), QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(2, 2));
    QCOMPARE(image.offset(), QPoint(3, 4));
    QCOMPARE(image.pixel(0, 0), 0x7FFF0000u); // 255 * 127 / 255
    // Zero coverage gives an all-zero pixel, unlike coverage 1 below, whose alpha also comes to 0
    // but which keeps its red.
    QCOMPARE(image.pixel(1, 0), 0u);
    QCOMPARE(image.pixel(0, 1), 0x3FFF0000u); // 128 * 127 / 255 = 63
    QCOMPARE(image.pixel(1, 1), 0x00FF0000u); // 1 * 127 / 255 = 0, colour kept
    const uchar *bytes = image.constBits();
    QCOMPARE(int(bytes[0]), 0x00); // B, G, R, alpha in memory
    QCOMPARE(int(bytes[2]), 0xFF);
    QCOMPARE(int(bytes[3]), 0x7F);
    QCOMPARE(images.at(1).pixel(0, 0), 0xFF00FF00u);
    QCOMPARE(images.at(1).offset(), QPoint(7, 9));
    // A null frame means nothing to show and gives an empty list.
    QVERIFY(TaroSubtitleASS::imagesFromFrame(nullptr).isEmpty());
}

void TestAss::rendersWithCacheAndRounding()
{
    // The event lasts from 1000 to 1010 ms, short enough for a single millisecond of rounding to
    // decide whether it is shown.
    ScriptTrack t(
        script(defaultStyle(), dialogue("0:00:01.00", "0:00:01.01", "Hello")), 640, 360, 1.0);
    QVERIFY(t.parsed);
    QVERIFY(t.track.items().isEmpty()); // the script stays inside libass

    // 0.9996 s is asked as 1000 ms (rounded), 0.9994 s as 999 ms.
    QVERIFY(t.track.activeItems(0.9994).isEmpty());
    const QList<TaroSubtitleItem> first = t.track.activeItems(0.9996);
    QVERIFY(!first.isEmpty());
    // Asked as 1001 ms, still within the event, so libass has the same picture to give.
    const QList<TaroSubtitleItem> items = t.track.activeItems(1.0006);
    QCOMPARE(items.size(), first.size());
    // The item starts at the exact time asked, not at the rounded one or at the event's start, and
    // lasts a fixed half second.
    QCOMPARE(items.first().start(), 1.0006);
    QCOMPARE(items.first().duration(), 0.5);
    // Numbering runs on across calls: if the first answer held n items, with indexes 0 to n - 1,
    // this one begins at n.
    QCOMPARE(items.first().index(), first.size());
    // Unchanged frame: the cached images come again with new indexes.
    for (int i = 0; i < items.size(); ++i)
        QCOMPARE(items.at(i).image().cacheKey(), first.at(i).image().cacheKey());
    // 1011 ms lies past the event's end at 1010 ms.
    QVERIFY(t.track.activeItems(1.011).isEmpty());

    // White text, bottom centre of the canvas.
    const QRect ink = inkBounds(items);
    // Below row 270 of 360, thus in the lowest quarter.
    QVERIFY2(ink.center().y() > 360 * 3 / 4, qPrintable(QString::number(ink.center().y())));
    QVERIFY(qAbs(ink.center().x() - 320) < 40);
    QCOMPARE(qRed(items.first().image().pixel(items.first().image().width() / 2, 0)) | 0xFF, 0xFF);
}

void TestAss::timeWithoutEventsDropsCache()
{
    ScriptTrack t(script(defaultStyle(),
                      dialogue("0:00:01.00", "0:00:02.00", "One")
                          + dialogue("0:00:03.00", "0:00:04.00", "One")),
        640, 360, 1.0);
    QVERIFY(t.parsed);
    const QList<TaroSubtitleItem> first = t.track.activeItems(1.5);
    QVERIFY(!first.isEmpty());
    // This call in the gap matters: the empty answer is what drops the cached images before the
    // same text comes back.
    QVERIFY(t.track.activeItems(2.5).isEmpty());
    // The same picture again is converted anew, whatever libass reports.
    const QList<TaroSubtitleItem> again = t.track.activeItems(3.5);
    QCOMPARE(again.size(), first.size());
    // A new cache key shows the image was built again, while the comparison below shows its pixels
    // are equal.
    QVERIFY(again.first().image().cacheKey() != first.first().image().cacheKey());
    QCOMPARE(again.first().image(), first.first().image());
}

void TestAss::defaultStyleAdjusted_data()
{
    QTest::addColumn<QByteArray>("style");
    QTest::addColumn<QString>("font");
    QTest::addColumn<double>("size");
    QTest::newRow("Default Arial 16: family and size 30")
        << defaultStyle("Default", "Arial", 16) << QStringLiteral("DejaVu Sans") << 30.0;
    QTest::newRow("Default Arial 24: family only")
        << defaultStyle("Default", "Arial", 24) << QStringLiteral("DejaVu Sans") << 24.0;
    // Style name and font name must both match for a change, and the style name is compared with
    // case.
    QTest::newRow("other case of the name")
        << defaultStyle("default", "Arial", 16) << QStringLiteral("Arial") << 16.0;
    QTest::newRow("other font") << defaultStyle("Default", "Verdana", 16)
                                << QStringLiteral("Verdana") << 16.0;
}

void TestAss::defaultStyleAdjusted()
{
    QFETCH(QByteArray, style);
    QFETCH(QString, font);
    QFETCH(double, size);
    // 1280 x 720, pixel aspect 1, scale 1, screen 1080 rows: 0.75 x 720 / 18 = 30.
    ScriptTrack t(script(style, QByteArray()), 1280, 720, 1.0, 1.0, false, 1920, 1080);
    // A script with styles but no events still counts as parsed.
    QVERIFY(t.parsed);
    const ASS_Track *parsed = t.format->script();
    QVERIFY(parsed && parsed->n_styles > 0);
    // The script's own style comes after libass's built-in one.
    const ASS_Style &chosen = parsed->styles[parsed->n_styles - 1];
    QCOMPARE(QString::fromUtf8(chosen.FontName), font);
    QCOMPARE(chosen.FontSize, size);
}

void TestAss::margins_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("uniform");
    QTest::addColumn<int>("screenWidth");
    QTest::addColumn<int>("screenHeight");
    QTest::addColumn<int>("minLeft"); // left edge of left-aligned text at least
    QTest::addColumn<int>("maxLeft");
    // k = 4/3, W > H k = 1440: 240 on each side.
    QTest::newRow("16:9 canvas on a 4:3 screen")
        << 1920 << 1080 << false << 1024 << 768 << 240 << 300;
    // Same canvas and screen as above, so only the flag takes the 240 pixels away.
    QTest::newRow("uniform: no margins") << 1920 << 1080 << true << 1024 << 768 << 0 << 60;
    QTest::newRow("no screen: no margins") << 1920 << 1080 << false << 0 << 0 << 0 << 60;
}

void TestAss::margins()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, uniform);
    QFETCH(int, screenWidth);
    QFETCH(int, screenHeight);
    QFETCH(int, minLeft);
    QFETCH(int, maxLeft);
    // The style is not called "Default", which keeps the style adjustment out of the way. PlayRes
    // equals the canvas, so a script unit is one pixel, and alignment 1 puts the ink's left edge
    // at the margin being measured.
    ScriptTrack t(script(defaultStyle("Main", "DejaVu Sans", 20, 1),
                      dialogue("0:00:00.00", "0:00:05.00", "Left", "Main"),
                      "PlayResX: 1920\nPlayResY: 1080\n"),
        width, height, 1.0, 1.0, uniform, screenWidth, screenHeight);
    QVERIFY(t.parsed);
    const QRect ink = inkBounds(t.track.activeItems(1.0));
    QVERIFY(!ink.isEmpty());
    QVERIFY2(
        ink.left() >= minLeft && ink.left() <= maxLeft, qPrintable(QString::number(ink.left())));
}

void TestAss::fontScaleAndPixelAspect_data()
{
    QTest::addColumn<double>("aspect");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("heightRatio"); // ink height against aspect 1, scale 1
    QTest::addColumn<double>("shapeRatio"); // (width / height) against aspect 1, scale 1
    // Below aspect 1 the height stays and the width grows to 1 / 0.75 = 1.33 times. Above 1 the
    // height grows by the aspect and the width stays: 1.5 x 1 / 1.5 = 1.
    QTest::newRow("aspect 0.75: font scale 1") << 0.75 << 1.0 << 1.0 << 1.0 / 0.75;
    QTest::newRow("aspect 1.5: font scale 1.5") << 1.5 << 1.0 << 1.5 << 1.0 / 1.5;
    // Wide output pixels (anamorphic) need narrower glyphs in pixels, never wider.
    QTest::newRow("anamorphic aspect 2") << 2.0 << 1.0 << 2.0 << 0.5;
    QTest::newRow("scale 2") << 1.0 << 2.0 << 2.0 << 1.0;
}

void TestAss::fontScaleAndPixelAspect()
{
    QFETCH(double, aspect);
    QFETCH(double, scale);
    QFETCH(double, heightRatio);
    QFETCH(double, shapeRatio);
    // Alignment 5 centres the text, so it has room to grow on all sides without leaving the
    // canvas. The plain track gives the base for the ratios, which spares the test fixed glyph
    // sizes.
    const QByteArray bytes = script(defaultStyle("Main", "DejaVu Sans", 20, 5),
        dialogue("0:00:00.00", "0:00:05.00", "HHHH", "Main"), "PlayResX: 640\nPlayResY: 480\n");
    ScriptTrack plain(bytes, 640, 480, 1.0);
    ScriptTrack tried(bytes, 640, 480, aspect, scale);
    QVERIFY(plain.parsed && tried.parsed);
    const QRect a = inkBounds(plain.track.activeItems(1.0));
    const QRect b = inkBounds(tried.track.activeItems(1.0));
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    const double heights = double(b.height()) / a.height();
    // Dividing width by height first cancels an even enlargement, so "scale 2" expects 1 here and
    // 2 for the height.
    const double shapes = (double(b.width()) / b.height()) / (double(a.width()) / a.height());
    // The tolerances are relative, 0.24 for an expected 2.0, because a pixel of rounding weighs
    // noticeably on letters this small.
    QVERIFY2(
        qAbs(heights - heightRatio) < 0.12 * heightRatio, qPrintable(QString::number(heights)));
    QVERIFY2(qAbs(shapes - shapeRatio) < 0.15 * shapeRatio, qPrintable(QString::number(shapes)));
}

void TestAss::attachments_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("fileName");
    // The name the font is expected under; an empty one means the attachment is not taken.
    QTest::addColumn<QString>("registered");
    QTest::newRow("ttf") << "application/x-font-ttf"
                         << "a.ttf"
                         << "a.ttf";
    QTest::newRow("other case") << "Application/X-Font-TTF"
                                << "b.ttf"
                                << "b.ttf";
    QTest::newRow("truetype") << "application/x-truetype-font"
                              << "c.ttf"
                              << "c.ttf";
    QTest::newRow("font-truetype") << "application/x-font-truetype"
                                   << "d.ttf"
                                   << "d.ttf";
    QTest::newRow("opentype is not taken") << "application/vnd.ms-opentype"
                                           << "e.otf"
                                           << "";
    // The folders are stripped, so an attachment's name cannot point to another place.
    QTest::newRow("a path is only a name") << "application/x-font-ttf"
                                           << "../../tmp/f.ttf"
                                           << "f.ttf";
}

void TestAss::attachments()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, fileName);
    QFETCH(QString, registered);
    // Needs the DejaVu fonts installed at this path; without them every row fails here.
    QFile font(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    QVERIFY(font.open(QIODevice::ReadOnly));
    const QByteArray data = font.readAll();
    TaroSubtitleTrack track;
    TaroSubtitleASS format(&track);
    // Before any header, as a media input hands them over.
    format.addAttachment(data, mimeType, fileName);
    QCOMPARE(
        format.attachedFonts(), registered.isEmpty() ? QStringList() : QStringList { registered });
}

void TestAss::messages()
{
    // Must exist before the calls below to record what they log.
    TaroRecordingLogger logger;
    callMessage(0, "fatal %d", 7);
    callMessage(1, "error %s", "x");
    callMessage(6, "verbose");
    // Only level 0 gets through; even level 1, an error, is left out. The number in the text shows
    // that the arguments were formatted in.
    QCOMPARE(logger.messages("av-ass"), QStringList { QStringLiteral("fatal 7") });
    // Even a fatal message of libass is logged as mere information.
    QCOMPARE(logger.records().first().level, int(TaroLogInfo));
}

void TestAss::streamEvents()
{
    TaroSubtitleTrack track;
    track.setVideoGeometry(640, 360, 25.0, 1.0);
    track.setCanvasGeometry(320, 180, 1.0);
    // Picks the ASS format by name, which is what makes the static_cast further down valid.
    QVERIFY(track.setFormat(QStringLiteral("ass")));
    QVERIFY(track.loadHeader(script(defaultStyle("Main", "DejaVu Sans", 20), QByteArray())));
    // The output picture is the canvas, not the video.
    QCOMPARE(track.canvasWidth(), 320);
    // Events of a stream carry no times: the packet's go along.
    track.addText(2.0, 1.5, "1,0,Main,,0,0,0,,<i>Hello</i>");
    QVERIFY(track.items().isEmpty());
    QVERIFY(track.activeItems(1.9).isEmpty());
    QVERIFY(!track.activeItems(2.0).isEmpty());
    QVERIFY(!track.activeItems(3.4).isEmpty());
    QVERIFY(track.activeItems(3.5).isEmpty());
    // A repeat of a read order (a replay after a seek) is dropped by libass.
    auto *format = static_cast<TaroSubtitleASS *>(track.format());
    track.addText(2.0, 1.5, "1,0,Main,,0,0,0,,<i>Hello</i>");
    QCOMPARE(format->eventCount(), 1);
    // A preview's flush drops a stream's events; the next packets bring them back.
    track.flush();
    QCOMPARE(format->eventCount(), 0);
    QVERIFY(track.activeItems(2.5).isEmpty());
    // Read order 1 is taken again, so the flush has to forget the read orders seen as well as the
    // events.
    track.addText(2.0, 1.5, "1,0,Main,,0,0,0,,Hello");
    QVERIFY(!track.activeItems(2.5).isEmpty());
    QVERIFY(!track.atEnd());
}

// A sidecar's events are read once from the file and no packet would bring them back, so here a
// flush must leave them in place, unlike in streamEvents().
void TestAss::sidecarKeepsEventsThroughFlush()
{
    ScriptTrack t(
        script(defaultStyle(), dialogue("0:00:01.00", "0:00:02.00", "Kept")), 640, 360, 1.0);
    QVERIFY(t.parsed);
    QCOMPARE(t.format->eventCount(), 1);
    t.track.flush();
    QCOMPARE(t.format->eventCount(), 1);
    QVERIFY(!t.track.activeItems(1.5).isEmpty());
}

void TestAss::rejectsNoScript()
{
    TaroSubtitleTrack track;
    track.setCanvasGeometry(320, 180, 1.0);
    QVERIFY(track.setFormat(QStringLiteral("ass")));
    // An empty header fails to load, and the track then reports its end and ignores events instead
    // of waiting for a script.
    QVERIFY(!track.loadHeader(QByteArray()));
    QVERIFY(track.atEnd());
    track.addText(1.0, 1.0, "1,0,Default,,0,0,0,,x");
    QVERIFY(track.activeItems(1.5).isEmpty());
    // A format without a script takes no events either.
    TaroSubtitleASS format(&track);
    TaroSubtitleLineReader reader;
    // The line itself is well formed, so the refusal comes from the lack of a script and not from
    // the text.
    reader.setData("Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,x\n");
    TaroSubtitleItem item;
    QVERIFY(!format.readItem(reader, 0, item));
}

// The moc output is included at the end because the Q_OBJECT class is declared in this source file
// and has to be known first.
TARO_TEST_MAIN(TestAss)
#include "tst_ass.moc"
