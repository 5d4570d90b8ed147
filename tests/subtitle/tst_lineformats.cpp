/*
 * Feeds small subtitle texts in ten line-based formats through the track and format classes and
 * compares the resulting items with expected start, duration, text and properties. Most tests go
 * through a helper that builds a track, gives it a format made by name, loads the bytes and
 * parses. The table functions supply the rows, and each matching test function fetches one row at
 * a time. The tag converters and the unquoting helper are also called directly, and a last test
 * pushes cut samples and random bytes through every format.
 */
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitleformatjacosub.h"
#include "subtitle/tarosubtitleformatmicrodvd.h"
#include "subtitle/tarosubtitleformats.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarotestenv.h"

#include <QPoint>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// These names are the keys passed to createSubtitleFormat(). The factory test and the random input
// test loop over this list, so a new format is not covered by them until its name is added here.
const char *const kFormats[] = { "srt", "subrip09", "microdvd", "mpl2", "subviewer", "jacosub",
    "vplayer", "pjs", "mpsub", "aqtitle" };

struct Sample
{
    const char *format;
    const char *lines; // "\n" between lines
};

// Every sample describes one HELLO shown from 1 s up to 3 s, written in the units of its format:
// frames 25 and 75 at 25 fps for microdvd, tenths 10 and 30 for mpl2 and pjs, 1000 and 3000 for
// aqtitle. In mpsub, "1 2" means wait 1 s, then show for 2 s. Formats without an end time, such as
// vplayer, need the second time line to end HELLO at 3 s.
const Sample kHelloSamples[] = {
    { "srt", "1\n00:00:01,000 --> 00:00:03,000\nHELLO\n" },
    { "subrip09", "[00:00:01]\nHELLO\n[00:00:03]\n" },
    { "subviewer", "[INFORMATION]\n00:00:01.00,00:00:03.00\nHELLO\n" },
    { "vplayer", "00:00:01:HELLO\n00:00:03: \n" },
    { "pjs", "10, 30, \"HELLO\"\n" },
    { "mpsub", "FORMAT=TIME\n\n1 2\nHELLO\n" },
    { "aqtitle", "-->> 1000\nHELLO\n\n-->> 3000\n" },
    { "microdvd", "{25}{75}HELLO\n" },
    { "mpl2", "[10][30]HELLO\n" },
    { "jacosub", "0:00:01.00 0:00:03.00 D HELLO\n" },
};

// A track that read the data through the format of that name.
struct Loaded
{
    TaroSubtitleTrack track;
    // Holds the result of parse(), so that a test can tell a refused header from a text that was
    // accepted but gave no items.
    bool parsed = false;

    Loaded(const char *format, const QByteArray &data)
    {
        // The rate of 25 fps is what the frame-based expectations rest on: microdvd frame 10 must
        // become 0.4 s. Changing it breaks those rows.
        track.setVideoGeometry(640, 480, 25.0, 1.0);
        // The format is created with the address of this track member and then handed to the same
        // track. Format and data must both be in place before parse() runs.
        track.adoptFormat(createSubtitleFormat(QString::fromLatin1(format), &track));
        track.lineReader().setData(data);
        parsed = track.parse();
    }

    // Returns the texts of all items active at that time, in seconds. Several can be active at
    // once, so callers look for a text in the list instead of comparing the whole list.
    QStringList textsAt(double time) const
    {
        QStringList texts;
        for (const TaroSubtitleItem &item : track.activeItems(time))
            texts << item.text();
        return texts;
    }
};

// One item as the track should report it. Times are in seconds, and the duration may be negative,
// because some formats keep an end that lies before the start. An empty properties map means that
// the item must have no properties at all.
struct Expected
{
    double start;
    double duration;
    QString text;
    QVariantMap properties;
};

} // namespace

// Lets QFETCH and addColumn carry the list inside a QVariant. The macro has to stand outside the
// unnamed namespace and before the first use of the type.
Q_DECLARE_METATYPE(QList<Expected>)

class TestLineFormats : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds the private slots through the meta-object and calls a slot named with "_data"
    // before its partner to fill the table. The two names must stay in step, or the test runs
    // without rows.
    void makesFormatsByName();
    void readsHelloSample_data();
    void readsHelloSample();
    void readsEntries_data();
    void readsEntries();
    void emptyInput_data();
    void emptyInput();
    void headerWithoutEntries_data();
    void headerWithoutEntries();
    void convertsMicroDvdTags_data();
    void convertsMicroDvdTags();
    void convertsJacoSubDirectives_data();
    void convertsJacoSubDirectives();
    void unquotes_data();
    void unquotes();
    void survivesCutAndRandomInput();
};

void TestLineFormats::makesFormatsByName()
{
    TaroSubtitleTrack track;
    for (const char *name : kFormats) {
        const auto format = createSubtitleFormat(QString::fromLatin1(name), &track);
        // QVERIFY2 leaves the function when it fails, so the calls on format below are not reached
        // with a null pointer. The name is printed to show which format is missing.
        QVERIFY2(format, name);
        QCOMPARE(format->name(), QString::fromLatin1(name));
        QVERIFY(format->usesVideoCanvas());
        QVERIFY(!format->rendersImages());
    }
    // An unknown name gives null. The match is case-sensitive: "srt" works, "SRT" does not.
    QVERIFY(!createSubtitleFormat(QString(), &track));
    QVERIFY(!createSubtitleFormat(QStringLiteral("SRT"), &track));
}

void TestLineFormats::readsHelloSample_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("data");
    for (const Sample &sample : kHelloSamples) {
        const QByteArray lf(sample.lines);
        QTest::addRow("%s", sample.format) << QByteArray(sample.format) << lf;
        QByteArray crlf = lf;
        // Runs the same sample with Windows line ends. The expected text is still exactly HELLO,
        // so a carriage return left at the end of a line would fail the row.
        crlf.replace("\n", "\r\n");
        QTest::addRow("%s, crlf", sample.format) << QByteArray(sample.format) << crlf;
    }
}

void TestLineFormats::readsHelloSample()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, data);
    Loaded loaded(format.constData(), data);
    QVERIFY(loaded.parsed);
    // The active range includes the start and excludes the end: HELLO is there at 1.0 and 2.999,
    // but gone at 3.0 and 0.999. The check uses contains() because samples such as vplayer have a
    // second entry that begins at 3 s.
    QVERIFY(loaded.textsAt(1.0).contains(QStringLiteral("HELLO")));
    QVERIFY(loaded.textsAt(2.999).contains(QStringLiteral("HELLO")));
    QVERIFY(!loaded.textsAt(3.0).contains(QStringLiteral("HELLO")));
    QVERIFY(!loaded.textsAt(0.999).contains(QStringLiteral("HELLO")));
}

void TestLineFormats::readsEntries_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<Expected>>("entries");

    // Digits after the separator are a decimal fraction, not a count of milliseconds: ",5" is 0.5
    // s and ",250" is 0.25 s, so 1.5 to 2.25 lasts 0.75 s.
    QTest::newRow("srt fractions")
        << QByteArray("srt") << QByteArray("1\n00:00:01,5 --> 00:00:02,250\nHi\n")
        << QList<Expected> { { 1.5, 0.75, "Hi", {} } };
    QTest::newRow("srt fraction 050, point and colon")
        << QByteArray("srt") << QByteArray("7\n00:00:01.050 --> 00:00:02:500\nA\n")
        << QList<Expected> { { 1.05, 1.45, "A", {} } };
    // The line after a counter is expected to hold the times. Here it is "2", which is not tried
    // again as a counter, so the first entry is lost and reading recovers at counter 3.
    QTest::newRow("srt counter without time line")
        << QByteArray("srt")
        << QByteArray("1\n2\n00:00:01,000 --> 00:00:02,000\nlost\n\n"
                      "3\n00:00:05,000 --> 00:00:06,000\nkept\n")
        << QList<Expected> { { 5.0, 1.0, "kept", {} } };
    // An srt entry with times but no text is kept with an empty text, unlike microdvd and mpl2,
    // where a line without text gives no item.
    QTest::newRow("srt empty text")
        << QByteArray("srt") << QByteArray("1\n00:00:01,000 --> 00:00:02,000\n\n")
        << QList<Expected> { { 1.0, 1.0, "", {} } };
    // Text runs until an empty line. Without one, the next counter and time line become part of
    // the text of A.
    QTest::newRow("srt merged blocks")
        << QByteArray("srt")
        << QByteArray("1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB\n")
        << QList<Expected> { { 1.0, 1.0, "A\n2\n00:00:03,000 --> 00:00:04,000\nB", {} } };
    // An override such as {\an8} is taken out of the text and applies to the whole item, even when
    // it stands on the second line. Inline styles become tags in place.
    QTest::newRow("srt override on a later line")
        << QByteArray("srt")
        << QByteArray("1\n00:00:01,000 --> 00:00:02,000\n{\\i1}one{\\i0}\n{\\an8}two\n")
        << QList<Expected> { { 1.0, 1.0, "<i>one</i>\ntwo", { { "alignment", 36u } } } };
    // The end is the next time line, but at most 4 s after the start: 9 - 1 = 8 is cut to 4. The
    // last entry has no successor and gets 4 s as well.
    QTest::newRow("subrip09 4 s cap, end of input")
        << QByteArray("subrip09") << QByteArray("header\n[00:00:01]\nHello\n[00:00:09]\nWorld")
        << QList<Expected> { { 1.0, 4.0, "Hello", {} }, { 9.0, 4.0, "World", {} } };
    // Empty lines before the text are dropped, but one before the next time line stays as a line
    // feed at the end, hence "A\n".
    QTest::newRow("subrip09 trailing line feed")
        << QByteArray("subrip09") << QByteArray("[00:00:01]\n\nA\n\n[00:00:03]\nB\n")
        << QList<Expected> { { 1.0, 2.0, "A\n", {} }, { 3.0, 4.0, "B", {} } };
    // The first text line is trimmed and its [br] becomes a line feed. Later lines are taken as
    // they are, so "c[br]d" keeps its mark.
    QTest::newRow("subviewer br in first line only")
        << QByteArray("subviewer")
        << QByteArray("[INFORMATION]\n[END]\n00:00:01.50,00:00:03.00\n a[br]b \nc[br]d\n\n")
        << QList<Expected> { { 1.5, 1.5, "a\nb\nc[br]d", {} } };
    // An empty first line does not end the entry. The line after it is then read as text even
    // though it looks like times, and the second entry disappears into the first.
    QTest::newRow("subviewer empty first line takes what follows")
        << QByteArray("subviewer")
        << QByteArray("00:00:01.00,00:00:02.00\n\n00:00:03.00,00:00:04.00\nB\n")
        << QList<Expected> { { 1.0, 1.0, "00:00:03.00,00:00:04.00\nB", {} } };
    QTest::newRow("vplayer rows, last entry")
        << QByteArray("vplayer") << QByteArray("00:00:05:Hi|there\n00:00:06:Next\n")
        << QList<Expected> { { 5.0, 1.0, "Hi\nthere", {} }, { 6.0, 4.0, "Next", {} } };
    // The 4 s limit works upwards only: 6 - 9 gives -3 and is kept. The items come back sorted by
    // start, so B precedes A although it follows it in the data.
    QTest::newRow("vplayer negative duration")
        << QByteArray("vplayer") << QByteArray("00:00:09:A\n00:00:06:B\n")
        << QList<Expected> { { 6.0, 4.0, "B", {} }, { 9.0, -3.0, "A", {} } };
    QTest::newRow("pjs single quotes") << QByteArray("pjs") << QByteArray("10, 35, 'A|B'\n")
                                       << QList<Expected> { { 1.0, 2.5, "A\nB", {} } };
    QTest::newRow("pjs no quotes") << QByteArray("pjs") << QByteArray("10,35,A|B\n")
                                   << QList<Expected> { { 1.0, 2.5, "A\nB", {} } };
    // A digit group too large for an int counts as 0 and does not reject the line, so this entry
    // runs from 0 to 20 tenths, which is 2 s.
    QTest::newRow("pjs digit group too long")
        << QByteArray("pjs") << QByteArray("99999999999, 20, x\n")
        << QList<Expected> { { 0.0, 2.0, "x", {} } };
    // The first number is the wait after the end of the previous entry, not an absolute time. A
    // ends at 50 / 25 = 2 s, so B starts at 2 + 25 / 25 = 3 s. Losing the running end would shift
    // all later entries.
    QTest::newRow("mpsub frames") << QByteArray("mpsub")
                                  << QByteArray("FORMAT=25\n0 50\nA\n\n25 50\nB\n")
                                  << QList<Expected> { { 0.0, 2.0, "A", {} },
                                         { 3.0, 2.0, "B", {} } };
    QTest::newRow("mpsub time") << QByteArray("mpsub") << QByteArray("FORMAT=TIME\n1.5 2\nA\n")
                                << QList<Expected> { { 1.5, 2.0, "A", {} } };
    QTest::newRow("mpsub seconds without format")
        << QByteArray("mpsub") << QByteArray("TITLE=x\n1 2\nA\n")
        << QList<Expected> { { 1.0, 2.0, "A", {} } };
    // A rate of 0 leaves the earlier 25 in force, so 25 frames still make 1 s.
    QTest::newRow("mpsub rate 0 ignored")
        << QByteArray("mpsub") << QByteArray("FORMAT=25\nFORMAT=0\n25 25\nA\n")
        << QList<Expected> { { 1.0, 1.0, "A", {} } };
    QTest::newRow("aqtitle next entry")
        << QByteArray("aqtitle") << QByteArray("-->> 1000\nHello\n\n-->> 2500\nNext\n")
        << QList<Expected> { { 1.0, 1.5, "Hello", {} }, { 2.5, 4.0, "Next", {} } };
    // Only an empty line ends an aqtitle text. The second time line is swallowed as text, and A,
    // left without a successor, lasts 4 s.
    QTest::newRow("aqtitle swallowed time line")
        << QByteArray("aqtitle") << QByteArray("-->> 1000\nA\n-->> 2000\nB\n")
        << QList<Expected> { { 1.0, 4.0, "A\n-->> 2000\nB", {} } };
    QTest::newRow("microdvd frames") << QByteArray("microdvd") << QByteArray("{10}{60}Hi\n")
                                     << QList<Expected> { { 0.4, 2.0, "Hi", {} } };
    // A missing end or an end before the start falls back to 4 s, and {5}{9} without text gives no
    // item.
    QTest::newRow("microdvd no end, end before start")
        << QByteArray("microdvd") << QByteArray("{10}{}A\n{100}{50}B\n{5}{9}\n")
        << QList<Expected> { { 0.4, 4.0, "A", {} }, { 4.0, 4.0, "B", {} } };
    // The line is not used as a frame rate: frame 1 still becomes 1 / 25 = 0.04 s, and its number
    // is shown as text for 4 s because start and end are equal.
    QTest::newRow("microdvd rate line is an entry")
        << QByteArray("microdvd") << QByteArray("{1}{1}23.976\n")
        << QList<Expected> { { 0.04, 4.0, "23.976", {} } };
    // Unlike microdvd, mpl2 keeps an end before the start: (5 - 10) / 10 = -0.5 s.
    QTest::newRow("mpl2 negative duration")
        << QByteArray("mpl2") << QByteArray("[10][5]x\n[20][35]y\n")
        << QList<Expected> { { 1.0, -0.5, "x", {} }, { 2.0, 1.5, "y", {} } };
    QTest::newRow("jacosub directive word and style")
        << QByteArray("jacosub") << QByteArray("0:00:01.00 0:00:03.50 D Hello \\Bworld\\b\n")
        << QList<Expected> { { 1.0, 2.5, "Hello <B>world</B>", {} } };
    // A backslash at the end of a line joins it to the next one with a single blank in between.
    QTest::newRow("jacosub continuation")
        << QByteArray("jacosub") << QByteArray("0:00:01.00 0:00:02.00 D Hello\\\nworld\n")
        << QList<Expected> { { 1.0, 1.0, "Hello world", {} } };
    // Two blanks after the times mean that the directive word is left out, so "Hello" stays in the
    // text instead of being removed.
    QTest::newRow("jacosub no directive word")
        << QByteArray("jacosub") << QByteArray("0:00:01.00 0:00:02.00  Hello world\n")
        << QList<Expected> { { 1.0, 1.0, "Hello world", {} } };
    // A single word after the times is the text itself, not a directive. A comment in braces is
    // removed.
    QTest::newRow("jacosub one word, comment")
        << QByteArray("jacosub")
        << QByteArray("0:00:01.00 0:00:02.00 Word\n0:00:03.00 0:00:04.00 D {note}Hi\n")
        << QList<Expected> { { 1.0, 1.0, "Word", {} }, { 3.0, 1.0, "Hi", {} } };
    // Times must have a fraction and be separated by exactly one blank. Lines that fail this are
    // skipped, yet parse() still succeeds with no items.
    QTest::newRow("jacosub times not an entry")
        << QByteArray("jacosub")
        << QByteArray("0:00:01 0:00:02 D a\n0:00:01.00  0:00:02.00 D b\n#comment\n")
        << QList<Expected> {};
    // The data ends while a continuation is still expected, so the unfinished entry is dropped,
    // not returned with its partial text.
    QTest::newRow("jacosub continuation cut by the end")
        << QByteArray("jacosub") << QByteArray("0:00:01.00 0:00:02.00 D a\\") << QList<Expected> {};
    QTest::newRow("srt fraction 500, colon then comma")
        << QByteArray("srt") << QByteArray("1\n00:00:01:500 --> 00:01:00,5\nA\n")
        << QList<Expected> { { 1.5, 59.0, "A", {} } };
    QTest::newRow("srt digit group too long")
        << QByteArray("srt") << QByteArray("1\n00:00:99999999999,000 --> 00:00:02,000\nA\n")
        << QList<Expected> { { 0.0, 2.0, "A", {} } };
    QTest::newRow("srt counter after counter loses its entry")
        << QByteArray("srt") << QByteArray("1\n2\n00:00:01,000 --> 00:00:02,000\nlost\n")
        << QList<Expected> {};
    QTest::newRow("srt empty lines between blocks")
        << QByteArray("srt")
        << QByteArray("\n\n1\n00:00:01,000 --> 00:00:02,000\nA\nB\n\n\n\n"
                      "2\n00:00:03,000 --> 00:00:04,000\nC")
        << QList<Expected> { { 1.0, 1.0, "A\nB", {} }, { 3.0, 1.0, "C", {} } };
    // The colour is written in the order blue, green, red, so 0000FF is red and becomes opaque
    // 0xFFFF0000.
    QTest::newRow("srt override sets properties from any line")
        << QByteArray("srt")
        << QByteArray("1\n00:00:01,000 --> 00:00:02,000\nA\n{\\3c&H0000FF&}B\n")
        << QList<Expected> { { 1.0, 1.0, "A\nB", { { "outlinecolour", 0xFFFF0000u } } } };
    QTest::newRow("subrip09 empty lines after the time line")
        << QByteArray("subrip09") << QByteArray("[00:00:01]\n\n\nA\n[00:00:02]\n\n")
        << QList<Expected> { { 1.0, 1.0, "A", {} }, { 2.0, 4.0, "", {} } };
    QTest::newRow("subrip09 gap under 4 s, last line kept")
        << QByteArray("subrip09") << QByteArray("[00:00:01]\nA\n[00:00:03]\nB\nC")
        << QList<Expected> { { 1.0, 2.0, "A", {} }, { 3.0, 4.0, "B\nC", {} } };
    QTest::newRow("subviewer times then anything, br in first line")
        << QByteArray("subviewer")
        << QByteArray("00:00:01.00,00:00:02.50 x\n[br]a\n\n00:00:03.00,00:00:04.00\nB\n")
        << QList<Expected> { { 1.0, 1.5, "\na", {} }, { 3.0, 1.0, "B", {} } };
    // A takes its end from the line directly after it. As that line is noise, A gets the full 4 s
    // and not the 1 s up to B.
    QTest::newRow("vplayer line that is no entry is dropped")
        << QByteArray("vplayer") << QByteArray("00:00:01:A\nnoise\n00:00:02:B\n")
        << QList<Expected> { { 1.0, 4.0, "A", {} }, { 2.0, 4.0, "B", {} } };
    QTest::newRow("vplayer gap over 4 s")
        << QByteArray("vplayer") << QByteArray("00:00:01:A\n00:01:00:B")
        << QList<Expected> { { 1.0, 4.0, "A", {} }, { 60.0, 4.0, "B", {} } };
    QTest::newRow("pjs double quotes") << QByteArray("pjs") << QByteArray("10, 35, \"A|B\"\n")
                                       << QList<Expected> { { 1.0, 2.5, "A\nB", {} } };
    // The text is trimmed first and then loses one outer pair of quotes, which leaves the inner
    // one in a'b.
    QTest::newRow("pjs inner quotes stay")
        << QByteArray("pjs") << QByteArray("noise\n10, 35,  'a'b' \n")
        << QList<Expected> { { 1.0, 2.5, "a'b", {} } };
    // The last FORMAT line counts, here 10 fps: A runs from 0.5 to 1.5 s, and C, with a wait of 0,
    // starts right at 1.5 s.
    QTest::newRow("mpsub later format overrides")
        << QByteArray("mpsub") << QByteArray("FORMAT=TIME\nFORMAT=10\n5 10\nA\nB\n\n0 5\nC\n")
        << QList<Expected> { { 0.5, 1.0, "A\nB", {} }, { 1.5, 0.5, "C", {} } };
    QTest::newRow("mpsub time fractions")
        << QByteArray("mpsub") << QByteArray("FORMAT=25\nFORMAT=TIME\n1.5 2\nA\n\n0.5 1.25\nB\n")
        << QList<Expected> { { 1.5, 2.0, "A", {} }, { 4.0, 1.25, "B", {} } };
    // The line after the empty line is checked as a possible end for A. It is no time line, so A
    // gets 4 s even though the next entry starts 2 s later.
    QTest::newRow("aqtitle handed-back line that is no time line")
        << QByteArray("aqtitle") << QByteArray("-->> 1000\nA\n\nnoise\n-->> 3000\nB\n")
        << QList<Expected> { { 1.0, 4.0, "A", {} }, { 3.0, 4.0, "B", {} } };
    QTest::newRow("aqtitle gap over 4 s, earlier next entry")
        << QByteArray("aqtitle") << QByteArray("-->> 1000\nA\n\n-->> 9000\nB\n\n-->> 8000\nC\n")
        << QList<Expected> { { 1.0, 4.0, "A", {} }, { 8.0, 4.0, "C", {} }, { 9.0, -1.0, "B", {} } };
    QTest::newRow("microdvd tags")
        << QByteArray("microdvd") << QByteArray("{25}{50}{y:i}Hi|{c:$0000FF}there\n")
        << QList<Expected> { { 1.0, 1.0, "<i>Hi</i><br/><font color=\"#FF0000\">there</font>",
               {} } };
    // Items are sorted by start: the oversized start frame of B counts as 0, which puts the last
    // line first, running from 0 to 25 / 25 = 1 s.
    QTest::newRow("microdvd equal frames, no text, digit group too long")
        << QByteArray("microdvd") << QByteArray("{50}{50}A\n{75}{100}\n{99999999999}{25}B\n")
        << QList<Expected> { { 0.0, 1.0, "B", {} }, { 2.0, 4.0, "A", {} } };
    QTest::newRow("mpl2 tags, line without text")
        << QByteArray("mpl2") << QByteArray("[10][20]\n[10][20]/a|b\n")
        << QList<Expected> { { 1.0, 1.0, "<i>a</i><br/>b", {} } };
    QTest::newRow("jacosub close all")
        << QByteArray("jacosub") << QByteArray("0:00:01.00 0:00:02.00 D \\B\\Ia\\N\n")
        << QList<Expected> { { 1.0, 1.0, "<B><I>a</I></B>", {} } };
    // Blanks around the joint collapse into one. Otherwise two blanks would stand between the
    // times and the line would not count as an entry.
    QTest::newRow("jacosub continuation over lines, comment removed")
        << QByteArray("jacosub")
        << QByteArray("0:00:01.00 \\\n 0:00:02.50 \\\nD {a comment}one\\\ntwo\n")
        << QList<Expected> { { 1.0, 1.5, "one two", {} } };
    // The directive word reaches up to the blank, so "D\B" is removed as a whole and \B does not
    // open a tag.
    QTest::newRow("jacosub line that is no entry starts afresh")
        << QByteArray("jacosub") << QByteArray("# header\n0:00:01.00 0:00:02.00 D\\B x\n")
        << QList<Expected> { { 1.0, 1.0, "x", {} } };
    // A closing time line is an item of its own with empty text. It would end the entry before it,
    // but here the 4 s limit comes first.
    QTest::newRow("aqtitle ends with a time line")
        << QByteArray("aqtitle") << QByteArray("-->> 1000\nA\n\n-->> 9000")
        << QList<Expected> { { 1.0, 4.0, "A", {} }, { 9.0, 4.0, "", {} } };
}

void TestLineFormats::readsEntries()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, data);
    QFETCH(QList<Expected>, entries);
    Loaded loaded(format.constData(), data);
    QVERIFY(loaded.parsed);
    const QList<TaroSubtitleItem> items = loaded.track.items();
    // The sizes are compared first, as QCOMPARE returns on failure and the loop below uses the
    // same index for both lists.
    QCOMPARE(items.size(), entries.size());
    for (int i = 0; i < items.size(); ++i) {
        QCOMPARE(items.at(i).start(), entries.at(i).start);
        // Durations are differences of parsed times, such as 2.5 - 1.05, so a small absolute
        // tolerance absorbs the rounding.
        QVERIFY2(qAbs(items.at(i).duration() - entries.at(i).duration) < 1e-9,
            qPrintable(QString::number(items.at(i).duration())));
        QCOMPARE(items.at(i).text(), entries.at(i).text);
        QCOMPARE(items.at(i).properties(), entries.at(i).properties);
    }
}

void TestLineFormats::emptyInput_data()
{
    QTest::addColumn<QByteArray>("format");
    // Tells whether readHeader() succeeds without data. It is false for subrip09 and mpsub, whose
    // header step has to find a first time line or entry line; the others accept an empty input.
    QTest::addColumn<bool>("header");
    QTest::newRow("srt") << QByteArray("srt") << true;
    QTest::newRow("subrip09") << QByteArray("subrip09") << false;
    QTest::newRow("subviewer") << QByteArray("subviewer") << true;
    QTest::newRow("mpsub") << QByteArray("mpsub") << false;
    QTest::newRow("aqtitle") << QByteArray("aqtitle") << true;
    QTest::newRow("microdvd") << QByteArray("microdvd") << true;
    QTest::newRow("mpl2") << QByteArray("mpl2") << true;
    QTest::newRow("jacosub") << QByteArray("jacosub") << true;
    QTest::newRow("vplayer") << QByteArray("vplayer") << true;
    QTest::newRow("pjs") << QByteArray("pjs") << true;
}

void TestLineFormats::emptyInput()
{
    QFETCH(QByteArray, format);
    QFETCH(bool, header);
    TaroSubtitleTrack track;
    auto made = createSubtitleFormat(QString::fromLatin1(format), &track);
    TaroSubtitleLineReader reader;
    QCOMPARE(made->readHeader(reader), header);
    TaroSubtitleItem item;
    // Calls the format directly, without the track's parse(), so readItem() also runs after a
    // failed header. It must report the end and leave the item null.
    QVERIFY(!made->readItem(reader, 0, item));
    QVERIFY(item.isNull());
}

void TestLineFormats::headerWithoutEntries_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("data");
    // Neither line counts as a time line: one has text after the bracket, the other has no
    // brackets. In the mpsub row, three numbers do not make an entry line. With no starting point
    // found, parse() fails.
    QTest::newRow("subrip09 without time line")
        << QByteArray("subrip09") << QByteArray("title\n[00:00:01] x\n00:00:01\n");
    QTest::newRow("mpsub without entry line")
        << QByteArray("mpsub") << QByteArray("FORMAT=25\nTITLE=x\n1 2 3\nA\n");
}

void TestLineFormats::headerWithoutEntries()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, data);
    Loaded loaded(format.constData(), data);
    QVERIFY(!loaded.parsed);
    QVERIFY(loaded.track.items().isEmpty());
}

void TestLineFormats::convertsMicroDvdTags_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    // A style lasts until the row break, so World is plain. The slash shorthand works the same way
    // and has to be repeated at the start of each row.
    QTest::newRow("style then break") << "{y:i}Hello|World"
                                      << "<i>Hello</i><br/>World";
    QTest::newRow("slashes") << "/Hello|/World"
                             << "<i>Hello</i><br/><i>World</i>";
    QTest::newRow("colour") << "{c:$0000FF}Red"
                            << "<font color=\"#FF0000\">Red</font>";
    // Tags are closed in the order in which they were opened, not nested: <b><u>x</b></u>. The
    // expected strings fix this exact output.
    QTest::newRow("closing in opening order") << "{Y:b}{y:u}x"
                                              << "<b><u>x</b></u>";
    QTest::newRow("other tag") << "{f:Arial}x"
                               << "x";
    QTest::newRow("two letters") << "{y:bi}x"
                                 << "x";
    QTest::newRow("open brace") << "a{b"
                                << "a{b";
    QTest::newRow("break at end") << "x|"
                                  << "x<br/>";
    QTest::newRow("break first") << "|x"
                                 << "<br/>x";
    // A slash means italics only as the very first character of a row. After a tag, or as a second
    // slash, it is ordinary text.
    QTest::newRow("slash after a tag") << "{y:i}/x"
                                       << "<i>/x</i>";
    QTest::newRow("second slash") << "//x"
                                  << "<i>/x</i>";
    // A row that holds nothing but tags adds no empty pair of tags after the break.
    QTest::newRow("only tags") << "a|{y:i}"
                               << "a<br/>";
    QTest::newRow("markup passes") << "a<b>&"
                                   << "a<b>&";
}

void TestLineFormats::convertsMicroDvdTags()
{
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(microDvdTagsToHtml(text), html);
}

void TestLineFormats::convertsJacoSubDirectives_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    // \N closes whatever is open, innermost first. Nothing is closed automatically at the end of
    // the text, as the "left open" row shows.
    QTest::newRow("close all") << "\\B\\Ia\\N"
                               << "<B><I>a</I></B>";
    QTest::newRow("colour dropped") << "\\C1red"
                                    << "red";
    QTest::newRow("font dropped") << "\\F2x"
                                  << "x";
    QTest::newRow("close without open") << "\\bx"
                                        << "</B>x";
    // Outer blanks are trimmed, \n becomes a break and ~ a no-break space. QStringLiteral keeps
    // U+00A0 independent of the compiler's narrow character set.
    QTest::newRow("break and hard space") << " a\\nb~c " << QStringLiteral("a<br/>b\u00A0c");
    QTest::newRow("escaped backslash") << "a\\\\b"
                                       << "a\\b";
    QTest::newRow("backslash last") << "a\\"
                                    << "a\\";
    QTest::newRow("left open") << "\\Ux"
                               << "<U>x";
}

void TestLineFormats::convertsJacoSubDirectives()
{
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(jacoSubDirectivesToHtml(text), html);
}

void TestLineFormats::unquotes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("plain");
    // A pair needs two characters, so a lone quote is not stripped as both its own start and end.
    // The two quotes must also be the same kind; otherwise just the outer blanks go.
    QTest::newRow("one quote") << "\""
                               << "\"";
    QTest::newRow("mixed quotes") << " 'a\" "
                                  << "'a\"";
    QTest::newRow("blanks around") << "  'a'  "
                                   << "a";
    QTest::newRow("inner quote") << "'a'b'"
                                 << "a'b";
    QTest::newRow("double") << "\"x y\""
                            << "x y";
    QTest::newRow("empty pair") << "''"
                                << "";
}

void TestLineFormats::unquotes()
{
    QFETCH(QString, text);
    QFETCH(QString, plain);
    QCOMPARE(unquote(text), plain);
}

void TestLineFormats::survivesCutAndRandomInput()
{
    // Every sample cut at every byte, and random bytes, through every format: each parse ends.
    QList<QByteArray> inputs;
    for (const Sample &sample : kHelloSamples) {
        const QByteArray whole(sample.lines);
        // The bound is inclusive, so the inputs range from empty to the whole sample.
        for (int cut = 0; cut <= whole.size(); ++cut)
            inputs << whole.left(cut);
    }
    // The fixed seed gives the same bytes on every run, which makes a failure repeatable.
    QRandomGenerator random(29);
    for (int i = 0; i < 8; ++i) {
        QByteArray bytes(512, Qt::Uninitialized);
        for (char &byte : bytes)
            byte = char(random.bounded(256));
        // Lines that look like the formats' own, among the noise.
        if (i % 2)
            bytes.replace(
                char(0xFF), QByteArray("\n1\n00:00:01,0 --> 00:00:02,0\n-->> 5\n[0:0:1]\n"));
        inputs << bytes;
    }
    int items = 0;
    for (const char *format : kFormats) {
        for (const QByteArray &input : qAsConst(inputs)) {
            Loaded loaded(format, input);
            items += loaded.track.items().size();
            // The result is dropped on purpose: the call makes the lookup by time run over
            // whatever odd items the input produced.
            loaded.track.activeItems(1.5);
        }
    }
    // Guards against a test that passes because nothing was read at all. The uncut samples are
    // among the inputs, so the sum cannot be 0 while the formats work.
    QVERIFY(items > 0);
}

// The moc file is included below because the Q_OBJECT class is defined in a source file and not in
// a header.
TARO_TEST_MAIN(TestLineFormats)
#include "tst_lineformats.moc"
