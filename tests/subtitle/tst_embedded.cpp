/*
 * Checks how subtitle records become items of a TaroSubtitleTrack, and what the track shows at a
 * given moment. The first tests build FFmpeg structures by hand: a codec context, palette
 * rectangles and a subtitle record are passed straight to addDecodedSubtitle, so no media file is
 * needed. The later ones write subtitle files, put them into clips with a video stream, run these
 * through TaroAvInput by feed() and look for bright pixels before, during and after the subtitle's
 * time. The hand-built records only point into memory of the test's local objects, so those must
 * outlive the calls that read them.
 */
#include "av/taroavinput.h"
#include "av/tarosubtitlecodec.h"
#include "subtitle/tarosubtitleass.h"
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/taromediafixtures.h"
#include "support/taroheapinuse.h"
#include "support/tarotestenv.h"
#include "support/tarovobsubfixture.h"

#include <QtTest>

#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
}

using TaroMediaFixtures::makeClip;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const QStringList kX264 { "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" };

// A decoder context of the codec without a stream, as the media input binds one.
struct FakeCodec
{
    // Width, height and header stay 0 or empty unless a test needs them; the canvas and ASS tests
    // depend on that difference. The header is copied into av_mallocz memory because FFmpeg
    // releases subtitle_header with its own free function along with the context. The one extra
    // byte leaves a terminating zero that subtitle_header_size does not count.
    FakeCodec(AVCodecID id, int width = 0, int height = 0, const QByteArray &header = {})
        : codec(nullptr, nullptr, false)
    {
        AVCodecContext *context = avcodec_alloc_context3(nullptr);
        context->codec_type = AVMEDIA_TYPE_SUBTITLE;
        context->codec_id = id;
        context->width = width;
        context->height = height;
        if (!header.isEmpty()) {
            context->subtitle_header = static_cast<uint8_t *>(av_mallocz(header.size() + 1));
            memcpy(context->subtitle_header, header.constData(), header.size());
            context->subtitle_header_size = header.size();
        }
        codec.setContext(context, true);
    }
    TaroSubtitleCodec codec;
};

// One palette bitmap rectangle (w x h of value 1, colour 1 opaque white) on the test's memory.
struct Bitmap
{
    // The buffer has linesize x h bytes, so Bitmap(5, 6, 3, 2, 8) gets 16 bytes with 5 bytes of
    // padding in each row. The width isn't checked against linesize, which lets a test build rows
    // that are too short. The rectangle points into this object's own palette and pixels, so a
    // copied Bitmap would still refer to the first one.
    Bitmap(int x, int y, int w, int h, int linesize)
        : pixels(linesize * h, char(1))
    {
        // Palette entries are ARGB words: value 0 is fully transparent, 1 opaque white, and 2 red
        // with alpha 0x80.
        palette[0] = 0;
        palette[1] = 0xFFFFFFFF;
        palette[2] = 0x80FF0000;
        rect.type = SUBTITLE_BITMAP;
        rect.x = x;
        rect.y = y;
        rect.w = w;
        rect.h = h;
        rect.nb_colors = 3;
        rect.data[0] = reinterpret_cast<uint8_t *>(pixels.data());
        rect.data[1] = reinterpret_cast<uint8_t *>(palette);
        rect.linesize[0] = linesize;
    }
    QByteArray pixels;
    quint32 palette[3];
    AVSubtitleRect rect {};
};

// A subtitle record over the given rectangles; the test owns everything, nothing is freed.
struct Subtitle
{
    // FFmpeg counts pts in microseconds, but the display times in milliseconds relative to pts:
    // 1.5 s is stored as 1500000 beside an end of 3000. The record's rects pointer leads into the
    // member vector, so that vector must not be resized afterwards. An empty list gives a record
    // with num_rects 0.
    Subtitle(double seconds, uint startMs, uint endMs, QList<AVSubtitleRect *> list)
        : rects(list.toVector())
    {
        subtitle.pts = qint64(seconds * 1000000);
        subtitle.start_display_time = startMs;
        subtitle.end_display_time = endMs;
        subtitle.num_rects = uint(rects.size());
        subtitle.rects = rects.data();
    }
    QVector<AVSubtitleRect *> rects;
    AVSubtitle subtitle {};
};

// Where bright pixels of the visible items lie on the canvas; empty when none.
QRect brightArea(const QList<TaroSubtitleItem> &items)
{
    // Converting to ARGB32 first lets indexed and true colour images be read alike. Both
    // thresholds matter: the black outline fails the grey test, and faint edge pixels fail the
    // alpha test. Each hit is a 1 x 1 rectangle moved by the image's offset, and the union of them
    // grows from a null rectangle.
    QRect area;
    for (const TaroSubtitleItem &item : items) {
        const QImage image = item.image().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) > 128 && qGray(pixel) > 200)
                    area |= QRect(image.offset() + QPoint(x, y), QSize(1, 1));
            }
        }
    }
    return area;
}

// Feeds every packet of the file's chosen subtitle stream to the track, as a media session does.
bool feed(const QString &path, TaroSubtitleTrack &track)
{
    // The track has to be set before openDecoders(), which prepares the decoders for it. The
    // decoded frames themselves are ignored: the loop runs until NoFrame so that the whole file
    // has been read. The track belongs to the caller and outlives the input, which goes at the end
    // of this function.
    TaroAvInput input(QUrl::fromLocalFile(path));
    if (!input.open() || !input.videoCodec())
        return false;
    input.setSubtitleTrack(&track, false);
    if (!input.openDecoders())
        return false;
    while (input.decodeNext() != TaroAvInput::NoFrame) { }
    return true;
}

// Returns the full path, or a null string when the file can't be opened or takes fewer bytes than
// given. The file is flushed and closed as it goes out of scope, so another process can read it as
// soon as this returns.
QString writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = TaroTest::dataRoot() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

// One event from 1 to 2 s. Alignment 8 in the style puts it at the top centre, which is why the
// ASS row of streams_data looks in the top 60 of 180 rows while the SubRip and mov_text rows look
// in the bottom 60.
QByteArray assScript()
{
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n[V4+ Styles]\n"
           "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
           "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
           "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
           "Style: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,"
           "100,0,0,1,1,0,8,10,10,10,1\n\n[Events]\n"
           "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,WWWWWW\n";
}

} // namespace

// Qt Test runs each private slot as a test; a slot with the suffix _data fills the table whose
// rows the slot of the same name is run with, once per row.
class TestEmbedded : public QObject
{
    Q_OBJECT

private slots:
    void bitmapToImage();
    void bitmapRefusals();
    void decodedTimes_data();
    void decodedTimes();
    void bitmapCanvas_data();
    void bitmapCanvas();
    void newerPictureIsolates();
    void textRectangles();
    void assWithoutHeaderEnds();
    void packetsWithoutFormat();
    void badPacketThenGood();
    void streams_data();
    void streams();
    void longStreamKeepsMemory();
};

void TestEmbedded::bitmapToImage()
{
    // Rows lie 8 bytes apart although the picture is 3 wide, so pixel (2, 1) is byte 8 + 2 = 10. A
    // conversion that packed rows by width would look at byte 3 + 2 = 5, find value 1 and give
    // white instead of the red expected below.
    Bitmap bitmap(5, 6, 3, 2, 8);
    bitmap.pixels[8 + 2] = 2; // row 1, column 2
    bitmap.pixels[7] = 2; // padding past the width: never read
    const QImage image = subtitleBitmapToImage(&bitmap.rect);
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    QCOMPARE(image.size(), QSize(3, 2));
    QCOMPARE(image.pixel(0, 0), 0xFFFFFFFFu);
    QCOMPARE(image.pixel(2, 1), 0x80FF0000u);
    QCOMPARE(image.pixelIndex(2, 0), 1);
    // Entry 0 is used by no pixel here, but the table must keep it, or the indices 1 and 2 would
    // point at the wrong colours.
    QCOMPARE(image.colorTable().value(0), 0u);
}

void TestEmbedded::bitmapRefusals()
{
    // Each case starts from a valid 3 x 2 bitmap and spoils one thing, so a null image can only
    // come from that. The type is refused even though the pixel data is intact.
    Bitmap text(0, 0, 3, 2, 3);
    text.rect.type = SUBTITLE_TEXT;
    QVERIFY(subtitleBitmapToImage(&text.rect).isNull());
    Bitmap noColours(0, 0, 3, 2, 3);
    noColours.rect.nb_colors = 0;
    QVERIFY(subtitleBitmapToImage(&noColours.rect).isNull());
    // With 2 bytes a row for 3 pixels the buffer holds 4 bytes, and pixel (2, 1) would be byte 2 +
    // 2 = 4, one past its end.
    Bitmap shortLines(0, 0, 3, 2, 2);
    QVERIFY(subtitleBitmapToImage(&shortLines.rect).isNull());
    QVERIFY(subtitleBitmapToImage(nullptr).isNull());
}

void TestEmbedded::decodedTimes_data()
{
    // The duration is the end less the start, not the end itself: 500 and 1500 ms give 1 s. For
    // 300 and 0 the unsigned subtraction would wrap to about 4.29 billion ms, so this pair needs
    // its own case and gets 5 s.
    QTest::addColumn<uint>("startMs");
    QTest::addColumn<uint>("endMs");
    QTest::addColumn<double>("duration");
    QTest::newRow("2 s") << 0u << 2000u << 2.0;
    QTest::newRow("delayed start") << 500u << 1500u << 1.0;
    QTest::newRow("DVB without end: 5 s") << 300u << 0u << 5.0;
    QTest::newRow("longer than 5 s: 5 s") << 0u << 9000u << 5.0;
    QTest::newRow("equal times: never shown") << 400u << 400u << 0.0;
}

void TestEmbedded::decodedTimes()
{
    QFETCH(uint, startMs);
    QFETCH(uint, endMs);
    QFETCH(double, duration);
    TaroSubtitleTrack track;
    track.setVideoGeometry(720, 576, 25.0, 1.0);
    FakeCodec dvb(AV_CODEC_ID_DVB_SUBTITLE);
    Bitmap bitmap(10, 20, 4, 4, 4);
    Subtitle subtitle(10.0, startMs, endMs, { &bitmap.rect });
    QVERIFY(track.addDecodedSubtitle(&subtitle.subtitle, &dvb.codec));
    QCOMPARE(track.items().size(), 1);
    const TaroSubtitleItem item = track.items().first();
    // The start is pts plus the start delay: the DVB row gives 10.0 + 0.3 = 10.3 s. The tolerance
    // allows for rounding in the sum.
    QVERIFY(qAbs(item.start() - (10.0 + startMs * 0.001)) < 1e-9);
    QVERIFY(qAbs(item.duration() - duration) < 1e-9);
    QCOMPARE(item.image().offset(), QPoint(10, 20));
    QVERIFY(item.properties().value(TaroSubtitleProperty::isolate).toBool());
    // An item is active at the very moment it starts, unless its duration is 0. Such an item is
    // still added to the track, as the size check above shows, but activeItems() leaves it out.
    QCOMPARE(track.activeItems(item.start()).size(), duration > 0 ? 1 : 0);
}

void TestEmbedded::bitmapCanvas_data()
{
    // The codec id travels as an int, which Qt's test tables know without registering the FFmpeg
    // enum. The aspect tells the cases apart as well: the DVB rows expect 1.0, while the DVD and
    // PGS rows keep the video's 1.5.
    QTest::addColumn<int>("codecId");
    QTest::addColumn<int>("codecWidth");
    QTest::addColumn<int>("codecHeight");
    QTest::addColumn<QSize>("canvas");
    QTest::addColumn<double>("aspect");
    QTest::newRow("DVB without size: 720 x 576")
        << int(AV_CODEC_ID_DVB_SUBTITLE) << 0 << 0 << QSize(720, 576) << 1.0;
    QTest::newRow("DVB with its size")
        << int(AV_CODEC_ID_DVB_SUBTITLE) << 1920 << 1080 << QSize(1920, 1080) << 1.0;
    QTest::newRow("DVD: the decoder's size")
        << int(AV_CODEC_ID_DVD_SUBTITLE) << 720 << 480 << QSize(720, 480) << 1.5;
    QTest::newRow("PGS without size: the video's")
        << int(AV_CODEC_ID_HDMV_PGS_SUBTITLE) << 0 << 0 << QSize(1280, 720) << 1.5;
}

void TestEmbedded::bitmapCanvas()
{
    QFETCH(int, codecId);
    QFETCH(int, codecWidth);
    QFETCH(int, codecHeight);
    QFETCH(QSize, canvas);
    QFETCH(double, aspect);
    TaroSubtitleTrack track;
    // The video size, the output size and the codec size all differ, so the resulting canvas shows
    // which of them was taken. If bitmaps were placed on the 320 x 180 output, their coordinates
    // would no longer match the picture they were made for.
    track.setVideoGeometry(1280, 720, 25.0, 1.5);
    track.setCanvasGeometry(320, 180, 1.0); // the smaller output picture
    FakeCodec codec(AVCodecID(codecId), codecWidth, codecHeight);
    Bitmap bitmap(0, 0, 2, 2, 2);
    Subtitle subtitle(1.0, 0, 1000, { &bitmap.rect });
    QVERIFY(track.addDecodedSubtitle(&subtitle.subtitle, &codec.codec));
    QCOMPARE(QSize(track.canvasWidth(), track.canvasHeight()), canvas);
    QCOMPARE(track.canvasAspect(), aspect);
}

void TestEmbedded::newerPictureIsolates()
{
    TaroSubtitleTrack track;
    FakeCodec dvd(AV_CODEC_ID_DVD_SUBTITLE, 720, 576);
    Bitmap first(0, 0, 2, 2, 2);
    Bitmap second(50, 50, 2, 2, 2);
    // The older picture runs from 1.0 to 4.0 s and the newer from 1.5 to 4.5 s. At 1.2 s only the
    // first has begun; at 2.0 s both times match, yet only the newer may be shown, as the isolate
    // property asks.
    Subtitle older(1.0, 0, 3000, { &first.rect });
    Subtitle newer(1.5, 0, 3000, { &second.rect });
    QVERIFY(track.addDecodedSubtitle(&older.subtitle, &dvd.codec));
    QVERIFY(track.addDecodedSubtitle(&newer.subtitle, &dvd.codec));
    QCOMPARE(track.activeItems(1.2).size(), 1);
    const QList<TaroSubtitleItem> shown = track.activeItems(2.0);
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first().image().offset(), QPoint(50, 50));
    // An empty subtitle or none adds nothing and is refused.
    Subtitle none(3.0, 0, 1000, {});
    QVERIFY(!track.addDecodedSubtitle(&none.subtitle, &dvd.codec));
    QVERIFY(!track.addDecodedSubtitle(nullptr, &dvd.codec));
}

void TestEmbedded::textRectangles()
{
    TaroSubtitleTrack track;
    QByteArray text = "{\\an8}Hello";
    AVSubtitleRect rect {};
    rect.type = SUBTITLE_TEXT;
    rect.text = text.data();
    AVSubtitleRect other {};
    other.type = SUBTITLE_NONE;
    // A null entry and a rectangle of type none are passed over without refusing the whole record.
    // The codec may be null here because a plain text rectangle needs neither a canvas size nor a
    // header.
    Subtitle subtitle(2.0, 0, 1500, { &rect, nullptr, &other });
    QVERIFY(track.addDecodedSubtitle(&subtitle.subtitle, nullptr));
    QCOMPARE(track.items().size(), 1);
    const TaroSubtitleItem item = track.items().first();
    QCOMPARE(item.text(), QStringLiteral("Hello"));
    // 0x24 is Qt::AlignTop (0x20) with Qt::AlignHCenter (0x04), taken from the \an8 tag, which is
    // removed from the text.
    QCOMPARE(item.alignment(), 0x24u); // top centre
    QCOMPARE(item.start(), 2.0);
    QCOMPARE(item.duration(), 1.5);
    QCOMPARE(track.nextIndex(), 1);
}

void TestEmbedded::assWithoutHeaderEnds()
{
    TaroSubtitleTrack track;
    track.setCanvasGeometry(320, 240, 1.0);
    FakeCodec noHeader(AV_CODEC_ID_SUBRIP);
    // A decoder's ASS line has no times: the fields are ReadOrder, Layer, Style, Name, three
    // margins, Effect and Text. Times come from the record, styles from the codec's header, so
    // without a header the line can't be used.
    QByteArray line = "0,0,Default,,0,0,0,,Hello";
    AVSubtitleRect rect {};
    rect.type = SUBTITLE_ASS;
    rect.ass = line.data();
    Subtitle subtitle(1.0, 0, 1000, { &rect });
    // The rest of the subtitle is dropped silently; the stream has ended.
    QVERIFY(track.addDecodedSubtitle(&subtitle.subtitle, &noHeader.codec));
    QVERIFY(track.atEnd());
    QVERIFY(!track.addDecodedSubtitle(&subtitle.subtitle, &noHeader.codec));
    QVERIFY(!track.addTextPacket(1.0, 1.0, "x"));
    // Preparing the next stream starts over.
    QVERIFY(!track.setFormat(QString()));
    QVERIFY(!track.atEnd());

    // The codec is SubRip, but FFmpeg's text decoders put out ASS lines and a matching ASS header.
    // The track therefore picks the "ass" format from the header and not from the codec id.
    FakeCodec withHeader(AV_CODEC_ID_SUBRIP, 0, 0, assScript());
    QVERIFY(track.addDecodedSubtitle(&subtitle.subtitle, &withHeader.codec));
    QVERIFY(!track.atEnd());
    QCOMPARE(track.format()->name(), QStringLiteral("ass"));
    QVERIFY(!track.activeItems(1.5).isEmpty());
}

void TestEmbedded::packetsWithoutFormat()
{
    TaroSubtitleTrack track;
    QVERIFY(track.addTextPacket(4.0, 2.0, "<i>Hi</i>{\\an8}"));
    // A packet with NaN as its start is accepted and counted, but comparisons with NaN are false,
    // so it is not active at 5.0 s. The other one runs from 4.0 to 6.0 s and is gone at 6.0: the
    // end is exclusive.
    QVERIFY(track.addTextPacket(kNaN, 2.0, "lost"));
    QCOMPARE(track.items().size(), 2);
    QCOMPARE(track.activeItems(5.0).size(), 1);
    QCOMPARE(track.activeItems(5.0).first().start(), 4.0);
    QCOMPARE(track.activeItems(6.0).size(), 0);
}

void TestEmbedded::badPacketThenGood()
{
    TaroSubtitleTrack track;
    // With the srt format set, a packet must hold a whole entry with counter and time line. The
    // return value says whether the stream goes on, not whether an item came of it.
    QVERIFY(track.setFormat(QStringLiteral("srt")));
    QVERIFY(track.loadHeader(QByteArray()));
    // No counter and time lines: no item, but the stream goes on.
    QVERIFY(track.addTextPacket(1.0, 1.0, "Hello"));
    QVERIFY(track.items().isEmpty());
    QVERIFY(!track.atEnd());
    QVERIFY(track.addTextPacket(2.0, 1.0, "2\n00:00:02,000 --> 00:00:03,000\nGood\n"));
    QCOMPARE(track.items().size(), 1);
    QCOMPARE(track.items().first().text(), QStringLiteral("Good"));
    QVERIFY(track.addTextPacket(3.0, 1.0, "3\n00:00:03,000 --> 00:00:04,000\nAgain\n"));
    QCOMPARE(track.items().size(), 2);
}

void TestEmbedded::streams_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("format"); // the track's format once fed
    QTest::addColumn<QRect>("within"); // where bright pixels must lie at 1.5 s, canvas pixels
    QTest::addColumn<QSize>("canvas");

    // Four seconds of video cover the moments 0.5, 1.5 and 2.5 s that streams() looks at. The text
    // rows expect "ass" whatever the container holds, as the decoders convert to it.
    const QStringList video { "-f", "lavfi", "-i", "color=black:size=640x360:rate=25:duration=4" };
    const QString srt = writeFile("embedded.srt", "1\n00:00:01,000 --> 00:00:02,000\nWWWWWW\n\n");
    QTest::newRow("MKV with SubRip") << makeClip("embedded-srt.mkv",
        video + QStringList { "-i", srt } + kX264 + QStringList { "-c:s", "srt" })
                                     << "ass" << QRect(0, 120, 320, 60) << QSize(320, 180);
    const QString ass = writeFile("embedded.ass", assScript());
    QTest::newRow("MKV with ASS") << makeClip("embedded-ass.mkv",
        video + QStringList { "-i", ass } + kX264 + QStringList { "-c:s", "ass" })
                                  << "ass" << QRect(0, 0, 320, 60) << QSize(320, 180);
    QTest::newRow("MP4 with mov_text") << makeClip("embedded-text.mp4",
        video + QStringList { "-i", srt } + kX264 + QStringList { "-c:s", "mov_text" })
                                       << "ass" << QRect(0, 120, 320, 60) << QSize(320, 180);

    // The bitmap shows from 1.0 s for 1 s. Copying the stream keeps it as DVD pictures, so the row
    // expects no format, and the canvas is the 640 x 360 of the pair instead of the 320 x 180
    // output.
    TaroVobSubFixture::Picture picture;
    picture.time = 1.0;
    picture.area = QRect(200, 300, 240, 41);
    picture.stopDelay = 1.0;
    const QString base = TaroTest::dataRoot() + QStringLiteral("/embedded-dvd");
    TaroVobSubFixture::writePair(
        base, TaroVobSubFixture::makePair({ picture }, 7, 640, 360, { "en" }, true));
    QTest::newRow("MKV with the pair as a DVD stream") << makeClip("embedded-dvd.mkv",
        video + QStringList { "-i", base + ".idx", "-map", "0:v", "-map", "1:s" } + kX264
            + QStringList { "-c:s", "copy" }) << "" << QRect(200, 300, 240, 41)
                                                       << QSize(640, 360);
}

void TestEmbedded::streams()
{
    QFETCH(QString, path);
    QFETCH(QString, format);
    QFETCH(QRect, within);
    QFETCH(QSize, canvas);
    QVERIFY(!path.isEmpty());
    TaroSubtitleTrack track;
    track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
    track.setVideoGeometry(640, 360, 25.0, 1.0);
    track.setCanvasGeometry(320, 180, 1.0); // a smaller output picture
    QVERIFY(feed(path, track));
    QCOMPARE(track.format() ? track.format()->name() : QString(), format);
    QVERIFY(!track.atEnd());
    QCOMPARE(QSize(track.canvasWidth(), track.canvasHeight()), canvas);

    // The subtitle lasts from 1 to 2 s in each row, so nothing bright may show half a second
    // before or after it.
    QVERIFY(brightArea(track.activeItems(0.5)).isEmpty());
    const QRect shown = brightArea(track.activeItems(1.5));
    QVERIFY(!shown.isEmpty());
    QVERIFY2(within.contains(shown),
        qPrintable(QStringLiteral("%1,%2 %3x%4")
                       .arg(shown.x())
                       .arg(shown.y())
                       .arg(shown.width())
                       .arg(shown.height())));
    if (format.isEmpty())
        QCOMPARE(shown, within); // a bitmap shows whole, where the pair put it
    QVERIFY(brightArea(track.activeItems(2.5)).isEmpty());
}

void TestEmbedded::longStreamKeepsMemory()
{
    // 600 pictures of 200 x 50 pixels: each decoded subtitle holds its bitmap until freed.
    QList<TaroVobSubFixture::Picture> pictures;
    // The pictures begin 0.05 s apart and last 0.04 s, so they don't overlap; the last begins at
    // 29.95 s, just inside the 30 s of video.
    for (int i = 0; i < 600; ++i) {
        TaroVobSubFixture::Picture picture;
        picture.time = i * 0.05;
        picture.area = QRect(100, 300, 200, 51);
        picture.stopDelay = 0.04;
        pictures << picture;
    }
    const QString base = TaroTest::dataRoot() + QStringLiteral("/long-dvd");
    QVERIFY(TaroVobSubFixture::writePair(
        base, TaroVobSubFixture::makePair(pictures, 7, 640, 360, { "en" }, true)));
    const QString path = makeClip("long-dvd.mkv",
        { "-f", "lavfi", "-i", "color=black:size=64x36:rate=5:duration=30", "-i", base + ".idx",
            "-map", "0:v", "-map", "1:s", "-c:v", "libx264", "-preset", "ultrafast", "-c:s",
            "copy" });
    QVERIFY(!path.isEmpty());
    qint64 after[3];
    // The first pass isn't compared, so memory that is allocated once and kept doesn't count as
    // growth. The item count guards against a pass that decodes nothing and so keeps memory flat,
    // and clear() drops the items before the heap is read. A leak of 6,000,000 bytes a pass would
    // be three times the margin.
    for (qint64 &bytes : after) {
        TaroSubtitleTrack track;
        QVERIFY(feed(path, track));
        QCOMPARE(track.items().size(), 600);
        track.clear();
        bytes = TaroTest::heapInUse();
    }
    // A leak of the decoded rectangles would add 600 x 10000 bytes a pass.
    QVERIFY2(after[2] - after[1] < 2000000,
        qPrintable(QStringLiteral("%1 -> %2").arg(after[1]).arg(after[2])));
}

TARO_TEST_MAIN(TestEmbedded)
#include "tst_embedded.moc"
