/*
 * Gives the subtitle code extreme input and checks that time, memory, item counts and drawn sizes
 * stay within the limits from the headers, while ordinary scripts pass unchanged and unlogged.
 * Small builders make scripts, drawings and repeated text; a test then loads them as a file, or
 * feeds them to the track as a video's stream would. Several tests also ask TaroRecordingLogger
 * whether the cut was reported with its source and its limit. The helper functions that clamp
 * tags, bound a script, judge drawings and count glyphs are tested on their own as well, with
 * tables of small examples. Expected values are mostly computed from the limit constants, so they
 * follow when a limit changes.
 */
#include "subtitle/tarosubtitleass.h"
#include "subtitle/tarosubtitleitem.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletextdocument.h"
#include "subtitle/tarosubtitletrack.h"
#include "subtitle/tarosubtitlevobsub.h"
#include "support/tarorecordinglogger.h"
#include "support/taroheapinuse.h"
#include "support/tarotestenv.h"
#include "support/tarovobsubfixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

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

// The style has a scale of 100, an outline of 2 and alignment 2, the bottom centre. The text comes
// last because ASS takes the rest of the line as the text field, so commas in it need no escaping.
// A line break inside it would end the event, however.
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

// A script of that play resolution with one Dialogue line from 0 to 9 s per text.
QByteArray assScriptOf(int playResX, int playResY, const QByteArrayList &texts)
{
    // value(0) gives an empty text for an empty list instead of asserting. The first text goes in
    // through assScript(), hence the loop from 1. The lines share the same nine seconds, which
    // makes them count together against the limits of one moment.
    QByteArray script = assScript(playResX, playResY, 20, texts.value(0));
    for (int i = 1; i < texts.size(); ++i)
        script += "Dialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,," + texts.at(i) + "\n";
    return script;
}

// A drawing of a square of that side from the origin.
QByteArray square(const QByteArray &side)
{
    // square("10") gives "m 0 0 l 10 0 10 10 0 10". The side is text, so a caller may pass numbers
    // of a size or notation that an int could not hold.
    return "m 0 0 l " + side + " 0 " + side + " " + side + " 0 " + side;
}

// The copies are joined without a separator: manyLines(2, "x ") is "x x ", a single line. Real
// line breaks appear only when the given piece contains them.
QByteArray manyLines(int count, const QByteArray &line)
{
    QByteArrayList lines;
    for (int i = 0; i < count; ++i)
        lines << line;
    return lines.join();
}

// The events libass holds, by text.
QByteArrayList eventTexts(const TaroSubtitleASS *format)
{
    // Each text is copied out, so the list stays valid after libass frees its events. It shows
    // what was left after dropping and clamping, which the tests compare with what they put in.
    QByteArrayList texts;
    const ass_track *script = format->script();
    for (int i = 0; i < script->n_events; ++i)
        texts << QByteArray(script->events[i].Text);
    return texts;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool anyContains(const QStringList &messages, const QString &first, const QString &second)
{
    // Both strings must stand in the same message; a path in one and a limit in another don't
    // count as a match.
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
    void vobSubLargePicturesAreDecodedWhenDrawn();
    void vobSubReadsAtMostItsLimit();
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
    void hostileAssEventsAreDroppedInTime_data();
    void hostileAssEventsAreDroppedInTime();
    void streamScriptStopsAtItsLimit();
    void scriptLinesAreBounded_data();
    void scriptLinesAreBounded();
    void drawingBoundsFollowLibassSyntax_data();
    void drawingBoundsFollowLibassSyntax();
    void drawingAreasAreCounted_data();
    void drawingAreasAreCounted();
    void ordinaryEventsReachLibassUnchanged_data();
    void ordinaryEventsReachLibassUnchanged();
    void glyphCostsFollowWhatLibassLaysOut_data();
    void glyphCostsFollowWhatLibassLaysOut();
    void glyphsNoFontHoldsCountMore();
    void secondOfPicturesIsDrawnInBoundedTime_data();
    void secondOfPicturesIsDrawnInBoundedTime();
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

    // Each line has 15 characters, so no single line is long, but 3000 of them make 45,000 in one
    // entry. Only a limit on the whole cue can catch this.
    QByteArray manyLines("1\n00:00:01,000 --> 00:00:05,000\n");
    for (int i = 0; i < 3000; ++i)
        manyLines += "a line of text\n";
    QTest::newRow("SubRip entry of 3000 lines")
        << "movie.srt" << manyLines << 1
        << QString::number(kSubtitleCueLimit) + QStringLiteral(" characters");

    // Entries of the form "[0][1]x", each a tenth of a second long, run one after another. There
    // are 5000 more than the limit, so the count must stop exactly at it.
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

    // The danger here is time and not size: a search for a closing bracket from each of a million
    // opening ones takes about half a billion steps for every thousand of them, or 5 x 10^11
    // together. Nothing is cut, so the row expects an empty log.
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

    // The logger has to exist before the file is loaded, or the message about the cut would be
    // missed.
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
    // The cue limit holds for the items whatever format they came from, also in rows that leave
    // the item count open.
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
    // With no format chosen, setFormat() returns false, and the text that follows is stored as it
    // comes.
    QVERIFY(!track.setFormat(QString()));
    track.addText(1.0, 2.0, QByteArray(100000, 'z'));
    QCOMPARE(track.items().size(), 1);
    QCOMPARE(track.items().first().text().size(), kSubtitleCueLimit);
    // One item is in the track already, so adding as many as the limit allows makes one too many,
    // and the last must be refused.
    for (int i = 0; i < kSubtitleItemLimit; ++i)
        track.addText(2.0 + i, 1.0, "x");
    QCOMPARE(track.items().size(), kSubtitleItemLimit);
    // Told once for the stream, with its caps.
    const QStringList told = logger.messages("subtitle");
    // Two different limits were met, the length of a cue and the number of items, yet a single
    // message covers both. A message for each cut would let a long stream flood the log.
    QCOMPARE(told.size(), 1);
    QVERIFY(told.first().contains(QString::number(kSubtitleCueLimit)));
    QVERIFY(told.first().contains(QString::number(kSubtitleItemLimit)));
}

void TestHostile::vobSubLargePicturesAreDecodedWhenDrawn()
{
    // Twenty sub-pictures of 3000 x 3000 pixels, each a few bytes in the file: decoded at load
    // they took 180 MB. The pair keeps where they lie; each is decoded while it is drawn.
    QList<TaroVobSubFixture::Picture> pictures;
    for (int i = 0; i < 20; ++i) {
        TaroVobSubFixture::Picture picture;
        picture.time = 1.0 + i;
        // QRect counts both corners as part of the rectangle, so 0 to 2999 makes 3000 pixels each
        // way.
        picture.area = QRect(QPoint(0, 0), QPoint(2999, 2999));
        pictures << picture;
    }
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString base = folder.filePath(QStringLiteral("movie"));
    QVERIFY(TaroVobSubFixture::writePair(base,
        TaroVobSubFixture::makePair(pictures, 7, 3000, 3000, { QStringLiteral("en") }, true)));
    // A decoded picture takes at least 3000 x 2999 = 8,997,000 bytes at one byte a pixel. A bound
    // of 1 MiB is therefore broken as soon as a single one stays in memory.
    const qint64 kHeldBound = 1024 * 1024;
    TaroSubtitleTrack track;
    track.setVideoGeometry(3000, 3000, 25.0, 1.0);
    const qint64 before = TaroTest::heapInUse();
    QVERIFY(track.loadFile(base + QStringLiteral(".sub"), QString()));
    const qint64 loaded = TaroTest::heapInUse();
    QCOMPARE(track.items().size(), pictures.size());
    QVERIFY2(loaded - before < kHeldBound,
        qPrintable(QStringLiteral("%1 bytes held").arg(loaded - before)));
    {
        // At 5.5 s the fifth picture, which begins at 5.0 s, is shown. The inner block matters:
        // the item list and the image go at its end, so the measurement after it sees only what
        // the track itself keeps.
        const QList<TaroSubtitleItem> shown = track.activeItems(5.5);
        QCOMPARE(shown.size(), 1);
        const QImage image = shown.first().image();
        QCOMPARE(image.size(), QSize(3000, 2999));
        // Heap use must rise by a whole picture while the image is held. That shows it was decoded
        // just now and not counted at load.
        QVERIFY(TaroTest::heapInUse() - loaded > 3000 * 2999);
    }
    // Drawn, the picture goes.
    QVERIFY2(TaroTest::heapInUse() - before < kHeldBound,
        qPrintable(QStringLiteral("%1 bytes held").arg(TaroTest::heapInUse() - before)));
}

void TestHostile::vobSubReadsAtMostItsLimit()
{
    // Every entry of a long index points at one unit of five packs that shows nothing (one
    // row, then bytes no code reads): each would read it again, a film's worth of packs many
    // times over. One entry that shows something comes after the limit and is not read.
    QByteArray blank(4, '\0');
    // These literals contain zero bytes, so their length is passed along; without it the array
    // would end at the first zero.
    blank += QByteArray("\x00\x01", 2); // the top field's one row
    blank += QByteArray(4 * TaroSubtitleVobSub::kPackSize, '\xAA');
    const int control = blank.size();
    // Start; contrast 0 for every value; area 10 x 1 from (0, 0); field offsets 4 and 4.
    blank += QByteArray("\x00\x00\x00\x00\x01\x04\x00\x00\x05\x00\x00\x09\x00\x00\x01"
                        "\x06\x00\x04\x00\x04\xff",
        21);
    // A DVD sub-picture begins with its whole length and then the offset of its control sequence,
    // both as 16-bit words with the high byte first.
    const quint16 words[2] = { quint16(blank.size()), quint16(control) };
    for (int i = 0; i < 2; ++i) {
        blank[2 * i] = char(words[i] >> 8);
        blank[2 * i + 1] = char(words[i] & 0xFF);
    }
    // The sequence gives its own offset as that of the next one, which marks it as the last. Left
    // at 0, the link would lead back to the start of the unit.
    blank[control + 2] = char(control >> 8);
    blank[control + 3] = char(control & 0xFF);
    const QByteArray blankPacks = TaroVobSubFixture::packs(blank, 0);
    // Four packs' worth of filler needs five packs, because each pack also spends bytes on its
    // headers.
    QCOMPARE(blankPacks.size(), 5 * TaroSubtitleVobSub::kPackSize);
    TaroVobSubFixture::Picture shown;
    shown.area = QRect(0, 0, 10, 3);
    TaroVobSubFixture::Pair pair = TaroVobSubFixture::makePair({}, 7, 720, 576, { "en" }, true);
    pair.sub = blankPacks + TaroVobSubFixture::packs(TaroVobSubFixture::subPictureUnit(shown), 0);
    // Division rounds down, so one more entry is needed to pass the limit and the second leaves a
    // margin: the entries together ask for more than the limit plus one unit.
    const qint64 entries = kVobSubReadLimit / blankPacks.size() + 2;
    for (qint64 i = 0; i < entries; ++i)
        pair.idx += "timestamp: 00:00:01:000, filepos: 000000000\n";
    // filepos is a hexadecimal offset into the .sub file, here padded to nine digits. It points
    // just behind the blank unit, where the packs of the visible picture begin.
    pair.idx += "timestamp: 00:00:02:000, filepos: "
        + QByteArray::number(blankPacks.size(), 16).rightJustified(9, '0') + "\n";
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString base = folder.filePath(QStringLiteral("movie"));
    QVERIFY(TaroVobSubFixture::writePair(base, pair));

    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    track.setVideoGeometry(720, 576, 25.0, 1.0);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(track.loadFile(base + QStringLiteral(".sub"), QString()));
    QVERIFY2(timer.elapsed() < kGenerousMilliseconds, qPrintable(QString::number(timer.elapsed())));
    // Loading still succeeds although no item came of it: reaching the limit ends the reading but
    // isn't an error.
    QVERIFY(track.items().isEmpty());
    QVERIFY2(anyContains(logger.messages("subtitle"), base + QStringLiteral(".sub"),
                 QString::number(kVobSubReadLimit / (1024 * 1024)) + QStringLiteral(" MiB")),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));

    // Within the limit the same pair reads to its end.
    pair.idx = TaroVobSubFixture::makePair({}, 7, 720, 576, { "en" }, true).idx;
    for (int i = 0; i < 100; ++i)
        pair.idx += "timestamp: 00:00:01:000, filepos: 000000000\n";
    pair.idx += "timestamp: 00:00:02:000, filepos: "
        + QByteArray::number(blankPacks.size(), 16).rightJustified(9, '0') + "\n";
    QVERIFY(TaroVobSubFixture::writePair(base, pair));
    QVERIFY(track.loadFile(base + QStringLiteral(".sub"), QString()));
    QCOMPARE(track.items().size(), 1);
}

void TestHostile::longWordsGetBreakOpportunities_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("breaks");
    // A run of exactly the limit needs no break; the next character gets one before it. Ten full
    // runs in a row have nine places between them, so 9 is expected and not 10.
    const QString run(kSubtitleUnbrokenRun, QLatin1Char('9'));
    QTest::newRow("short words") << QStringLiteral("a few words of a subtitle") << 0;
    QTest::newRow("one run") << run << 0;
    QTest::newRow("a run and one more") << run + QStringLiteral("9") << 1;
    QTest::newRow("a long word") << QString(10 * kSubtitleUnbrokenRun, QLatin1Char('9')) << 9;
    QTest::newRow("spaces reset the run") << run + QStringLiteral(" ") + run << 0;
    // A tag adds nothing to the run but doesn't reset it either, since the letters around it are
    // drawn side by side.
    QTest::newRow("tags keep the run") << run + QStringLiteral("<b>9</b>") << 1;
    // The entity counts as the one character it shows: limit - 2 nines, the ampersand and two more
    // nines make limit + 1, so one break falls before the last nine. Counted as five characters,
    // it would bring the break forward to the entity itself.
    QTest::newRow("an entity stays whole")
        << QString(kSubtitleUnbrokenRun - 2, QLatin1Char('9')) + QStringLiteral("&amp;99") << 1;
}

void TestHostile::longWordsGetBreakOpportunities()
{
    QFETCH(QString, html);
    QFETCH(int, breaks);
    const QString safe = TaroSubtitleTextDocument::safeSubtitleHtml(html);
    // U+200B is the zero width space, where a line may break without anything being seen.
    QCOMPARE(safe.count(QChar(0x200B)), breaks);
    // A break inside "&amp;" would turn the entity into visible letters, so the places before its
    // last letter and before its semicolon are checked.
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
    // The rows press on the picture's size in different ways: one word too wide to break at
    // spaces, too many lines for the height, and negative margins that would make the text area
    // about two billion units wide.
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
    // The picture gives renderText() its size. The item is passed in directly and isn't put into
    // the track, which only supplies the font and geometry.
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
    // The small resolutions are a risk because libass scales from script to canvas: 720 rows over
    // a PlayResY of 1 enlarge each unit 720 times, font size included. The last row goes the other
    // way, with numbers that are huge in themselves.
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
    // The order counts: the resident size is read first, then the peak is reset, and only then is
    // the script loaded. VmHWM is a high-water mark that would otherwise still hold the peak of
    // earlier tests.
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
        // The track hands out its format through a base class; the cast reaches the libass script
        // and fails the test if the file was taken for another format.
        auto *format = dynamic_cast<TaroSubtitleASS *>(track.format());
        QVERIFY(format);
        const ass_track *script = format->script();
        QVERIFY(script->PlayResY >= 144 && script->PlayResY <= 8192);
        QVERIFY(script->PlayResX >= 144 && script->PlayResX <= 8192);
        // Without a style the loop below would check nothing and still pass.
        QVERIFY(script->n_styles > 0);
        for (int i = 0; i < script->n_styles; ++i)
            QVERIFY(script->styles[i].FontSize <= script->PlayResY / 2.0);
        // The glyph scale of 100000 stood in the event's override tag, so its digits must be gone
        // from the text libass holds.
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
    // The track is gone by now, but the peak remembers what it used at its largest, so memory that
    // was taken and given back counts too.
    const double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(grew < kMemoryBoundMegabytes, qPrintable(QStringLiteral("grew %1 MB").arg(grew)));
    QVERIFY2(anyContains(logger.messages("av-ass"), path, QStringLiteral("144")),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));
}

void TestHostile::embeddedScriptIsClamped()
{
    // A script header and its events as a Matroska track hands them over.
    QByteArray header = assScript(1, 1, 200, "x");
    // Cutting at the first event leaves the styles and the Format line of the events section,
    // which libass needs to read the events that follow.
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
    // A PlayResY of 1 becomes 144, and the font size may be half of that, 72, instead of the 200
    // in the style.
    QVERIFY(script->styles[script->default_style].FontSize <= 72.0);
    QCOMPARE(script->n_events, 1);
    // The same two limits apply to override tags: \fs5000 becomes 72, half the clamped height and
    // not half the height in the header, and \fscy90000 becomes 400.
    QCOMPARE(QByteArray(script->events[0].Text), QByteArray("{\\fs72\\fscy400}Hello"));
    QVERIFY(!track.activeItems(2.0).isEmpty());
    // A stream has no path, so the log calls its source "embedded".
    QVERIFY(anyContains(
        logger.messages("av-ass"), QStringLiteral("embedded"), QStringLiteral("override tags")));
}

void TestHostile::overrideTagsAreClamped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("clamped");
    // The test uses a script height of 288, so the font size stops at half of it, 144. Border,
    // shadow and blur stop at 18 here, glyph scales at 400 and shear at 4.
    QTest::newRow("font size") << QByteArray("{\\fs5000}x") << QByteArray("{\\fs144}x");
    // Blanks before the number, an exponent and a capital E all have to be understood as libass
    // reads them. Otherwise 1.5e9 might pass as 1.5. The sign survives: -2E+5 becomes -400.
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
    // \fsp begins with the letters of \fs but is another tag. A match on the prefix alone would
    // change the spacing.
    QTest::newRow("letter spacing is not a size")
        << QByteArray("{\\fsp5000}x") << QByteArray("{\\fsp5000}x");
    QTest::newRow("outside a block is text")
        << QByteArray("\\fs5000 x") << QByteArray("\\fs5000 x");
    // libass reads the first argument in parentheses, wherever the name ends.
    QTest::newRow("font size in parentheses")
        << QByteArray("{\\fs(5000)}x") << QByteArray("{\\fs(144)}x");
    QTest::newRow("blanks before the parentheses")
        << QByteArray("{\\fs (5000)\\b1}x") << QByteArray("{\\fs (144)\\b1}x");
    // The number is replaced where it stands, and the empty argument with its comma stays, so the
    // tag keeps its form.
    QTest::newRow("an empty first argument")
        << QByteArray("{\\bord(,5000)}x") << QByteArray("{\\bord(,18)}x");
    QTest::newRow("the rest of the name and an open parenthesis")
        << QByteArray("{\\fs5000(}x") << QByteArray("{\\fs144(}x");
    // Tags inside \t are drawn too, at the end of the animation, so they are limited like others;
    // the animation's own times 0 and 500 must stay.
    QTest::newRow("inside an animation")
        << QByteArray("{\\t(0,500,\\fscx(9000))}x") << QByteArray("{\\t(0,500,\\fscx(400))}x");
}

void TestHostile::overrideTagsAreClamped()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, clamped);
    // 288 is the script height from which the size limits are worked out.
    QCOMPARE(clampOverrideTags(text, 288), clamped);
}

void TestHostile::ordinaryScriptIsLeftAlone()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("movie.ass"));
    // With a height of 1080 the font size may reach 540, so 72 and 80 are far within. The test
    // guards the opposite side of the limits: an ordinary script must come through byte for byte,
    // with nothing logged.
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

void TestHostile::hostileAssEventsAreDroppedInTime_data()
{
    QTest::addColumn<int>("playResX");
    QTest::addColumn<int>("playResY");
    QTest::addColumn<QByteArrayList>("texts"); // the first one is an ordinary line
    QTest::addColumn<int>("kept"); // events libass keeps
    QTest::addColumn<QString>("logged"); // what the log names besides the source

    // Each row's list starts with this line, which must survive whatever is dropped around it. The
    // kept column therefore counts at least 1.
    const QByteArray hello("Hello there");
    const QString tooLong = QStringLiteral("longer than %1 bytes").arg(kAssEventLimit);
    const QString drawings = QStringLiteral("drawings past the bounds");
    QTest::newRow("one Dialogue line of 2 MiB")
        << 640 << 360 << QByteArrayList { hello, QByteArray(2 * 1024 * 1024, 'x') } << 1 << tooLong;
    QTest::newRow("one Dialogue line of 2 MiB with spaces")
        << 640 << 360 << QByteArrayList { hello, manyLines(1024 * 1024, "x ") } << 1 << tooLong;
    // 8500 times six letters make 51,000 bytes, over the limit of one event, so each line is
    // dropped on its own. The number at the end makes the lines differ.
    QByteArrayList fifty { hello };
    for (int i = 0; i < 40; ++i)
        fifty << manyLines(8500, "fifty ") + QByteArray::number(i);
    QTest::newRow("40 lines of 50 KB at once") << 640 << 360 << fifty << 1 << tooLong;
    // Each under the cap of one event, but each more glyphs than one moment lays out.
    QByteArrayList thirty { hello };
    for (int i = 0; i < 40; ++i)
        thirty << manyLines(6000, "sixty ").left(30 * 1024);
    QTest::newRow("40 lines of 30 KiB at once")
        << 640 << 360 << thirty << 1 << QStringLiteral("%1 glyphs").arg(kAssMomentGlyphs);
    // The glyph budget keeps the first one of a few lines, under the byte budget together.
    QByteArrayList glyphs { hello };
    // Two events stay: the ordinary line and the first long one. The second long line would go
    // past the glyph limit of the moment.
    for (int i = 0; i < 4; ++i)
        glyphs << manyLines(1000, "eight ").left(7000);
    QTest::newRow("4 lines of 7,000 glyphs at once")
        << 640 << 360 << glyphs << 2 << QStringLiteral("%1 glyphs").arg(kAssMomentGlyphs);
    // An animation draws every glyph anew for every picture.
    QByteArrayList growing { hello };
    for (int i = 0; i < 10; ++i)
        growing << "{\\t(\\fscx150)}" + manyLines(100, "grow ");
    // 100 times "grow " is 500 glyphs, each counted kAssAnimatedGlyphCost times. The ordinary line
    // is the 1 that is added; the formula holds only while the remainder of the division has room
    // for its cost.
    QTest::newRow("10 growing lines of 500 glyphs at once")
        << 640 << 360 << growing << 1 + int(kAssMomentGlyphs / (500 * kAssAnimatedGlyphCost))
        << QStringLiteral("%1 glyphs").arg(kAssMomentGlyphs);

    // Few bytes, but each event is laid out and placed against the others.
    QByteArrayList letters { hello };
    for (int i = 0; i < 10000; ++i)
        letters << QByteArray(1, char('a' + i % 26));
    QTest::newRow("10,000 one-letter lines at once")
        << 640 << 360 << letters
        << int(std::min(kAssMomentLimit / kAssMomentEventBytes,
               int(kAssMomentGlyphs / kAssMomentEventGlyphs)))
        << QStringLiteral("past %1 bytes").arg(kAssMomentLimit);
    // Within the bounds one by one, but every one rasterised at once, each twice the screen.
    QByteArrayList drawings200 { hello };
    for (int i = 0; i < 200; ++i)
        drawings200 << "{\\p1}m 0 0 l " + QByteArray::number(500 + i) + " 0 768 576 0 576";
    // Lines, each within the extent, but sheared and turned into boxes that libass rasterises
    // whole: each counts the square of its box's diagonal, 17 times its length's, about 1.54
    // play resolutions, so ten fit.
    QByteArrayList lines { hello };
    for (int i = 0; i < 200; ++i)
        lines << "{\\frz45\\fay4\\p1}m 0 0 l " + QByteArray::number(100 + i * 0.01) + " 0";
    QTest::newRow("200 different sheared lines at once")
        << 384 << 288 << lines << 1 + 10
        << QStringLiteral("drawings of %1 times").arg(kAssMomentScreens);
    QTest::newRow("200 different drawings of twice the screen at once")
        << 384 << 288 << drawings200 << 1 + int(kAssMomentScreens / 4)
        << QStringLiteral("drawings of %1 times").arg(kAssMomentScreens);
    QTest::newRow("a 30000-unit square in 384 x 288")
        << 384 << 288 << QByteArrayList { hello, "{\\p1}" + square("30000") } << 1 << drawings;
    QTest::newRow("a square of 10^8 units")
        << 384 << 288 << QByteArrayList { hello, "{\\p1}" + square("100000000") } << 1 << drawings;
    // With 200,000 points the text is far beyond the byte limit of an event, so the log names the
    // length and not the drawing.
    QByteArray points("{\\p1}m 0 0 l");
    for (int i = 0; i < 200000; ++i)
        points += ' ' + QByteArray::number(i % 300) + ' ' + QByteArray::number(i * 7 % 280);
    QTest::newRow("a drawing of 200,000 points")
        << 384 << 288 << QByteArrayList { hello, points } << 1 << tooLong;
    // Scale n divides coordinates by 2^(n - 1), so scale 30 would leave almost nothing of 30,000
    // units. It is refused all the same, since scales above 16 are.
    QTest::newRow("a drawing at scale 30")
        << 384 << 288 << QByteArrayList { hello, "{\\p30}" + square("30000") } << 1 << drawings;
    QTest::newRow("scale 33, which libass draws as scale 1")
        << 384 << 288 << QByteArrayList { hello, "{\\p33}" + square("30000") } << 1 << drawings;
    QTest::newRow("a clip drawing of 30000 units")
        << 384 << 288 << QByteArrayList { hello, "{\\clip(" + square("30000") + ")}Hello" } << 1
        << drawings;
    // Both scale tags apply, with and without parentheses: 700 units become 2800, beyond the 768
    // allowed, though the plain numbers would fit.
    QTest::newRow("a drawing stretched by glyph scales")
        << 384 << 288
        << QByteArrayList { hello, "{\\fscx(400)\\fscy400\\p1}m 0 0 l 700 0 700 500 0 500" } << 1
        << drawings;
    // Here both events stay: a font size is clamped in place, not a reason to drop the line, and
    // the log speaks of override tags.
    QTest::newRow("a font size in parentheses")
        << 640 << 360 << QByteArrayList { hello, "{\\fs(5000)}Hello" } << 2
        << QStringLiteral("override tags");
}

void TestHostile::hostileAssEventsAreDroppedInTime()
{
    QFETCH(int, playResX);
    QFETCH(int, playResY);
    QFETCH(QByteArrayList, texts);
    QFETCH(int, kept);
    QFETCH(QString, logged);
    // Tight bounds: one picture at the moment of the hostile events, on the caller's thread.
    // Counted in the thread's CPU time, which other processes on the same cores don't inflate.
    const qint64 kMostMilliseconds = 5000;
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("movie.ass"));
    QVERIFY(writeFile(path, assScriptOf(playResX, playResY, texts)));
    const TaroAvPicture picture = TaroAvPicture::allocate(1.0, 1280, 720, AV_PIX_FMT_YUV420P);
    QVERIFY(!picture.isNull());
    // Shared by the file and the stream half, so both must end with the same events. A QVERIFY
    // that fails in here records the failure and leaves only the lambda; the code after the call
    // still runs.
    const auto check = [&](TaroSubtitleTrack &track) {
        auto *format = dynamic_cast<TaroSubtitleASS *>(track.format());
        QVERIFY(format);
        TaroSubtitleOverlay overlay(&track, false);
        const TaroAvPicture drawn = overlay.render(picture);
        // The ordinary line is drawn; what libass keeps fits the bounds.
        QVERIFY(drawn.record() != picture.record());
        const QByteArrayList held = eventTexts(format);
        QVERIFY2(held.size() == kept, qPrintable(QString::number(held.size())));
        QCOMPARE(held.first(), texts.first());
        qint64 shown = 0;
        qint64 glyphs = 0;
        double screens = 0.0;
        // The sums are made anew from the texts libass holds, with the same costs as the limits
        // use: short events count at least kAssMomentEventBytes. The events overlap completely, so
        // the sum over all of them is the load of one moment.
        for (const QByteArray &text : held) {
            QVERIFY(text.size() <= kAssEventLimit);
            shown += std::max(text.size(), kAssMomentEventBytes);
            glyphs += assGlyphCost(text);
            double area = 0.0;
            // The style scale is 1.0 because the script's style has ScaleX and ScaleY at 100. The
            // call also writes the event's share of screens into area.
            QVERIFY(assDrawingFault(text, playResX, playResY, 1.0, &area).isEmpty());
            screens += area;
        }
        QVERIFY(shown <= kAssMomentLimit);
        QVERIFY(glyphs <= kAssMomentGlyphs);
        QVERIFY(screens <= kAssMomentScreens);
    };

    TaroRecordingLogger logger;
    double before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(before > 0);
    QVERIFY(TaroTest::resetPeakMemory());
    qint64 start = TaroTest::threadCpuMilliseconds();
    {
        // The block ends before the time is taken, so the cost of freeing the track is counted
        // too.
        TaroSubtitleTrack track;
        track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
        track.setVideoGeometry(1280, 720, 25.0, 1.0);
        track.setCanvasGeometry(1280, 720, 1.0);
        QVERIFY(track.loadFile(path, QString()));
        check(track);
    }
    qint64 took = TaroTest::threadCpuMilliseconds() - start;
    double grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(took < kMostMilliseconds, qPrintable(QStringLiteral("file: %1 ms").arg(took)));
    QVERIFY2(
        grew < kMemoryBoundMegabytes, qPrintable(QStringLiteral("file: grew %1 MB").arg(grew)));
    QVERIFY2(anyContains(logger.messages("av-ass"), path, logged),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));

    // The same events one by one, as a video's own stream hands them over.
    QByteArray header = assScript(playResX, playResY, 20, "x");
    header.truncate(header.indexOf("Dialogue:"));
    TaroRecordingLogger streamLogger;
    // The resident size is read again and the peak reset, as the first half has left its own
    // traces in the process; the stream is measured from there.
    before = TaroTest::statusMegabytes("VmRSS");
    QVERIFY(TaroTest::resetPeakMemory());
    start = TaroTest::threadCpuMilliseconds();
    {
        TaroSubtitleTrack track;
        track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
        track.setVideoGeometry(1280, 720, 25.0, 1.0);
        track.setCanvasGeometry(1280, 720, 1.0);
        QVERIFY(track.setFormat(QStringLiteral("ass")));
        QVERIFY(track.loadHeader(header));
        // The number in front is the ReadOrder field, by which libass tells events apart; equal
        // numbers would look like one event sent again. The start and length are given beside the
        // text, since a stream's events carry no times of their own.
        for (int i = 0; i < texts.size(); ++i)
            track.addText(0.0, 9.0, QByteArray::number(i) + ",0,Default,,0,0,0,," + texts.at(i));
        check(track);
    }
    took = TaroTest::threadCpuMilliseconds() - start;
    grew = TaroTest::statusMegabytes("VmHWM") - before;
    QVERIFY2(took < kMostMilliseconds, qPrintable(QStringLiteral("stream: %1 ms").arg(took)));
    QVERIFY2(
        grew < kMemoryBoundMegabytes, qPrintable(QStringLiteral("stream: grew %1 MB").arg(grew)));
    QVERIFY2(anyContains(streamLogger.messages("av-ass"), QStringLiteral("embedded"), logged),
        qPrintable(streamLogger.messages().join(QLatin1Char('\n'))));
    // Told once for the stream, whatever number of events it cut.
    QCOMPARE(streamLogger.messages("av-ass").size(), 1);
}

void TestHostile::streamScriptStopsAtItsLimit()
{
    QByteArray header = assScript(640, 360, 20, "x");
    header.truncate(header.indexOf("Dialogue:"));
    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    track.setCanvasGeometry(640, 360, 1.0);
    QVERIFY(track.setFormat(QStringLiteral("ass")));
    QVERIFY(track.loadHeader(header));
    auto *format = dynamic_cast<TaroSubtitleASS *>(track.format());
    QVERIFY(format);
    // Events of 32,000 bytes, one a second, till well past the limit.
    const QByteArray text = manyLines(4000, "sixteen ");
    const auto event
        = [&text](int i) { return QByteArray::number(i) + ",0,Default,,0,0,0,," + text; };
    const int events = int(kAssScriptLimit / text.size()) + 50;
    for (int i = 0; i < events; ++i)
        track.addText(i, 1.0, event(i));
    // The header and the events kept fit the limit; one more would not have.
    const int kept = format->eventCount();
    QVERIFY2(kept < events, qPrintable(QString::number(kept)));
    // Both sides are checked: what was kept fits, and the next event would not have. The first
    // alone would also pass if the stream had stopped far too early. The whole fed line counts,
    // with its fields and not just the text.
    qint64 given = header.size();
    for (int i = 0; i < kept; ++i)
        given += event(i).size();
    QVERIFY2(given <= kAssScriptLimit && given + event(kept).size() > kAssScriptLimit,
        qPrintable(QStringLiteral("%1 events, %2 bytes").arg(kept).arg(given)));
    QVERIFY2(anyContains(logger.messages("av-ass"), QStringLiteral("embedded"),
                 QString::number(kAssScriptLimit)),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));
    // A flush gives the stream its room back, as libass frees the events.
    track.flush();
    // Without the flush this short event would follow a stream already stopped by its limit. The
    // count of 1 shows both that the old events are gone and that new ones are taken again.
    track.addText(events, 1.0, QByteArray::number(events) + ",0,Default,,0,0,0,,again");
    QCOMPARE(format->eventCount(), 1);
}

void TestHostile::scriptLinesAreBounded_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QByteArray>("bounded");
    QTest::addColumn<int>("longLines");
    QTest::addColumn<qint64>("cutBytes");

    // "Dialogue: " has 10 bytes, so this line has exactly the allowed length and the next variable
    // one byte more. The pair fixes the limit as inclusive, not counting the line end.
    const QByteArray atCap = "Dialogue: " + QByteArray(kAssEventLimit - 10, 'a');
    const QByteArray pastCap = atCap + 'a';
    QTest::newRow("lines within the cap")
        << QByteArray("[Events]\r\n" + atCap + "\r\nlast") << qint64(1000000)
        << QByteArray("[Events]\r\n" + atCap + "\r\nlast") << 0 << qint64(0);
    // A line that is too long goes with its line end, so no empty line remains. It is counted in
    // longLines only; cutBytes stays 0 because it measures what is lost at the script's total
    // limit.
    QTest::newRow("a line past the cap")
        << QByteArray("[Events]\n" + pastCap + "\nlast\n") << qint64(1000000)
        << QByteArray("[Events]\nlast\n") << 1 << qint64(0);
    QTest::newRow("carriage returns end lines too")
        << QByteArray("first\r" + pastCap + "\rlast") << qint64(1000000)
        << QByteArray("first\rlast") << 1 << qint64(0);
    QTest::newRow("the last line past the cap")
        << QByteArray("first\n" + pastCap) << qint64(1000000) << QByteArray("first\n") << 1
        << qint64(0);
    // The script has 14 bytes. A limit of 10 falls inside "three", so the cut moves back to byte 8
    // and 6 bytes are lost. Half a line would otherwise reach libass as an event with broken text.
    QTest::newRow("cut at the line end before the limit")
        << QByteArray("one\ntwo\nthree\n") << qint64(10) << QByteArray("one\ntwo\n") << 0
        << qint64(6);
    // With the limit right behind a line end nothing moves back: a further step would lose "two"
    // without need.
    QTest::newRow("a limit at a line end") << QByteArray("one\ntwo\nthree\n") << qint64(8)
                                           << QByteArray("one\ntwo\n") << 0 << qint64(6);
}

void TestHostile::scriptLinesAreBounded()
{
    QFETCH(QByteArray, script);
    QFETCH(qint64, limit);
    QFETCH(QByteArray, bounded);
    QFETCH(int, longLines);
    QFETCH(qint64, cutBytes);
    TaroAssScriptCuts cuts;
    QCOMPARE(boundedAssScript(script, limit, cuts), bounded);
    // The cuts come back through the third argument, apart from the script, so that a caller can
    // report them.
    QCOMPARE(cuts.longLines, longLines);
    QCOMPARE(cuts.cutBytes, cutBytes);
}

void TestHostile::drawingBoundsFollowLibassSyntax_data()
{
    // A 384 x 288 script: drawings reach 1536 x 1152 units and span 768 x 576.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("styleScale");
    QTest::addColumn<bool>("faulty");
    // The style scale comes last with 1.0 as its default, as just one row needs another value.
    const auto row
        = [](const char *name, const QByteArray &text, bool faulty, double styleScale = 1.0) {
              QTest::newRow(name) << text << styleScale << faulty;
          };
    // Without a \p tag the commands are ordinary letters, however large their numbers.
    row("drawing commands as text", "m 0 0 l 99999 0 99999 99999", false);
    row("within the extent", "{\\p1}m 0 0 l 768 0 768 576 0 576", false);
    row("past the extent", "{\\p1}m 0 0 l 769 0 769 576", true);
    // The shape is 10 units wide and would pass by size, but its corner at 1540 lies beyond the
    // reach of 1536. Extent and reach are separate limits.
    row("past the reach, small", "{\\p1}m 1530 0 l 1540 0 1540 10", true);
    row("scale 2 halves", "{\\p2}m 0 0 l 1536 0 1536 1152", false);
    row("scale 3 quarters", "{\\p3}m 0 0 l 3072 0 3072 2304", false);
    // At scale 3 the coordinates are divided by 4: 3080 gives 770, just over 768, while 3072 in
    // the row above gives exactly 768.
    row("scale 3, past the extent", "{\\p3}m 0 0 l 3080 0", true);
    row("scale in parentheses after blanks", "{\\p (1)}" + square("30000"), true);
    row("scale set inside an animation", "{\\t(\\p1)}" + square("30000"), true);
    row("scale 0 ends the drawing", "{\\p1}m 0 0 l 10 0{\\p0}" + square("30000"), false);
    row("a position is no drawing", "{\\pos(30000,30000)}Hello", false);
    row("a baseline offset is no scale", "{\\pbo1}" + square("30000"), false);
    row("scale 16", "{\\p16}m 0 0 l 10 0", false);
    row("scale 17", "{\\p17}m 0 0 l 10 0", true);
    row("scale 33", "{\\p33}m 0 0 l 10 0", true);
    row("a negative scale draws nothing", "{\\p-1}" + square("30000"), false);
    row("an exponent", "{\\p1}m 0 0 l 3e4 0", true);
    row("an infinite coordinate", "{\\p1}m 0 0 l 1e999 0", true);
    // Numbers before the first command belong to no shape and are not drawn, so they mustn't
    // count.
    row("pairs before a command", "{\\p1}30000 30000 m 0 0 l 10 10", false);
    row("a comma splits no pair", "{\\p1}m 0 0 l 30000,0", false);
    // A tag block in the middle doesn't end the drawing mode; the part after it still has to be
    // measured.
    row("tags keep the drawing on", "{\\p1}m 0 0 l 10 0{\\b1}l 30000 0", true);
    row("an unclosed brace is drawn", "{\\p1}m 0 0 l 10 10{l 30000 0", true);
    // 300 units at 300 percent are 900, over 768. The later row with the same tag behind the
    // drawing is fine, because a tag only changes what follows it.
    row("stretched by a glyph scale", "{\\fscx300\\p1}m 0 0 l 300 0 300 100", true);
    row("a glyph scale in parentheses", "{\\fscx(300)\\p1}m 0 0 l 300 0 300 100", true);
    row("a glyph scale after the drawing", "{\\p1}m 0 0 l 300 0 300 100{\\fscx300}", false);
    row("a glyph scale of a style", "{\\p1}m 0 0 l 300 0 300 100", true, 3.0);
    row("a clip drawing", "{\\clip(" + square("30000") + ")}Hi", true);
    // Scale 8 divides by 128, so 3000 units become about 23. The scale is an argument of the clip
    // itself, separate from \p.
    row("an inverse clip at scale 8", "{\\iclip(8,m 0 0 l 3000 0 3000 2000)}Hi", false);
    row("a clip at scale 0", "{\\clip(0,m 0 0 l 10 0)}Hi", true);
    row("a clip rectangle", "{\\clip(0,0,30000,30000)}Hi", false);
    row("clips ignore glyph scales", "{\\fscx400\\clip(m 0 0 l 700 0 700 500)}Hi", false);
    // Shear widens the box libass rasterises: x + fax y, y + fay x.
    row("sheared within the extent", "{\\fax1\\p1}m 0 0 l 384 0 384 288 0 288", false);
    row("sheared past the extent", "{\\fax2\\p1}m 0 0 l 384 0 384 288 0 288", true);
    row("sheared both ways", "{\\t(\\fax-4\\fay4)\\p1}m 0 0 l 300 0 300 200 0 200", true);
    const QByteArray pair(" 1 1");
    // The starting point after "m" counts as well, so limit - 1 pairs reach the limit exactly and
    // one more goes past it.
    row("points at the limit", "{\\p1}m 0 0 l" + manyLines(kAssDrawingPointLimit - 1, pair), false);
    row("points past the limit", "{\\p1}m 0 0 l" + manyLines(kAssDrawingPointLimit, pair), true);
    // Each "c" closing a b-spline repeats three of its points.
    const QByteArray splines = "{\\p1}m 0 0 s 1 1 2 2 c" + manyLines(1700, " 1 1 2 2 c");
    row("spline closings past the limit", splines, true);
    // Open, the splines have 1 + 2 + 2 x 1700 = 3403 points. The 1701 closings add three each,
    // 5103 in all, and that alone takes the text past the limit.
    QByteArray open = splines;
    open.replace('c', ' ');
    row("the same splines open", open, false);
}

void TestHostile::drawingBoundsFollowLibassSyntax()
{
    QFETCH(QByteArray, text);
    QFETCH(double, styleScale);
    QFETCH(bool, faulty);
    const QString fault = assDrawingFault(text, 384, 288, styleScale);
    // An empty string means that the drawing is accepted; otherwise it holds the reason, which is
    // printed when the row fails.
    QVERIFY2(fault.isEmpty() != faulty, qPrintable(fault));
}

void TestHostile::drawingAreasAreCounted_data()
{
    // In a 384 x 288 script.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("screens");
    // One screen is 384 x 288 script units. The areas are those of the bounding box, not of the
    // filled shape, since the box is what gets rasterised.
    QTest::newRow("text") << QByteArray("{\\b1}Hello") << 0.0;
    QTest::newRow("a full-screen mask") << QByteArray("{\\p1}m 0 0 l 384 0 384 288 0 288") << 1.0;
    // Scale 2 halves both sides to 192 x 144, a quarter of the screen. The next row starts from
    // that size and doubles it back to a whole one.
    QTest::newRow("a quarter at scale 2")
        << QByteArray("{\\p2}m 0 0 l 384 0 384 288 0 288") << 0.25;
    QTest::newRow("twice as large by glyph scale")
        << QByteArray("{\\fscx200\\fscy200\\p1}m 0 0 l 192 0 192 144 0 144") << 1.0;
    // The tag block splits the text into two drawings of 192 x 288, half a screen each. The second
    // has only a diagonal line, but its box is just as large.
    QTest::newRow("two drawings") << QByteArray("{\\p1}m 0 0 l 192 0 192 288{\\b1}m 0 0 l 192 288")
                                  << 1.0;
    // A clip is rasterised as well, so its whole screen is added to the 192 x 144 of the drawing:
    // 1 + 0.25.
    QTest::newRow("a clip and a drawing")
        << QByteArray("{\\clip(m 0 0 l 384 0 384 288)\\p1}m 0 0 l 192 0 192 144") << 1.25;
    // The flat line of 288 units is sheared into a box of 288 x 288, and 288 / 384 is 0.75.
    // Without the shear its area would be 0.
    QTest::newRow("a line sheared") << QByteArray("{\\fay1\\p1}m 0 0 l 288 0") << 0.75;
    // Turned, a thin line takes the square of its length.
    QTest::newRow("a line turned") << QByteArray("{\\frz45\\p1}m 0 0 l 384 0") << 384.0 / 288.0;
}

void TestHostile::drawingAreasAreCounted()
{
    QFETCH(QByteArray, text);
    QFETCH(double, screens);
    // It starts at -1 so that a function which leaves the output untouched fails, even in the row
    // that expects 0.
    double counted = -1.0;
    QVERIFY(assDrawingFault(text, 384, 288, 1.0, &counted).isEmpty());
    QCOMPARE(counted, screens);
}

void TestHostile::ordinaryEventsReachLibassUnchanged_data()
{
    QTest::addColumn<QByteArray>("text");
    // A circle of radius 200 around (300, 300), one point per degree from its top at (300, 100).
    // The 360 points make 120 Bézier pieces of three points each.
    QByteArray logo("{\\an7\\pos(120,80)\\bord0\\shad0\\1c&H2A6BF0&\\p1}m 300 100 b");
    for (int i = 1; i <= 360; ++i) {
        const double angle = i * M_PI / 180.0;
        logo += ' ' + QByteArray::number(300 + 200 * std::sin(angle), 'f', 2) + ' '
            + QByteArray::number(300 - 200 * std::cos(angle), 'f', 2);
    }
    logo += "{\\p0}";
    QTest::newRow("a karaoke line")
        << QByteArray("{\\an8\\k20}Ka{\\k15}ra{\\kf30}o{\\ko25}ke {\\K40}line"
                      "{\\t(0,500,\\fscx120\\fscy120\\1c&H00FFFF&)}!");
    QTest::newRow("a logo drawing of a few KiB") << logo;
    QTest::newRow("a full-screen mask") << QByteArray(
        "{\\an7\\pos(0,0)\\1c&H000000&\\alpha&H80&\\p1}m 0 0 l 1920 0 1920 1080 0 1080");
    // Masks often begin outside the picture. This one is 2120 x 1280 in a 1920 x 1080 script,
    // within twice the screen each way, and its negative corners stay within reach.
    QTest::newRow("a drawing past the screen's edges")
        << QByteArray("{\\an7\\pos(0,0)\\p1}m -100 -100 l 2020 -100 2020 1180 -100 1180");
    QTest::newRow("a vector clip") << QByteArray(
        "{\\pos(500,350)\\clip(m 100 100 l 900 100 900 600 100 600)}A sign on the wall");
    QTest::newRow("an inverse clip at scale 2")
        << QByteArray("{\\iclip(2,m 200 200 l 1800 200 1800 1200 200 1200)}Outside the box");
    QTest::newRow("a clip rectangle") << QByteArray("{\\pos(480,270)\\clip(0,0,960,540)}A quarter");
    QTest::newRow("a drawing at scale 2")
        << QByteArray("{\\an7\\pos(10,10)\\p2}m 0 0 l 2000 0 2000 1000 0 1000");
    // Scale 4 divides by 8, so 8000 x 4000 units are drawn as 1000 x 500. Judged by its raw
    // numbers the drawing would be refused.
    QTest::newRow("a drawing at scale 4")
        << QByteArray("{\\an7\\pos(10,10)\\p4}m 0 0 b 4000 0 8000 2000 8000 4000 l 0 4000");
    QTest::newRow("a drawing scaled up")
        << QByteArray("{\\fscx200\\fscy200\\p1\\pbo-20}m 0 0 l 800 0 800 400 0 400");
    QTest::newRow("a closed b-spline") << QByteArray("{\\p1}m 0 0 s 100 0 100 100 0 100 c");
    // After \p0 the letters m and l are words again, and the 99999 behind them is not a
    // coordinate.
    QTest::newRow("a drawing, then text")
        << QByteArray("{\\p1}m 0 0 l 10 10 10 0{\\p0} and m 99999 l 99999 as words");
}

void TestHostile::ordinaryEventsReachLibassUnchanged()
{
    QFETCH(QByteArray, text);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("movie.ass"));
    QVERIFY(writeFile(path, assScript(1920, 1080, 72, text)));
    TaroRecordingLogger logger;
    TaroSubtitleTrack track;
    track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
    track.setVideoGeometry(1280, 720, 25.0, 1.0);
    track.setCanvasGeometry(1280, 720, 1.0);
    QVERIFY(track.loadFile(path, QString()));
    auto *format = dynamic_cast<TaroSubtitleASS *>(track.format());
    QVERIFY(format);
    // The picture is drawn before the texts are compared, so a change made only while drawing
    // would show up as well.
    QVERIFY(!track.activeItems(1.0).isEmpty());
    QCOMPARE(eventTexts(format), QByteArrayList { text });
    QVERIFY2(
        logger.messages("av-ass").isEmpty(), qPrintable(logger.messages().join(QLatin1Char('\n'))));
    QVERIFY(assDrawingFault(text, 1920, 1080, 1.0).isEmpty());
}

void TestHostile::glyphCostsFollowWhatLibassLaysOut_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("cost");
    const QByteArray hundred(100, 'a');
    // Eleven letters would cost 11, but an event is charged at least kAssMomentEventGlyphs, as
    // placing it takes work however short it is.
    QTest::newRow("a short line counts the least")
        << QByteArray("Hello there") << kAssMomentEventGlyphs;
    QTest::newRow("plain letters") << hundred << qint64(100);
    QTest::newRow("override blocks draw nothing")
        << "{\\b1\\fs30}" + hundred + "{\\b0}" << qint64(100);
    // "a\Nb" is four bytes but counts three, so fifty of them make 150.
    QTest::newRow("escapes are one glyph each") << manyLines(50, "a\\Nb") << qint64(150);
    // The character takes three bytes in UTF-8: counted by bytes, the hundred would cost 300.
    QTest::newRow("characters, not bytes") << manyLines(100, "\xe6\x97\xa5") << qint64(100);
    QTest::newRow("an animation draws anew")
        << "{\\t(\\frz360)}" + hundred << 100 * kAssAnimatedGlyphCost;
    // The path of a drawing is one shape to libass, whatever its length. With the 40 letters after
    // \p0 that makes 41.
    QTest::newRow("a drawing's run is one")
        << "{\\p1}m 0 0 l 100 0 100 100 0 100{\\p0}" + QByteArray(40, 'a') << qint64(41);
    QTest::newRow("a position is no drawing") << "{\\pos(10,20)}" + hundred << qint64(100);
}

void TestHostile::glyphCostsFollowWhatLibassLaysOut()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, cost);
    QCOMPARE(assGlyphCost(text), cost);
}

void TestHostile::glyphsNoFontHoldsCountMore()
{
    // Stands in for a font that holds ASCII only, so the expected cost doesn't depend on the fonts
    // installed.
    const auto ascii = [](uint point) { return point < 0x80; };
    // Two letters and a private-use character; escapes and blanks are no search.
    QCOMPARE(
        assGlyphCost("ab\xee\x80\x80" + QByteArray(40, 'c'), ascii), 42 + kAssMissingGlyphCost);
    // The break and the blank cost one glyph each but are not looked up in a font, so 20 x 3 stays
    // 60.
    QCOMPARE(assGlyphCost(manyLines(20, "a\\N "), ascii), qint64(60));
    // The two surcharges multiply, as an animated line repeats the font search for each picture.
    QCOMPARE(assGlyphCost("{\\t(\\frz9)}\xee\x80\x80", ascii),
        kAssMissingGlyphCost * kAssAnimatedGlyphCost);
}

void TestHostile::secondOfPicturesIsDrawnInBoundedTime_data()
{
    QTest::addColumn<QByteArrayList>("texts");
    QTest::addColumn<QString>("logged");
    // Thread CPU for the second: well under 0.5 s even under the sanitizer; the unbounded
    // scripts took 5 s and more.
    QTest::addColumn<qint64>("mostCpuMilliseconds");
    const qint64 bounded = 2000;
    const QString glyphs = QStringLiteral("glyphs");
    // Each line has 31,000 bytes and would pass by itself or fail only on glyphs, so the log has
    // to name the glyphs and not the length.
    QByteArrayList thirtyOne;
    for (int i = 0; i < 40; ++i)
        thirtyOne << manyLines(6000, "sixty ").left(31 * 1000);
    QTest::newRow("40 lines of 31 KB") << thirtyOne << glyphs << bounded;
    QByteArrayList turning;
    for (int i = 0; i < 40; ++i)
        turning << "{\\t(\\frz360)}" + manyLines(600, "turn ");
    QTest::newRow("40 turning lines of 3,000 glyphs") << turning << glyphs << bounded;
    // 4000 lines of 30 glyphs are 120,000 glyphs at one moment: no line is large, only their
    // number is.
    QByteArrayList many;
    for (int i = 0; i < 4000; ++i)
        many << manyLines(6, "word ");
    QTest::newRow("4,000 lines of 30 glyphs") << many << glyphs << bounded;
    // Characters of the private use area: no font holds them, and libass looks for one anew for
    // every picture.
    QByteArrayList unheld;
    for (int i = 0; i < 40; ++i)
        unheld << manyLines(2000, "\xee\x80\x80");
    QTest::newRow("40 lines of 2,000 characters no font holds") << unheld << glyphs << bounded;
    // Few glyphs, but each event an image of most of the canvas, all blended.
    QByteArrayList piled;
    // The number at the end makes each line a different image at the same position, so they can't
    // be taken for one.
    for (int i = 0; i < 256; ++i)
        piled << "{\\pos(320,180)\\fs170\\bord10}WWWW" + QByteArray::number(i);
    // libass draws every piled event either way (0.8 s here, memory-bound, up to 3.5 s beside
    // other tests): what the bound changes is the pixels handed on, checked below.
    QTest::newRow("256 large lines piled at one spot")
        << piled << QStringLiteral("times the canvas") << qint64(8000);
}

void TestHostile::secondOfPicturesIsDrawnInBoundedTime()
{
    QFETCH(QByteArrayList, texts);
    QFETCH(QString, logged);
    // A second of pictures at 25 a second drawn by libass on the calling thread.
    QFETCH(qint64, mostCpuMilliseconds);
    // Other tests' processes on the same cores can inflate a thread's CPU time several times
    // over (shared caches and memory bandwidth): the second is drawn anew on a fresh track up to
    // this often, and an unbounded script is over the bound on every try.
    const int kTries = 3;
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("movie.ass"));
    QVERIFY(writeFile(path, assScriptOf(640, 360, QByteArrayList { "Hello there" } + texts)));
    TaroRecordingLogger logger;
    QStringList tookPerTry;
    // Starting at the largest value makes the loop run at least once. It ends with the first
    // attempt that stays under the bound, and the times of all attempts are kept for the message.
    qint64 took = std::numeric_limits<qint64>::max();
    qint64 mostPixels = 0;
    for (int attempt = 0; attempt < kTries && took >= mostCpuMilliseconds; ++attempt) {
        // A fresh track for each attempt keeps libass from using glyphs that the attempt before
        // has already rendered.
        TaroSubtitleTrack track;
        track.setFont(QStringLiteral("DejaVu Sans"), 1.0, false);
        track.setVideoGeometry(1280, 720, 25.0, 1.0);
        track.setCanvasGeometry(1280, 720, 1.0);
        QVERIFY(track.loadFile(path, QString()));
        QVERIFY(track.format());
        // The clock starts after loading, so only drawing is measured. A negative value would mean
        // that the thread's time can't be read.
        const qint64 start = TaroTest::threadCpuMilliseconds();
        QVERIFY(start >= 0);
        // The moments run from 1.0 to 1.96 s in steps of 0.04. render() is called on the format
        // directly, which keeps the overlay's blending out of the time.
        for (int i = 0; i < 25; ++i) {
            const QList<TaroSubtitleItem> items = track.format()->render(1.0 + i / 25.0);
            QVERIFY(!items.isEmpty());
            qint64 pixels = 0;
            for (const TaroSubtitleItem &item : items)
                pixels += qint64(item.image().width()) * item.image().height();
            // The largest sum over the pictures counts, not the average: one overloaded picture is
            // enough to hold up playback.
            mostPixels = std::max(mostPixels, pixels);
        }
        took = TaroTest::threadCpuMilliseconds() - start;
        tookPerTry << QString::number(took);
    }
    QVERIFY2(took < mostCpuMilliseconds,
        qPrintable(QStringLiteral("took %1 ms").arg(tookPerTry.join(QStringLiteral(" ms, ")))));
    // What the overlay blends onto each picture.
    QVERIFY2(mostPixels <= qint64(kAssMomentCanvases * 1280 * 720),
        qPrintable(QStringLiteral("%1 pixels").arg(mostPixels)));
    QVERIFY2(anyContains(logger.messages("av-ass"), path, logged),
        qPrintable(logger.messages().join(QLatin1Char('\n'))));
}

// The test class with its Q_OBJECT macro is declared in this source and not in a header, so the
// generated .moc has to be included after it for the slots to be known.
TARO_TEST_GUI_MAIN(TestHostile)
#include "tst_hostile.moc"
