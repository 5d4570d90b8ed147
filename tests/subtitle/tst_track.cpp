/*
 * Exercises subtitle items, the line reader and the track with a small scripted format in place of
 * a real one. Text given to the track's line reader is turned into items by LineFormat, and the
 * track sorts them and answers which are on show at a given time. Entries parsed from a file and
 * entries fed as a stream are kept apart, because a flush keeps the first and drops the second.
 * Tests that look into a format after handing it over keep a raw pointer to it, which is good only
 * while the track holds that format.
 */
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitleitem.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarotestenv.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// Ordered comparisons with NaN are false, so a check such as start <= time fails for it. The rows
// that use it expect such entries to stay hidden.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const uint kTop = 0x24; // Qt::AlignHCenter | Qt::AlignTop

// One entry a line: "start duration text" (seconds); "skip" is a skipped entry; a header line
// "BAD" is rejected. Records what the track asked of it.
class LineFormat : public TaroSubtitleFormat
{
public:
    // The two flags pick the behaviour of the track under test: videoCanvas decides which geometry
    // becomes the canvas, and images makes the format, not the track, hold the entries and answer
    // for them.
    LineFormat(TaroSubtitleTrack *track, bool videoCanvas, bool images)
        : TaroSubtitleFormat(track)
        , m_videoCanvas(videoCanvas)
        , m_images(images)
    {
    }

    QString name() const override { return QStringLiteral("lines"); }
    bool usesVideoCanvas() const override { return m_videoCanvas; }
    void selectLanguage(const QString &language) override { selected << language; }
    bool readHeader(TaroSubtitleLineReader &reader) override
    {
        // The first line has to be read to be judged. If it is accepted it goes back, so that
        // readItem still gets it as entry 0.
        const QString first = reader.readLine();
        if (first == QLatin1String("BAD"))
            return false;
        reader.unreadLine();
        return true;
    }
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override
    {
        const QString line = reader.readLine();
        // Null marks the end of the data. An empty line is not null and would become an entry with
        // start 0 and duration 0.
        if (line.isNull())
            return false;
        // Logged after the end check, so the call that answers false leaves no mark here, although
        // the track uses up an index for it.
        indexes << index;
        // Answering true with the item still null tells the track to go on past this entry; its
        // index stays used.
        if (line == QLatin1String("skip"))
            return true;
        // value() gives an empty string for a missing field, which converts to 0. Joining from the
        // third field on restores the blanks in a text: "1 2 one again" has start 1, duration 2
        // and text "one again".
        const QStringList fields = line.split(QLatin1Char(' '));
        item = TaroSubtitleItem::fromText(fields.value(0).toDouble(), fields.value(1).toDouble(),
            index, fields.mid(2).join(QLatin1Char(' ')), QVariantMap());
        // The item goes back to the caller as well, so a test can see that the track leaves it out
        // of its own list when the format renders.
        if (m_images)
            m_kept << item;
        return true;
    }
    bool rendersImages() const override { return m_images; }
    // An entry counts from its start up to, but not including, its end: with start 1 and duration
    // 2 it shows at 1.0 and at 2.9, not at 3.0.
    QList<TaroSubtitleItem> render(double time) override
    {
        QList<TaroSubtitleItem> shown;
        for (const TaroSubtitleItem &item : m_kept) {
            if (item.start() <= time && time < item.start() + item.duration())
                shown << item;
        }
        return shown;
    }
    // Kept entries are dropped for real, so a flush that reaches a format drawing a file's entries
    // shows up as missing output, not just as a count.
    void flush() override
    {
        ++flushes;
        m_kept.clear();
    }

    QStringList selected;
    QList<int> indexes;
    int flushes = 0;

private:
    bool m_videoCanvas;
    bool m_images;
    QList<TaroSubtitleItem> m_kept;
};

// A track whose embedded-stream input the test plays, as the media input will.
class FedTrack : public TaroSubtitleTrack
{
public:
    // Places a ready-made item without any reader or format. The track takes it as stream input,
    // so a later flush() removes it.
    void feed(const TaroSubtitleItem &item) { insertFedItem(item); }
};

// An aggregate, so a data row can leave off trailing fields: { 10.0, 2.0, "a" } has no alignment,
// no isolate and no image.
struct Entry
{
    double start;
    double duration;
    QString text;
    uint alignment = 0; // 0: none set
    bool isolate = false;
    // When set, makeItem builds a picture item and the text field is not used.
    bool image = false;
};

// Properties are written only when the entry sets them. An alignment of 0 therefore reaches the
// item's own default instead of replacing it with 0.
TaroSubtitleItem makeItem(const Entry &entry, int index)
{
    QVariantMap properties;
    if (entry.alignment)
        properties[TaroSubtitleProperty::alignment] = entry.alignment;
    if (entry.isolate)
        properties[TaroSubtitleProperty::isolate] = true;
    if (entry.image) {
        // The pixels are never filled in, which is enough because the rows with images compare
        // indexes only.
        return TaroSubtitleItem::fromImage(entry.start, entry.duration, index,
            QImage(4, 4, QImage::Format_ARGB32_Premultiplied), properties);
    }
    return TaroSubtitleItem::fromText(entry.start, entry.duration, index, entry.text, properties);
}

QList<int> indexesOf(const QList<TaroSubtitleItem> &items)
{
    QList<int> indexes;
    for (const TaroSubtitleItem &item : items)
        indexes << item.index();
    return indexes;
}

} // namespace

// Lets a list of entries be a data column. The macro specialises a Qt template, so it must stand
// outside the unnamed namespace and after Entry is complete.
Q_DECLARE_METATYPE(QList<Entry>)

class TestTrack : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs these slots in declaration order. A slot with a partner named with _data runs
    // once for each row that the partner adds.
    void nullItemAnswers();
    void itemsShareTheirRecord();
    void alignmentDefaultsToBottomCentre();
    void readsLines_data();
    void readsLines();
    void unreadsLastLine_data();
    void unreadsLastLine();
    void readsAllOfTheRest();
    void insertsInItemOrder_data();
    void insertsInItemOrder();
    void parsesThroughFormat();
    void parseRefusesWithoutFormatOrHeader();
    void parseAppliesCanvasRule_data();
    void parseAppliesCanvasRule();
    void formatThatRendersKeepsItsEntries();
    void nextItemCountsAndEnds();
    void findsActiveItems_data();
    void findsActiveItems();
    void languageReachesFormat();
    void flushKeepsFileItems();
    void flushDropsFedItems();
    void clearStartsOver();
    void streamInputRefuses();
    void setsStyleAndScreen();
};

// 68 is 0x44, Qt::AlignHCenter | Qt::AlignBottom: a null item gives the same alignment as a text
// item without the property. Its start of -1 lies before any valid time.
void TestTrack::nullItemAnswers()
{
    const TaroSubtitleItem item;
    QVERIFY(item.isNull());
    QCOMPARE(item.start(), -1.0);
    QCOMPARE(item.duration(), 0.0);
    QCOMPARE(item.index(), 0);
    QVERIFY(item.image().isNull());
    QVERIFY(item.text().isEmpty());
    QVERIFY(item.properties().isEmpty());
    QCOMPARE(item.alignment(), 68u);
}

void TestTrack::itemsShareTheirRecord()
{
    QImage image(8, 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::red);
    // The place of a picture travels in the QImage offset, so the item has to carry it along with
    // the pixels.
    image.setOffset(QPoint(3, 4));
    TaroSubtitleItem first = TaroSubtitleItem::fromImage(1.5, 2.0, 7, image, QVariantMap());
    image.fill(Qt::blue); // the item holds its own copy
    TaroSubtitleItem second = first;
    // Giving first a new value must not take the record away from second; the checks on second
    // below depend on that.
    first = TaroSubtitleItem();
    QVERIFY(first.isNull());
    QCOMPARE(second.start(), 1.5);
    QCOMPARE(second.duration(), 2.0);
    QCOMPARE(second.index(), 7);
    QCOMPARE(second.image().offset(), QPoint(3, 4));
    QCOMPARE(second.image().pixelColor(0, 0), QColor(Qt::red));
    QVERIFY(second.text().isNull());

    const TaroSubtitleItem text = TaroSubtitleItem::fromText(
        0, 1, 0, QStringLiteral("<i>x</i>"), { { TaroSubtitleProperty::scaleX, 150 } });
    QVERIFY(text.image().isNull());
    QCOMPARE(text.text(), QStringLiteral("<i>x</i>"));
    // Reading back by a literal key pins the spelling of the name behind
    // TaroSubtitleProperty::scaleX.
    QCOMPARE(text.properties().value(QStringLiteral("scalex")).toInt(), 150);
}

// 0x21 is Qt::AlignLeft | Qt::AlignTop. A value that is set comes back as it is, with no bits of
// the default mixed in.
void TestTrack::alignmentDefaultsToBottomCentre()
{
    QCOMPARE(TaroSubtitleItem::fromText(0, 1, 0, QStringLiteral("a"), {}).alignment(), 68u);
    QCOMPARE(TaroSubtitleItem::fromText(
                 0, 1, 0, QStringLiteral("a"), { { QStringLiteral("alignment"), 0x21u } })
                 .alignment(),
        0x21u);
}

void TestTrack::readsLines_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("lines");

    // Empty but not null, as the reader must answer for an empty line, since null is its sign for
    // the end.
    const QString empty = QLatin1String("");
    QTest::newRow("line feeds") << QByteArray("one\ntwo\n") << QStringList { "one", "two" };
    QTest::newRow("crlf") << QByteArray("one\r\ntwo\r\n") << QStringList { "one", "two" };
    QTest::newRow("one carriage return removed")
        << QByteArray("one\r\r\n") << QStringList { "one\r" };
    QTest::newRow("last line without line feed")
        << QByteArray("one\ntwo") << QStringList { "one", "two" };
    // The last line feed ends the fourth line and does not open a fifth, so the result has four
    // lines, not five.
    QTest::newRow("empty lines") << QByteArray("\n\r\nx\n\n")
                                 << QStringList { empty, empty, "x", empty };
    // The length is passed because a C string would stop at the NUL. The reader drops "cd" but
    // still goes on after the line feed.
    QTest::newRow("nul ends the line")
        << QByteArray("ab\0cd\nef\n", 9) << QStringList { "ab", "ef" };
    QTest::newRow("nul first") << QByteArray("\0cd\nef", 6) << QStringList { empty, "ef" };
    QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9\n") << QStringList { QStringLiteral("café") };
    QTest::newRow("nothing") << QByteArray() << QStringList();
}

void TestTrack::readsLines()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, lines);
    TaroSubtitleLineReader reader;
    reader.setData(data);
    QStringList read;
    for (QString line = reader.readLine(); !line.isNull(); line = reader.readLine()) {
        read << line;
        // Ends the test if the reader never reports its end; without it the loop would run for
        // ever.
        QVERIFY(read.size() <= lines.size());
    }
    QCOMPARE(read, lines);
    for (const QString &line : read)
        QVERIFY(!line.isNull());
    QVERIFY(reader.atEnd());
    QVERIFY(reader.readLine().isNull());
}

void TestTrack::unreadsLastLine_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("reads");
    QTest::addColumn<QString>("again");

    QTest::newRow("first line") << QByteArray("one\ntwo\n") << 1 << "one";
    QTest::newRow("second line") << QByteArray("one\ntwo\n") << 2 << "two";
    // Going back has to cross both end bytes: after two reads the position is 10, and the line
    // "two" starts at 5.
    QTest::newRow("crlf") << QByteArray("one\r\ntwo\r\nsix\r\n") << 2 << "two";
    QTest::newRow("last without line feed") << QByteArray("one\ntwo") << 2 << "two";
    QTest::newRow("after an empty line") << QByteArray("one\n\nthree\n") << 2 << "";
    // The line starts at offset 0, so the search backwards for a line feed finds none and has to
    // stop at the start of the data.
    QTest::newRow("short start") << QByteArray("a\nb\n") << 1 << "a";
    // Going back too far, to 0, would read an empty line as well. Only the position tells the two
    // apart: 1 afterwards instead of 2.
    QTest::newRow("second of two empty lines") << QByteArray("\n\nx\n") << 2 << "";
}

void TestTrack::unreadsLastLine()
{
    QFETCH(QByteArray, data);
    QFETCH(int, reads);
    QFETCH(QString, again);
    TaroSubtitleLineReader reader;
    reader.setData(data);
    QString last;
    for (int i = 0; i < reads; ++i)
        last = reader.readLine();
    const int after = reader.position();
    reader.unreadLine();
    QCOMPARE(reader.readLine(), again);
    QCOMPARE(last, again);
    QCOMPARE(reader.position(), after);
}

void TestTrack::readsAllOfTheRest()
{
    TaroSubtitleLineReader reader;
    // setText drops the byte order mark and stores UTF-8, which is why data() below starts with
    // the two bytes of the first letter.
    reader.setText(QString(QChar(0xFEFF)) + QStringLiteral("één\nrest\n"));
    QCOMPARE(reader.data(), QByteArray("\xc3\xa9\xc3\xa9n\nrest\n"));
    QCOMPARE(reader.readLine(), QStringLiteral("één"));
    QCOMPARE(reader.readAll(), QByteArray("rest\n"));
    QVERIFY(reader.atEnd());
    QCOMPARE(reader.readAll(), QByteArray());
    reader.rewind();
    QVERIFY(!reader.atEnd());
    QCOMPARE(reader.readAll(), QByteArray("\xc3\xa9\xc3\xa9n\nrest\n"));

    // setData keeps a byte order mark as it is; decoding a line drops it.
    reader.setData(QByteArray("\xef\xbb\xbfx\ny"));
    QCOMPARE(reader.data(), QByteArray("\xef\xbb\xbfx\ny"));
    QCOMPARE(reader.readLine(), QStringLiteral("x"));
}

// Items are ordered by start and then by index, and an equal item goes behind the one already
// held, so entries with the same key keep their order of arrival.
void TestTrack::insertsInItemOrder_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("position");

    // Held: (1, 0) (2, 1) (2, 5) (3, 2)
    QTest::newRow("first") << 0.5 << 9 << 0;
    QTest::newRow("between starts") << 1.5 << 9 << 1;
    QTest::newRow("same start, lower index") << 2.0 << 3 << 2;
    QTest::newRow("same start and index goes after") << 2.0 << 5 << 3;
    // Index 0 is as low as the lowest held, yet the item goes last, because the index counts only
    // between equal starts.
    QTest::newRow("last") << 4.0 << 0 << 4;
}

void TestTrack::insertsInItemOrder()
{
    QFETCH(double, start);
    QFETCH(int, index);
    QFETCH(int, position);
    QList<TaroSubtitleItem> items;
    for (const auto &held :
        { qMakePair(1.0, 0), qMakePair(2.0, 1), qMakePair(2.0, 5), qMakePair(3.0, 2) })
        items << TaroSubtitleItem::fromText(held.first, 1, held.second, QStringLiteral("held"), {});
    const TaroSubtitleItem item
        = TaroSubtitleItem::fromText(start, 1, index, QStringLiteral("new"), {});
    insertSubtitleItem(items, item);
    QCOMPARE(items.size(), 5);
    QCOMPARE(items.at(position).text(), QStringLiteral("new"));

    // A null item is ignored, so callers can pass on the result of a skipped entry unchecked.
    insertSubtitleItem(items, TaroSubtitleItem());
    QCOMPARE(items.size(), 5);
}

void TestTrack::parsesThroughFormat()
{
    TaroSubtitleTrack track;
    auto owned = std::make_unique<LineFormat>(&track, true, false);
    LineFormat *format = owned.get();
    track.adoptFormat(std::move(owned));
    // The entries are out of time order on purpose. Sorted by start and then index they are (1,
    // 1), (1, 4), (3, 3), (5, 0), while the skipped line uses up index 2.
    track.lineReader().setData("5 1 five\n1 1 one\nskip\n3 1 three\n1 2 one again\n");
    QVERIFY(track.parse());
    QCOMPARE(format->indexes, (QList<int> { 0, 1, 2, 3, 4 }));
    QVERIFY(track.atEnd());
    QCOMPARE(track.nextIndex(), 6); // the answer false took an index too
    QStringList texts;
    for (const TaroSubtitleItem &item : track.items())
        texts << item.text();
    QCOMPARE(texts, (QStringList { "one", "one again", "three", "five" }));
    // Entry 1 runs from 1 to 2 and entry 4 from 1 to 3, so both show at 1.5 and only entry 4 is
    // left at 2.5.
    QCOMPARE(indexesOf(track.activeItems(1.5)), (QList<int> { 1, 4 }));
    QCOMPARE(indexesOf(track.activeItems(2.5)), (QList<int> { 4 }));

    // Parsing again reads the file again from the first index.
    format->indexes.clear();
    track.lineReader().setData("2 1 two\n");
    QVERIFY(track.parse());
    QCOMPARE(format->indexes, (QList<int> { 0 }));
}

void TestTrack::parseRefusesWithoutFormatOrHeader()
{
    TaroSubtitleTrack track;
    track.lineReader().setData("1 1 one\n");
    QVERIFY(!track.parse());
    QVERIFY(track.nextItem().isNull());

    auto owned = std::make_unique<LineFormat>(&track, true, false);
    LineFormat *format = owned.get();
    track.adoptFormat(std::move(owned));
    track.lineReader().setData("BAD\n1 1 one\n");
    QVERIFY(!track.parse());
    QVERIFY(track.atEnd());
    QVERIFY(track.items().isEmpty());
    // The language is handed on only after the header is accepted; a refused file leaves the
    // format untouched by it.
    QVERIFY(format->selected.isEmpty());
    QVERIFY(track.nextItem().isNull());
}

void TestTrack::parseAppliesCanvasRule_data()
{
    QTest::addColumn<bool>("videoCanvas");
    QTest::addColumn<QSize>("canvas");
    QTest::addColumn<double>("aspect");

    QTest::newRow("video geometry") << true << QSize(720, 576) << 16.0 / 15;
    QTest::newRow("output picture") << false << QSize(1280, 720) << 1.0;
}

// The output canvas is set before the parse and still stands after adoptFormat is prepared. It is
// parse() that swaps in the video's size and pixel aspect when the format asks for them.
void TestTrack::parseAppliesCanvasRule()
{
    QFETCH(bool, videoCanvas);
    QFETCH(QSize, canvas);
    QFETCH(double, aspect);
    TaroSubtitleTrack track;
    track.setVideoGeometry(720, 576, 25.0, 16.0 / 15);
    track.setCanvasGeometry(1280, 720, 1.0);
    QCOMPARE(track.canvasWidth(), 1280);
    track.adoptFormat(std::make_unique<LineFormat>(&track, videoCanvas, false));
    track.lineReader().setData("1 1 one\n");
    QVERIFY(track.parse());
    QCOMPARE(QSize(track.canvasWidth(), track.canvasHeight()), canvas);
    QCOMPARE(track.canvasAspect(), aspect);
}

void TestTrack::formatThatRendersKeepsItsEntries()
{
    TaroSubtitleTrack track;
    track.adoptFormat(std::make_unique<LineFormat>(&track, false, true));
    track.lineReader().setData("1 2 kept by the format\n");
    QVERIFY(track.parse());
    QVERIFY(track.items().isEmpty());
    const QList<TaroSubtitleItem> shown = track.activeItems(2.0);
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first().text(), QStringLiteral("kept by the format"));
}

// A null item alone does not mean the end: the skipped line gives one too, so a caller has to look
// at atEnd(). The call that finds the end takes index 2, and calls after it take none.
void TestTrack::nextItemCountsAndEnds()
{
    TaroSubtitleTrack track;
    track.adoptFormat(std::make_unique<LineFormat>(&track, true, false));
    track.lineReader().setData("skip\n2 1 two\n");
    QVERIFY(track.nextItem().isNull());
    QVERIFY(!track.atEnd());
    QCOMPARE(track.nextItem().index(), 1);
    QVERIFY(track.nextItem().isNull());
    QVERIFY(track.atEnd());
    QCOMPARE(track.nextIndex(), 3);
    QVERIFY(track.nextItem().isNull());
    QCOMPARE(track.nextIndex(), 3);
}

void TestTrack::findsActiveItems_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<double>("time");
    QTest::addColumn<QList<int>>("shown");

    const QList<Entry> one { { 10.0, 2.0, "a" } };
    QTest::newRow("before start") << one << 9.99 << QList<int>();
    QTest::newRow("at start") << one << 10.0 << QList<int> { 0 };
    QTest::newRow("inside") << one << 11.0 << QList<int> { 0 };
    QTest::newRow("at its end") << one << 12.0 << QList<int>();
    QTest::newRow("after end") << one << 13.0 << QList<int>();
    QTest::newRow("nothing held") << QList<Entry>() << 1.0 << QList<int>();

    // The walk goes back from the newest started item. B ended at 3, so it stops there and never
    // reaches A, although A runs until 10.
    QTest::newRow("walk stops at an ended item")
        << QList<Entry> { { 0, 10, "A" }, { 2, 1, "B" } } << 5.0 << QList<int>();
    QTest::newRow("walk passes a not yet ended item")
        << QList<Entry> { { 0, 10, "A" }, { 2, 4, "B" } } << 5.0 << QList<int> { 0, 1 };

    // The texts are compared without their markup, and of two equal ones the newer is shown.
    QTest::newRow("same plain text, same vertical alignment")
        << QList<Entry> { { 1, 5, "<b>hi</b>" }, { 1.2, 5, "hi" } } << 2.0 << QList<int> { 1 };
    QTest::newRow("same text, different vertical alignment")
        << QList<Entry> { { 1, 5, "hi", kTop }, { 1.2, 5, "hi" } } << 2.0 << QList<int> { 0, 1 };
    // 0x41 and 0x42 differ in left and right but share the bottom bit 0x40, so the two still count
    // as the same place.
    QTest::newRow("same vertical, other horizontal alignment")
        << QList<Entry> { { 1, 5, "hi", 0x41 }, { 1.2, 5, "hi", 0x42 } } << 2.0 << QList<int> { 1 };
    QTest::newRow("images skip the text test") << QList<Entry> { { 1, 5, "", 0, false, true },
        { 1.2, 5, "", 0, false, true } } << 2.0 << QList<int> { 0, 1 };

    QTest::newRow("less than 0.5 s apart")
        << QList<Entry> { { 10.0, 3, "a" }, { 10.4, 3, "b" } } << 11.0 << QList<int> { 0, 1 };
    // At the newer start, 11.0, the older entry has 2 s left and stays. In the next row it has 0.3
    // s left and goes, although 11.2 is still before its end at 11.3.
    QTest::newRow("older outlasts the newer start")
        << QList<Entry> { { 10.0, 3, "a" }, { 11.0, 3, "b" } } << 11.2 << QList<int> { 0, 1 };
    QTest::newRow("older's tail is dropped")
        << QList<Entry> { { 10.0, 1.3, "a" }, { 11.0, 3, "b" } } << 11.2 << QList<int> { 1 };
    QTest::newRow("isolate is dropped, long")
        << QList<Entry> { { 10.0, 3, "a", 0, true }, { 11.0, 3, "b" } } << 11.2 << QList<int> { 1 };
    QTest::newRow("isolate is dropped, tail") << QList<Entry> { { 10.0, 1.3, "a", 0, true },
        { 11.0, 3, "b" } } << 11.2 << QList<int> { 1 };
    // Starts that lie this close count as one group, so isolate does not part them.
    QTest::newRow("isolate within 0.5 s stays") << QList<Entry> { { 10.0, 3, "a", 0, true },
        { 10.3, 3, "b", 0, true } } << 11.0 << QList<int> { 0, 1 };

    QTest::newRow("nan start never shown, walk goes on") << QList<Entry> { { 1, 10, "a" },
        { kNaN, 10, "b" }, { 2, 10, "c" } } << 3.0 << QList<int> { 0, 2 };
    QTest::newRow("nan duration never shown")
        << QList<Entry> { { 1, kNaN, "a" } } << 1.0 << QList<int>();
}

void TestTrack::findsActiveItems()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(double, time);
    QFETCH(QList<int>, shown);
    FedTrack track;
    // The row number is the index, so the shown column names entries by their place in the row.
    for (int i = 0; i < entries.size(); ++i)
        track.feed(makeItem(entries.at(i), i));
    QCOMPARE(indexesOf(track.activeItems(time)), shown);
}

// The language set before there is a format is kept and reaches it by the time the parse is done;
// a later change goes straight to it. Two entries in the list mean that neither was sent twice.
void TestTrack::languageReachesFormat()
{
    TaroSubtitleTrack track;
    QCOMPARE(track.language(), QStringLiteral("*"));
    track.setLanguage(QStringLiteral("fre"));
    auto owned = std::make_unique<LineFormat>(&track, true, false);
    LineFormat *format = owned.get();
    track.adoptFormat(std::move(owned));
    track.lineReader().setData("1 1 one\n");
    QVERIFY(track.parse());
    track.setLanguage(QStringLiteral("eng"));
    QCOMPARE(format->selected, (QStringList { "fre", "eng" }));
    QCOMPARE(track.language(), QStringLiteral("eng"));
}

// A file is read once and nothing would deliver its entries again after a seek, so flush() leaves
// them and does not call the format's flush.
void TestTrack::flushKeepsFileItems()
{
    TaroSubtitleTrack track;
    auto owned = std::make_unique<LineFormat>(&track, true, false);
    LineFormat *format = owned.get();
    track.adoptFormat(std::move(owned));
    track.lineReader().setData("1 5 one\n2 5 two\n");
    QVERIFY(track.parse());
    track.flush();
    QCOMPARE(track.items().size(), 2);
    QCOMPARE(track.activeItems(3.0).size(), 2);
    QCOMPARE(format->flushes, 0);

    // A format that draws a file's entries itself keeps them as well.
    auto drawing = std::make_unique<LineFormat>(&track, true, true);
    format = drawing.get();
    track.adoptFormat(std::move(drawing));
    track.lineReader().setData("1 5 one\n");
    QVERIFY(track.parse());
    track.flush();
    QCOMPARE(track.activeItems(3.0).size(), 1);
}

// A stream sends its entries again after a seek, so old ones must go. The format is told once and
// stays in place, ready for what follows.
void TestTrack::flushDropsFedItems()
{
    FedTrack track;
    auto owned = std::make_unique<LineFormat>(&track, true, false);
    LineFormat *format = owned.get();
    track.adoptFormat(std::move(owned));
    track.feed(makeItem({ 1, 5, "fed" }, 0));
    QCOMPARE(track.activeItems(2.0).size(), 1);
    track.flush();
    QVERIFY(track.items().isEmpty());
    QVERIFY(track.activeItems(2.0).isEmpty());
    QCOMPARE(format->flushes, 1);
    QVERIFY(track.format());
    track.feed(makeItem({ 3, 5, "after the seek" }, 1));
    QCOMPARE(track.activeItems(4.0).size(), 1);
}

// clear() resets the end mark, the index and the format but leaves the reader's data. With the
// format gone, an attachment has nothing to take it and is refused.
void TestTrack::clearStartsOver()
{
    TaroSubtitleTrack track;
    track.adoptFormat(std::make_unique<LineFormat>(&track, true, false));
    track.lineReader().setData("BAD\n");
    QVERIFY(!track.parse());
    QVERIFY(track.atEnd());
    track.clear();
    QVERIFY(!track.atEnd());
    QVERIFY(!track.format());
    QCOMPARE(track.nextIndex(), 0);
    QCOMPARE(track.lineReader().data(), QByteArray("BAD\n"));
    QVERIFY(!track.addAttachment("font", QStringLiteral("font/ttf"), QStringLiteral("a.ttf")));
}

void TestTrack::streamInputRefuses()
{
    TaroSubtitleTrack track;
    // An unknown name leaves the track empty; a header needs a format.
    QVERIFY(!track.setFormat(QStringLiteral("nonexistent")));
    QVERIFY(!track.format());
    QVERIFY(!track.loadHeader("[Script Info]\n"));
    QVERIFY(!track.atEnd());
    // Without a format a packet becomes an item of its own time.
    track.addText(1.0, 2.0, "text");
    QCOMPARE(track.items().size(), 1);
    // Setting a known format starts afresh, so the item made without one is gone.
    QVERIFY(track.setFormat(QStringLiteral("srt")));
    QVERIFY(track.items().isEmpty());
    QVERIFY(!track.loadSidecar(QStringLiteral("/nonexistent/film.mkv"), { "*" }));
}

void TestTrack::setsStyleAndScreen()
{
    TaroSubtitleTrack track;
    QCOMPARE(track.fontFamily(), QStringLiteral("Arial"));
    QCOMPARE(track.fontScale(), 1.0);
    QCOMPARE(track.encoding(), QStringLiteral("*"));
    QCOMPARE(track.frameRate(), 25.0);
    QCOMPARE(track.screenAspect(), 0.0);
    track.setFont(QStringLiteral("DejaVu Sans"), 1.5, true);
    QCOMPARE(track.font().family(), QStringLiteral("DejaVu Sans"));
    // The scale of 1.5 is kept apart from the font: its point size stays that of the plain family.
    QCOMPARE(track.font().pointSize(), QFont(QStringLiteral("DejaVu Sans")).pointSize());
    QVERIFY(track.isUniform());
    track.setScreenSize(1280, 800);
    QCOMPARE(track.screenAspect(), 1.6);
    // A height of 0 gives an aspect of 0, the same value as before any size was set, instead of a
    // division by zero.
    track.setScreenSize(1280, 0);
    QCOMPARE(track.screenAspect(), 0.0);
}

TARO_TEST_MAIN(TestTrack)
#include "tst_track.moc"
