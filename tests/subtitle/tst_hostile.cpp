#include "subtitle/tarosubtitleass.h"
#include "subtitle/tarosubtitleitem.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletextdocument.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarorecordinglogger.h"
#include "support/tarotestenv.h"
#include "support/tarovobsubfixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <ass/ass.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// Growth of resident memory any one hostile file may cause.
const double kMemoryBoundMegabytes = 200.0;
// Far beyond what the capped work takes even under a sanitizer on a loaded machine, far below
// what the uncapped work took.
const qint64 kGenerousMilliseconds = 60000;

QByteArray assScript(int playResX, int playResY, int fontSize, const QByteArray &text)
{
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: " + QByteArray::number(playResX)
        + "\nPlayResY: " + QByteArray::number(playResY)
        + "\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
          "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
          "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
          "Encoding\nStyle: Default,DejaVu Sans,"
        + QByteArray::number(fontSize)
        + ",&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1"
          "\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
          "Effect, Text\nDialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,"
        + text + "\n";
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool anyContains(const QStringList &messages, const QString &first, const QString &second)
{
    for (const QString &message : messages) {
        if (message.contains(first) && message.contains(second))
            return true;
    }
    return false;
}

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT

private slots:
    void textFilesAreCappedAndLogged_data();
    void textFilesAreCappedAndLogged();
    void fedStreamIsCapped();
    void vobSubPicturesAreCapped();
    void longWordsGetBreakOpportunities_data();
    void longWordsGetBreakOpportunities();
    void drawnTextStaysWithinThePicture_data();
    void drawnTextStaysWithinThePicture();
    void hostileScriptHeadersAreClamped_data();
    void hostileScriptHeadersAreClamped();
    void embeddedScriptIsClamped();
    void overrideTagsAreClamped_data();
    void overrideTagsAreClamped();
    void ordinaryScriptIsLeftAlone();
};

void TestHostile::textFilesAreCappedAndLogged_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("items"); // -1: any number
    QTest::addColumn<QString>("logged"); // empty: nothing is cut

    QTest::newRow("SubRip 0.9 line of 2 MiB")
        << "movie.txt"
        << QByteArray("[00:00:01]\n") + QByteArray(2 * 1024 * 1024, '7')
            + QByteArray("\n[00:00:05]\n")
        << 2 << QString::number(kSubtitleLineLimit) + QStringLiteral(" characters");

    QByteArray manyLines("1\n00:00:01,000 --> 00:00:05,000\n");
    for (int i = 0; i < 3000; ++i)
        manyLines += "a line of text\n";
    QTest::newRow("SubRip entry of 3000 lines")
        << "movie.srt" << manyLines << 1
        << QString::number(kSubtitleCueLimit) + QStringLiteral(" characters");

    QByteArray manyEntries;
    for (int i = 0; i < kSubtitleItemLimit + 5000; ++i)
        manyEntries += '[' + QByteArray::number(i) + "][" + QByteArray::number(i + 1) + "]x\n";
    QTest::newRow("MPL2 of 55000 entries")
        << "movie.txt" << manyEntries << kSubtitleItemLimit
        << QString::number(kSubtitleItemLimit) + QStringLiteral(" subtitles");

    QTest::newRow("SAMI entry of 100000 characters")
        << "movie.smi"
        << QByteArray("<SAMI>\n<HEAD><STYLE TYPE=\"text/css\"><!--\n"
                      ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }\n--></STYLE></HEAD>\n"
                      "<BODY>\n<SYNC Start=1000><P Class=ENUSCC>")
            + QByteArray(100000, 'w')
            + QByteArray("\n<SYNC Start=3000><P Class=ENUSCC>&nbsp;\n</BODY></SAMI>\n")
        << -1 << QString::number(kSubtitleCueLimit) + QStringLiteral(" characters");

    QTest::newRow("RealText of a million unclosed tags")
        << "movie.rt" << QByteArray("<window>\n<time start=\"1\"/>") + QByteArray(1000000, '<')
        << -1 << QString();
}

void TestHostile::textFilesAreCappedAndLogged()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, content);
    QFETCH(int, items);
    QFETCH(QString, logged);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(fileName);
    QVERIFY(writeFile(path, content));

    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    track.setVideoGeometry(640, 360, 25.0, 1.0);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(track.loadFile(path, QString()));
    QVERIFY2(timer.elapsed() < kGenerousMilliseconds, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!track.items().isEmpty());
    if (items >= 0)
        QCOMPARE(track.items().size(), items);
    for (const TaroSubtitleItem &item : track.items())
        QVERIFY(item.text().size() <= kSubtitleCueLimit);
    // The log names the file and the cap.
    if (logged.isEmpty())
        QVERIFY(logger.messages("subtitle").isEmpty());
    else
        QVERIFY2(anyContains(logger.messages("subtitle"), path, logged),
            qPrintable(logger.messages().join(QLatin1Char('\n'))));
}

void TestHostile::fedStreamIsCapped()
{
    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    QVERIFY(!track.setFormat(QString()));
    track.addText(1.0, 2.0, QByteArray(100000, 'z'));
    QCOMPARE(track.items().size(), 1);
    QCOMPARE(track.items().first().text().size(), kSubtitleCueLimit);
    for (int i = 0; i < kSubtitleItemLimit; ++i)
        track.addText(2.0 + i, 1.0, "x");
    QCOMPARE(track.items().size(), kSubtitleItemLimit);
    // Told once for the stream, with its caps.
    const QStringList told = logger.messages("subtitle");
    QCOMPARE(told.size(), 1);
    QVERIFY(told.first().contains(QString::number(kSubtitleCueLimit)));
    QVERIFY(told.first().contains(QString::number(kSubtitleItemLimit)));
}

void TestHostile::vobSubPicturesAreCapped()
{
    // Twenty sub-pictures of 3000 x 3000 pixels, each a few bytes in the file.
    QList<TaroVobSubFixture::Picture> pictures;
    for (int i = 0; i < 20; ++i) {
        TaroVobSubFixture::Picture picture;
        picture.time = 1.0 + i;
        picture.area = QRect(QPoint(0, 0), QPoint(2999, 2999));
        pictures << picture;
    }
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString base = folder.filePath(QStringLiteral("movie"));
    QVERIFY(TaroVobSubFixture::writePair(base,
        TaroVobSubFixture::makePair(pictures, 7, 3000, 3000, { QStringLiteral("en") }, true)));
    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    track.setVideoGeometry(3000, 3000, 25.0, 1.0);
    QVERIFY(track.loadFile(base + QStringLiteral(".sub"), QString()));
    QVERIFY(!track.items().isEmpty());
    QVERIFY2(
        track.items().size() < pictures.size(), qPrintable(QString::number(track.items().size())));
    QVERIFY2(anyContains(logger.messages("subtitle"), base + QStringLiteral(".sub"),
                 QStringLiteral("megapixels")),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));
}

void TestHostile::longWordsGetBreakOpportunities_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("breaks");
    const QString run(kSubtitleUnbrokenRun, QLatin1Char('9'));
    QTest::newRow("short words") << QStringLiteral("a few words of a subtitle") << 0;
    QTest::newRow("one run") << run << 0;
    QTest::newRow("a run and one more") << run + QStringLiteral("9") << 1;
    QTest::newRow("a long word") << QString(10 * kSubtitleUnbrokenRun, QLatin1Char('9')) << 9;
    QTest::newRow("spaces reset the run") << run + QStringLiteral(" ") + run << 0;
    QTest::newRow("tags keep the run") << run + QStringLiteral("<b>9</b>") << 1;
    QTest::newRow("an entity stays whole")
        << QString(kSubtitleUnbrokenRun - 2, QLatin1Char('9')) + QStringLiteral("&amp;99") << 1;
}

void TestHostile::longWordsGetBreakOpportunities()
{
    QFETCH(QString, html);
    QFETCH(int, breaks);
    const QString safe = TaroSubtitleTextDocument::safeSubtitleHtml(html);
    QCOMPARE(safe.count(QChar(0x200B)), breaks);
    QVERIFY(!safe.contains(QStringLiteral("&am") + QChar(0x200B)));
    QVERIFY(!safe.contains(QStringLiteral("&amp") + QChar(0x200B)));
    // Nothing else changes.
    QString without = safe;
    without.remove(QChar(0x200B));
    QCOMPARE(without, html);
}

void TestHostile::drawnTextStaysWithinThePicture_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariantMap>("properties");
    QTest::newRow("a word of the whole cue")
        << QString(kSubtitleCueLimit, QLatin1Char('7')) << QVariantMap();
    QString lines;
    for (int i = 0; i < 1000; ++i)
        lines += QStringLiteral("row\n");
    QTest::newRow("a thousand lines") << lines << QVariantMap();
    QTest::newRow("margins far outside") << QString(kSubtitleCueLimit, QLatin1Char('7'))
                                         << QVariantMap { { TaroSubtitleProperty::marginL, -1e9 },
                                                { TaroSubtitleProperty::marginR, -1e9 } };
}

void TestHostile::drawnTextStaysWithinThePicture()
{
    QFETCH(QString, text);
    QFETCH(QVariantMap, properties);
    TaroSubtitleTrack track;
    track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
    track.setVideoGeometry(640, 360, 25.0, 1.0);
    TaroSubtitleOverlay overlay(&track, false);
    const TaroAvPicture picture = TaroAvPicture::allocate(1.0, 640, 360, AV_PIX_FMT_YUV420P);
    QVERIFY(!picture.isNull());
    const TaroSubtitleItem item = TaroSubtitleItem::fromText(0.0, 5.0, 0, text, properties);
    QElapsedTimer timer;
    timer.start();
    const QImage image = overlay.renderText(picture, item, track.fontPixelSize(640, 360));
    QVERIFY2(timer.elapsed() < kGenerousMilliseconds, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!image.isNull());
    // At most the picture, and the outline border around it.
    QVERIFY2(image.width() <= 640 + 3 && image.height() <= 360 + 3,
        qPrintable(QStringLiteral("%1 x %2").arg(image.width()).arg(image.height())));
}

void TestHostile::hostileScriptHeadersAreClamped_data()
{
    QTest::addColumn<int>("playResX");
    QTest::addColumn<int>("playResY");
    QTest::addColumn<int>("fontSize");
    QTest::newRow("PlayResY 2") << 3 << 2 << 20;
    QTest::newRow("PlayResY 1, font size 200") << 1 << 1 << 200;
    QTest::newRow("PlayResY 100000, font size 10000000") << 100000 << 100000 << 10000000;
}

void TestHostile::hostileScriptHeadersAreClamped()
{
    QFETCH(int, playResX);
    QFETCH(int, playResY);
    QFETCH(int, fontSize);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("movie.ass"));
    QVERIFY(writeFile(path,
        assScript(playResX, playResY, fontSize,
            "Hello there, {\\fscx100000\\bord5000}subtitles of a hostile size")));

    TaroRecordingLogger logger;
    const double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0);
    QVERIFY(TaroTest::resetPeakMemory());
    QElapsedTimer timer;
    timer.start();
    {
        TaroSubtitleTrack track;
        track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
        track.setVideoGeometry(1280, 720, 25.0, 1.0);
        track.setCanvasGeometry(1280, 720, 1.0);
        QVERIFY(track.loadFile(path, QString()));
        auto *format = dynamic_cast<TaroSubtitleASS *>(track.format());
        QVERIFY(format);
        const ass_track *script = format->script();
        QVERIFY(script->PlayResY >= 144 && script->PlayResY <= 8192);
        QVERIFY(script->PlayResX >= 144 && script->PlayResX <= 8192);
        QVERIFY(script->n_styles > 0);
        for (int i = 0; i < script->n_styles; ++i)
            QVERIFY(script->styles[i].FontSize <= script->PlayResY / 2.0);
        QVERIFY(!QByteArray(script->events[0].Text).contains("100000"));
        // Drawn, a frame after another, as a stream would ask.
        for (int frame = 0; frame < 50; ++frame) {
            const QList<TaroSubtitleItem> shown = track.activeItems(1.0 + frame * 0.04);
            QVERIFY(!shown.isEmpty());
            for (const TaroSubtitleItem &item : shown)
                QVERIFY(item.image().width() <= 1280 && item.image().height() <= 720);
        }
    }
    QVERIFY2(timer.elapsed() < kGenerousMilliseconds, qPrintable(QString::number(timer.elapsed())));
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(grew < kMemoryBoundMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));
    QVERIFY2(anyContains(logger.messages("av-ass"), path, QStringLiteral("144")),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));
}

void TestHostile::embeddedScriptIsClamped()
{
    // A script header and its events as a Matroska track hands them over.
    QByteArray header = assScript(1, 1, 200, "x");
    header.truncate(header.indexOf("Dialogue:"));
    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    track.setCanvasGeometry(1280, 720, 1.0);
    QVERIFY(track.setFormat(QStringLiteral("ass")));
    QVERIFY(track.loadHeader(header));
    track.addText(1.0, 2.0, "1,0,Default,,0,0,0,,{\\fs5000\\fscy90000}Hello");
    auto *format = dynamic_cast<TaroSubtitleASS *>(track.format());
    QVERIFY(format);
    const ass_track *script = format->script();
    QCOMPARE(script->PlayResY, 144);
    QVERIFY(script->styles[script->default_style].FontSize <= 72.0);
    QCOMPARE(script->n_events, 1);
    QCOMPARE(QByteArray(script->events[0].Text), QByteArray("{\\fs72\\fscy400}Hello"));
    QVERIFY(!track.activeItems(2.0).isEmpty());
    QVERIFY(anyContains(
        logger.messages("av-ass"), QStringLiteral("embedded"), QStringLiteral("override tags")));
}

void TestHostile::overrideTagsAreClamped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("clamped");
    QTest::newRow("font size") << QByteArray("{\\fs5000}x") << QByteArray("{\\fs144}x");
    QTest::newRow("exponent and blanks")
        << QByteArray("{\\fs 1.5e9\\fscx-2E+5}x") << QByteArray("{\\fs144\\fscx-400}x");
    QTest::newRow("glyph scales") << QByteArray("{\\fscx9000\\fscy150}x")
                                  << QByteArray("{\\fscx400\\fscy150}x");
    QTest::newRow("negative border") << QByteArray("{\\bord-999}x") << QByteArray("{\\bord-18}x");
    QTest::newRow("shadow and blur")
        << QByteArray("{\\shad77\\blur1e9}x") << QByteArray("{\\shad18\\blur18}x");
    QTest::newRow("shear") << QByteArray("{\\fax99}x") << QByteArray("{\\fax4}x");
    QTest::newRow("within bounds")
        << QByteArray("{\\fs40\\bord3\\b1}x") << QByteArray("{\\fs40\\bord3\\b1}x");
    QTest::newRow("letter spacing is not a size")
        << QByteArray("{\\fsp5000}x") << QByteArray("{\\fsp5000}x");
    QTest::newRow("outside a block is text")
        << QByteArray("\\fs5000 x") << QByteArray("\\fs5000 x");
    // libass reads the first argument in parentheses, wherever the name ends.
    QTest::newRow("font size in parentheses")
        << QByteArray("{\\fs(5000)}x") << QByteArray("{\\fs(144)}x");
    QTest::newRow("blanks before the parentheses")
        << QByteArray("{\\fs (5000)\\b1}x") << QByteArray("{\\fs (144)\\b1}x");
    QTest::newRow("an empty first argument")
        << QByteArray("{\\bord(,5000)}x") << QByteArray("{\\bord(,18)}x");
    QTest::newRow("the rest of the name and an open parenthesis")
        << QByteArray("{\\fs5000(}x") << QByteArray("{\\fs144(}x");
    QTest::newRow("inside an animation")
        << QByteArray("{\\t(0,500,\\fscx(9000))}x") << QByteArray("{\\t(0,500,\\fscx(400))}x");
}

void TestHostile::overrideTagsAreClamped()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, clamped);
    QCOMPARE(clampOverrideTags(text, 288), clamped);
}

void TestHostile::ordinaryScriptIsLeftAlone()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("movie.ass"));
    QVERIFY(writeFile(path, assScript(1920, 1080, 72, "{\\fs80\\bord4}Hello")));
    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
    track.setCanvasGeometry(1280, 720, 1.0);
    QVERIFY(track.loadFile(path, QString()));
    auto *format = dynamic_cast<TaroSubtitleASS *>(track.format());
    QVERIFY(format);
    QCOMPARE(format->script()->PlayResY, 1080);
    QCOMPARE(format->script()->styles[format->script()->default_style].FontSize, 72.0);
    QCOMPARE(QByteArray(format->script()->events[0].Text), QByteArray("{\\fs80\\bord4}Hello"));
    QVERIFY(logger.messages("av-ass").isEmpty());
}

TARO_TEST_GUI_MAIN(TestHostile)
#include "tst_hostile.moc"
