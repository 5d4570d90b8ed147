/*
 * Tests reading of VobSub pairs, an ".idx" text index beside a ".sub" file of packed DVD
 * sub-pictures. parseIndex takes times, positions and geometry from the index,
 * readSubPicturePacket gathers a unit from packs, and parseControlSequence and decodeImage turn it
 * into a picture. Loading makes items without keeping pictures, and an item reads its picture from
 * the ".sub" file when asked, so the file has to stay in place. Most tests write a small pair
 * through the fixture, each under a base name of its own, and set the video size before loading
 * because scale and placement follow from it.
 */
#include "subtitle/tarosubtitleformats.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletrack.h"
#include "subtitle/tarosubtitlevobsub.h"
#include "support/taroheapinuse.h"
#include "support/tarotestenv.h"
#include "support/tarovobsubfixture.h"

#include <QRandomGenerator>
#include <QtTest>

#include <memory>

using TaroVobSubFixture::Picture;

namespace {

// Ends in a line feed so that index lines can be added straight after it. Version 7 takes its
// colours from the index, so tests with this line need no ".ifo".
const QByteArray kHead = "# VobSub index file, v7 (do not modify this line!)\n";

// A stop below 0 stands for a unit that has no stop time, which leaves the duration to the loader.
Picture picture(int stream, double time, const QRect &area, double stop = -1.0)
{
    Picture p;
    p.stream = stream;
    p.time = time;
    p.area = area;
    p.stopDelay = stop;
    return p;
}

// A track with the video size set, its VobSub format loaded from the files at base.
struct Loaded
{
    // The video size comes first, since load() works out scale and placement from it. A failed
    // load is kept in ok and not checked here, because some tests expect it.
    Loaded(const QString &base, int videoWidth = 720, int videoHeight = 576)
    {
        track.setVideoGeometry(videoWidth, videoHeight, 25.0, 1.0);
        format = std::make_unique<TaroSubtitleVobSub>(&track);
        ok = format->load(base + QStringLiteral(".idx"));
    }
    // Declared before format, so it is destroyed after it; the format was built with a pointer to
    // this track.
    TaroSubtitleTrack track;
    std::unique_ptr<TaroSubtitleVobSub> format;
    bool ok = false;
};

QString folder()
{
    return TaroTest::dataRoot();
}

// High byte first, as the sub-picture unit stores its sizes and offsets: 0xFFF0 becomes FF F0.
void put16(QByteArray &bytes, int value)
{
    bytes.append(char((value >> 8) & 0xFF));
    bytes.append(char(value & 0xFF));
}

// A unit of random run-length fields, colours, contrasts and display area: fields that end
// early or run past their rows, offsets past the unit, value 0 shown or not, areas of no row.
// One in three is small, with fields of a few bytes and value 0 often shown, where what shows
// can lie where no code reached.
QByteArray randomUnit(QRandomGenerator &random)
{
    const auto bytes = [&random](int count) {
        QByteArray made;
        for (int i = 0; i < count; ++i)
            made.append(char(random.bounded(256)));
        return made;
    };
    const bool small = random.bounded(3) == 0;
    const int fieldBytes = small ? 4 : 120;
    // Room for the header. Total size and control offset are known only at the end and are written
    // there.
    QByteArray unit(4, '\0');
    const int top = unit.size();
    unit += bytes(random.bounded(fieldBytes));
    // One unit in eight gets a bottom field offset far past its end, which the decoder has to take
    // as a field without data.
    const int bottom = random.bounded(8) == 0 ? 0xFFF0 : unit.size();
    unit += bytes(random.bounded(fieldBytes));
    const int first = unit.size();
    const int x1 = random.bounded(60);
    const int y1 = random.bounded(60);
    // The upper bound of bounded() is not included, so a small area has x2 from x1 - 1 to x1 + 11;
    // the lowest value gives an area of no width.
    const int x2 = x1 + (small ? random.bounded(-1, 12) : random.bounded(-2, 70));
    const int y2 = y1 + (small ? random.bounded(-1, 12) : random.bounded(-1, 40));
    QByteArray sequence;
    // The start delay, 0 to 99 ticks of 1024 / 90000 s, is at most about 1.13 s. The comparison of
    // start times in picturesDrawnAsDecoded relies on that bound.
    put16(sequence, random.bounded(100));
    // The offset of the next sequence points back at this one, which marks it as the last.
    put16(sequence, first);
    sequence.append(char(0x01));
    sequence.append(char(0x03));
    sequence += bytes(2);
    sequence.append(char(0x04));
    // Mostly value 0 transparent, as DVDs have it; the rest any contrast.
    sequence.append(char(small && random.bounded(2) ? 0 : random.bounded(256)));
    // The low half of the last contrast byte belongs to value 0. Adding at least 1 makes it
    // visible, and leaving it at 0 makes it transparent.
    const bool valueZeroShown = random.bounded(small ? 2 : 4) == 0;
    sequence.append(char(valueZeroShown ? (random.bounded(16) << 4) | (1 + random.bounded(15))
                                        : random.bounded(16) << 4));
    sequence.append(char(0x05));
    // Two 12-bit coordinates share three bytes: x1 = 35 and x2 = 90 give 02 30 5A. An x2 of -1,
    // possible when x1 is 0, is stored as FFF and reads as 4095.
    sequence.append(char(x1 >> 4));
    sequence.append(char(((x1 & 15) << 4) | ((x2 >> 8) & 15)));
    sequence.append(char(x2 & 0xFF));
    sequence.append(char(y1 >> 4));
    sequence.append(char(((y1 & 15) << 4) | ((y2 >> 8) & 15)));
    sequence.append(char(y2 & 0xFF));
    sequence.append(char(0x06));
    put16(sequence, top);
    put16(sequence, bottom);
    sequence.append(char(0xFF));
    // The sequence goes in last, so it lies at the offset that first already holds.
    unit += sequence;
    unit[0] = char((unit.size() >> 8) & 0xFF);
    unit[1] = char(unit.size() & 0xFF);
    unit[2] = char((first >> 8) & 0xFF);
    unit[3] = char(first & 0xFF);
    return unit;
}

// The picture the unit at position decodes to, read from the ".sub" bytes at once.
QImage decodedAt(const TaroSubtitleVobSub &format, const QByteArray &sub, qint64 position)
{
    // The format must have its index read already, because its colours and scale go into the
    // result. A null image stands both for a unit that cannot be gathered and for one that shows
    // nothing.
    QByteArray unit;
    if (readSubPicturePacket(
            reinterpret_cast<const uchar *>(sub.constData()), sub.size(), position, 0, unit)
        != 1)
        return QImage();
    double start = 0.0;
    double stop = 0.0;
    QImage image;
    if (!format.parseControlSequence(unit, start, stop, image))
        return QImage();
    return image;
}

// Where pixel value 1 lies opaque in the image's colour table.
bool opaque(const QImage &image, int x, int y)
{
    return qAlpha(image.pixel(x, y)) > 0;
}

} // namespace

class TestVobSub : public QObject
{
    Q_OBJECT

private slots:
    void firstLine_data();
    void firstLine();
    void timestamps_data();
    void timestamps();
    void negativeDelayNeverRunsBackwards();
    void geometry_data();
    void geometry();
    void customColours_data();
    void customColours();
    void ifoPalette_data();
    void ifoPalette();
    void ifoTooShort_data();
    void ifoTooShort();
    void rleExample();
    void rleEndsEarly();
    void areaRows_data();
    void areaRows();
    void durations();
    void languages();
    void placementOnWiderVideo();
    void loadsPairAndSelects();
    void versionFiveTakesIfoColours();
    void unitOverSeveralPacks();
    void corruptPairs_data();
    void corruptPairs();
    void packChecks_data();
    void packChecks();
    void madeByFactory();
    void picturesDrawnAsDecoded_data();
    void picturesDrawnAsDecoded();
    void valueZeroWhereNoCodeReached_data();
    void valueZeroWhereNoCodeReached();
    void unitSkipLimit_data();
    void unitSkipLimit();
    void pairHoldsNoPictures();
    void changedSubFileDrawsNothing();
};

// Text before the signature is allowed, but the signature itself is matched by case and needs a
// version digit. 5 and 7 pass, 8 does not.
void TestVobSub::firstLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("version");
    QTest::newRow("after other text, 7 and more")
        << QByteArray("# VobSub index file, v7 (x)") << true << 7;
    QTest::newRow("version 5") << QByteArray("VobSub index file, v5") << true << 5;
    QTest::newRow("version 8") << QByteArray("# VobSub index file, v8 (x)") << false << 0;
    QTest::newRow("no digit") << QByteArray("# VobSub index file, v") << false << 0;
    QTest::newRow("other case") << QByteArray("# vobsub index file, v7") << false << 0;
}

void TestVobSub::firstLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, accepted);
    QFETCH(int, version);
    TaroSubtitleTrack track;
    TaroSubtitleVobSub format(&track);
    // The timestamp line is there because an index without entries is refused too; with it, a
    // refusal can come only from the first line.
    QCOMPARE(format.parseIndex(line + "\ntimestamp: 00:00:01:000, filepos: 000000000\n"), accepted);
    if (accepted)
        QCOMPARE(format.version(), version);
}

void TestVobSub::timestamps_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<double>("time");
    QTest::addColumn<qint64>("position");
    // The time is 62.345 s, one minute and 2.345 s. File positions are hexadecimal: 1800 is 6144.
    QTest::newRow("no delay") << QByteArray("timestamp: 00:01:02:345, filepos: 1800\n") << 62.345
                              << qint64(6144);
    QTest::newRow("negative delay")
        << QByteArray("delay: -00:00:01:500\ntimestamp: 00:01:02:345, filepos: 1800\n") << 60.845
        << qint64(6144);
    // The last field is read as a decimal fraction, not as a count of milliseconds: 01:5 is 1.5 s,
    // and 10 + 1.5 + 0.5 gives 12.
    QTest::newRow("delays add up") << QByteArray("delay: 00:00:01:5\ndelay: +00:00:00:500\n"
                                                 "timestamp: 00:00:10:000, filepos: 0\n")
                                   << 12.0 << qint64(0);
    // A delay belongs to the stream it stands in, so the 5 s given before the id line do not reach
    // the entry after it.
    QTest::newRow("id line resets the delay")
        << QByteArray("delay: 00:00:05:000\nid: en, index: 0\n"
                      "timestamp: 00:00:10:000, filepos: 0\n")
        << 10.0 << qint64(0);
    QTest::newRow("letter case and blanks")
        << QByteArray("TIMESTAMP:00:00:01:250 ,FILEPOS: 0000ABCDEF\n") << 1.25 << qint64(0xABCDEF);
    // This position needs more than 32 bits, so a narrower type anywhere on its way would cut it.
    QTest::newRow("64-bit position") << QByteArray("timestamp: 00:00:01:000, filepos: 1234567890\n")
                                     << 1.0 << qint64(0x1234567890);
}

void TestVobSub::timestamps()
{
    QFETCH(QByteArray, lines);
    QFETCH(double, time);
    QFETCH(qint64, position);
    TaroSubtitleTrack track;
    TaroSubtitleVobSub format(&track);
    // The blank line and the comment line check that both are passed over between the head and the
    // lines under test.
    QVERIFY(format.parseIndex(kHead + "\n# comment\n" + lines));
    QCOMPARE(format.entries().size(), 1);
    QVERIFY(qAbs(format.entries().first().time - time) < 1e-9);
    QCOMPARE(format.entries().first().filePosition, position);
}

// Delays add up to -5 s, and the second entry is pulled up to the time of the first. The third
// shows that the corrected delay of -4 s stays in force: it comes out at 16, not 15.
void TestVobSub::negativeDelayNeverRunsBackwards()
{
    TaroSubtitleTrack track;
    TaroSubtitleVobSub format(&track);
    QVERIFY(format.parseIndex(kHead
        + "id: en, index: 0\ndelay: -00:00:02:000\n"
          "timestamp: 00:00:10:000, filepos: 0\n"
          "delay: -00:00:03:000\n"
          "timestamp: 00:00:12:000, filepos: 0\n" // 12 - 5 = 7 < 8: held at 8, delay -4
          "timestamp: 00:00:20:000, filepos: 0\n"));
    const QList<TaroVobSubEntry> entries = format.entries();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries.at(0).time, 8.0);
    QCOMPARE(entries.at(1).time, 8.0);
    QCOMPARE(entries.at(2).time, 16.0);
}

void TestVobSub::geometry_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<int>("videoWidth");
    QTest::addColumn<int>("videoHeight");
    QTest::addColumn<double>("scaleX");
    QTest::addColumn<double>("scaleY");
    QTest::addColumn<int>("originX");
    QTest::addColumn<int>("originY");
    QTest::addColumn<double>("alpha");
    // With both sizes known the scale is video size over index size, here 1024 / 720 across and 1
    // down.
    QTest::newRow("720x576 on 1024 x 576")
        << QByteArray("size: 720x576\norg: 0, 0\nscale: 100%, 100%\n") << 1024 << 576
        << 1024.0 / 720 << 1.0 << 0 << 0 << 1.0;
    QTest::newRow("no video size: the index's own")
        << QByteArray("size: 720x576\norg: 10, 20\nscale: 50%, 80%\nalpha: 40%\n") << 0 << 0 << 0.5
        << 0.8 << 10 << 20 << 0.4;
    // 7 * 1.7778 is 12.4 and 9 * 1.5 is 13.5. The fraction is cut off, so the origin is 12, 13 and
    // not 12, 14.
    QTest::newRow("origin mapped, truncated") << QByteArray("size: 720x480\norg: 7, 9\n") << 1280
                                              << 720 << 1280.0 / 720 << 1.5 << 12 << 13 << 1.0;
    QTest::newRow("no size line: the video's")
        << QByteArray("org: 5, 5\n") << 640 << 360 << 1.0 << 1.0 << 5 << 5 << 1.0;
}

void TestVobSub::geometry()
{
    QFETCH(QByteArray, lines);
    QFETCH(int, videoWidth);
    QFETCH(int, videoHeight);
    QFETCH(double, scaleX);
    QFETCH(double, scaleY);
    QFETCH(int, originX);
    QFETCH(int, originY);
    QFETCH(double, alpha);
    TaroSubtitleTrack track;
    track.setVideoGeometry(videoWidth, videoHeight, 25.0, 1.0);
    TaroSubtitleVobSub format(&track);
    QVERIFY(format.parseIndex(kHead + lines + "timestamp: 00:00:01:000, filepos: 0\n"));
    // qFuzzyCompare compares relative to the size of the numbers and does not work against 0; none
    // of the expected scales or alphas is 0.
    QVERIFY(qFuzzyCompare(format.scaleX(), scaleX));
    QVERIFY(qFuzzyCompare(format.scaleY(), scaleY));
    QCOMPARE(format.originX(), originX);
    QCOMPARE(format.originY(), originY);
    QVERIFY(qFuzzyCompare(format.alpha(), alpha));
}

void TestVobSub::customColours_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<uint>("colour0"); // value 0: contrast 15 in this unit
    QTest::addColumn<uint>("colour1");
    QTest::newRow("off: palette") << QByteArray("custom colors: OFF, tridx: 1000, colors: "
                                                "000000, ffffff, 808080, 000000\n")
                                  << 0xFF000000u << 0xFFFFFFFFu;
    // The digits of tridx go with the pixel values in order, so 1000 hides value 0. Custom colours
    // then take the place of both palette and contrast.
    QTest::newRow("on: colour 0 transparent")
        << QByteArray("custom colors: ON, tridx: 1000, colors: 000000, 0000ff, 808080, 000000\n")
        << 0x0u << 0xFF0000FFu;
    QTest::newRow("on with fewer colours: the missing ones transparent")
        << QByteArray("custom colors: 1, tridx: 0000, colors: 00ff00\n") << 0xFF00FF00u << 0x0u;
}

void TestVobSub::customColours()
{
    QFETCH(QByteArray, line);
    QFETCH(uint, colour0);
    QFETCH(uint, colour1);
    TaroSubtitleTrack track;
    TaroSubtitleVobSub format(&track);
    QVERIFY(format.parseIndex(kHead + TaroVobSubFixture::paletteLine().toUtf8() + "\n" + line
        + "timestamp: 00:00:01:000, filepos: 0\n"));
    // Value 0 fills row 0, value 1 row 1: both fields of a 4-wide, 2-row area.
    QByteArray unit(4, '\0');
    // A code of four nibbles whose run is 0 fills the rest of the row, so two bytes are enough for
    // one row.
    unit += QByteArray("\x00\x00", 2); // top field: value 0 to the end of the row
    unit += QByteArray("\x00\x01", 2); // bottom field: value 1 to the end
    const int colours[4] = { 0, 1, 0, 0 };
    const int contrasts[4] = { 15, 15, 0, 0 };
    // The fields start at bytes 4 and 6. x2 is the last column, so 0 to 3 is 4 wide, while y2 is
    // one past the last row, so 0 to 2 is 2 rows.
    const QImage image = format.decodeImage(unit, 4, 6, 0, 0, 3, 2, colours, contrasts);
    if (colour0 == 0 && colour1 == 0) {
        QVERIFY(image.isNull());
        return;
    }
    QVERIFY(!image.isNull());
    // The colour table is indexed by pixel value, not by palette entry.
    QCOMPARE(image.colorTable().value(0), colour0);
    QCOMPARE(image.colorTable().value(1), colour1);
    // Trimmed to the rows that show anything.
    QCOMPARE(image.height(), (colour0 != 0) + (colour1 != 0));
}

void TestVobSub::ifoPalette_data()
{
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("cr");
    QTest::addColumn<int>("cb");
    QTest::addColumn<uint>("colour");
    // (235 * 255 - 4080) / 219 is 255. With both chroma values at 128 nothing is added, so the
    // three channels are equal.
    QTest::newRow("Y 235: white") << 235 << 128 << 128 << 0xFFFFFFFFu;
    QTest::newRow("Y 16: black") << 16 << 128 << 128 << 0xFF000000u;
    // The formula gives about -19 here, which has to be held at 0 instead of wrapping round to a
    // bright value.
    QTest::newRow("Y 0: black") << 0 << 128 << 128 << 0xFF000000u;
    // Y' = (81 * 255 - 4080) / 219 = 75; R = 75 + 1.4022 * 112 = 232; G = 75 - 0.3456 * -38
    // - 0.7145 * 112 = 8; B = 75 + 1.771 * -38 = 7.
    QTest::newRow("red") << 81 << 240 << 90 << 0xFFE80807u;
}

void TestVobSub::ifoPalette()
{
    QFETCH(int, y);
    QFETCH(int, cr);
    QFETCH(int, cb);
    QFETCH(uint, colour);
    TaroSubtitleTrack track;
    TaroSubtitleVobSub format(&track);
    const QByteArray ifo = TaroVobSubFixture::ifoWithPalette({ { y, cr, cb } });
    QVERIFY(format.readIfoPalette(reinterpret_cast<const uchar *>(ifo.constData()), ifo.size()));
    // The fixture names one colour, yet the palette has its full 16 entries, so an index into it
    // needs no shorter bound.
    QCOMPARE(format.palette().size(), 16);
    QCOMPARE(format.palette().first(), colour);
}

void TestVobSub::ifoTooShort_data()
{
    QTest::addColumn<int>("size");
    // The number of the table's sector takes the four bytes from 204 on; at 207 bytes its last one
    // is missing.
    QTest::newRow("under 208 bytes") << 207;
    QTest::newRow("cut before the table") << 2048 + 15;
    QTest::newRow("cut inside the palette") << 2048 + 16 + 227;
}

void TestVobSub::ifoTooShort()
{
    QFETCH(int, size);
    TaroSubtitleTrack track;
    TaroSubtitleVobSub format(&track);
    const QByteArray ifo = TaroVobSubFixture::ifoWithPalette({ { 235, 128, 128 } }).left(size);
    QVERIFY(!format.readIfoPalette(reinterpret_cast<const uchar *>(ifo.constData()), ifo.size()));
    // A refused file must leave no half-filled palette behind.
    QVERIFY(format.palette().isEmpty());
    // A table sector far past any file: no read past the end.
    QByteArray far = TaroVobSubFixture::ifoWithPalette({});
    far[204] = char(0xFF);
    far[205] = char(0xFF);
    QVERIFY(!format.readIfoPalette(reinterpret_cast<const uchar *>(far.constData()), far.size()));
}

void TestVobSub::rleExample()
{
    // Nibbles 7 | 1 A | 0 0 0 2: one pixel of 3, six of 2, then 2 to the end of the row.
    const uchar data[] = { 0x71, 0xA0, 0x00, 0x20 };
    uchar pixels[10];
    // 9 is no pixel value, so a pixel that the decoder skips stands out in the comparison.
    memset(pixels, 9, sizeof pixels);
    // In 1 A the low two bits are the value and the rest the run: 0x1A is 26, which is 6 pixels of
    // value 2. The answer 0 means that the wanted rows were filled.
    QCOMPARE(decodeRleField(pixels, 10, 10, 1, data, sizeof data), 0);
    const uchar expected[10] = { 3, 2, 2, 2, 2, 2, 2, 2, 2, 2 };
    QCOMPARE(QByteArray(reinterpret_cast<char *>(pixels), 10),
        QByteArray(reinterpret_cast<const char *>(expected), 10));
}

void TestVobSub::rleEndsEarly()
{
    // Two rows wanted, data for one and a cut code: the second row stays 0.
    const uchar data[] = { 0x00, 0x03, 0x00 };
    // The decoder leaves pixels alone that no code reaches, so the caller has to clear the buffer
    // first, as is done here.
    uchar pixels[8] = { 0 };
    QCOMPARE(decodeRleField(pixels, 4, 4, 2, data, sizeof data), -1);
    QCOMPARE(int(pixels[0]), 3);
    QCOMPARE(int(pixels[3]), 3);
    QCOMPARE(int(pixels[4]), 0);
    // A field without data is an early end too, even when a single row is wanted.
    QCOMPARE(decodeRleField(pixels, 4, 4, 1, data, 0), -1);
}

// With y1 = 10 the number of rows is y2 - y1. The row at y2 itself is not drawn, which is why
// other tests ask for a height of 51 and expect 50.
void TestVobSub::areaRows_data()
{
    QTest::addColumn<int>("y2");
    QTest::addColumn<int>("rows");
    QTest::newRow("y1 = y2: nothing") << 10 << 0;
    QTest::newRow("y2 = y1 + 1: one row of the top field") << 11 << 1;
    QTest::newRow("y2 = y1 + 4: four rows, both fields") << 14 << 4;
}

void TestVobSub::areaRows()
{
    QFETCH(int, y2);
    QFETCH(int, rows);
    TaroSubtitleTrack track;
    TaroSubtitleVobSub format(&track);
    QVERIFY(format.parseIndex(kHead + TaroVobSubFixture::paletteLine().toUtf8()
        + "\ntimestamp: 00:00:01:000, filepos: 0\n"));
    QByteArray unit(4, '\0');
    // Two row codes for each field, enough for the largest case of four rows; smaller areas leave
    // the rest unread.
    unit += QByteArray("\x00\x01\x00\x01", 4); // top field
    unit += QByteArray("\x00\x01\x00\x01", 4); // bottom field
    const int colours[4] = { 0, 1, 0, 0 };
    const int contrasts[4] = { 0, 15, 0, 0 };
    const QImage image = format.decodeImage(unit, 4, 8, 20, 10, 29, y2, colours, contrasts);
    if (rows == 0) {
        QVERIFY(image.isNull());
        return;
    }
    QCOMPARE(image.size(), QSize(10, rows));
    QCOMPARE(image.offset(), QPoint(20, 10));
    QCOMPARE(image.pixel(0, 0), 0xFFFFFFFFu);
}

void TestVobSub::durations()
{
    const QString base = folder() + QStringLiteral("/durations");
    QList<Picture> pictures;
    pictures << picture(0, 1.0, QRect(10, 10, 20, 5)) // no stop, first: 3 s
             << picture(0, 2.2, QRect(10, 10, 20, 5), 2.0) // 1.2 s after: at most 1.2 s
             << picture(0, 7.2, QRect(10, 10, 20, 5), 2.0); // 5 s after, stop 2 s: 2 s
    // The stop delay counts from the time stamp, not from the delayed start: the picture shows
    // from 7.7 to 9.2, which is 1.5 s and not 2.
    pictures[2].startDelay = 0.5;
    QVERIFY(TaroVobSubFixture::writePair(
        base, TaroVobSubFixture::makePair(pictures, 7, 720, 576, { "en" }, true)));
    Loaded loaded(base);
    QVERIFY(loaded.ok);
    const QList<TaroSubtitleItem> items = loaded.format->streamItems().value(0);
    QCOMPARE(items.size(), 3);
    QCOMPARE(items.at(0).start(), 1.0);
    // The 3 s run to 4.0, past the start of the next picture at 2.2. Loading does not shorten it,
    // so hiding the overlap is left to the track.
    QCOMPARE(items.at(0).duration(), 3.0);
    QVERIFY(qAbs(items.at(1).duration() - 1.2) < 1e-6);
    // Start and stop delays count in 1024 / 90000 s ticks.
    QVERIFY(qAbs(items.at(2).start() - 7.7) < 0.012);
    QVERIFY(qAbs(items.at(2).duration() - 1.5) < 0.012);
    QCOMPARE(items.at(2).index(), 2);
    // Isolate makes the track drop an older picture once a clearly later one has started, so
    // overlapping pictures do not pile up.
    QVERIFY(items.at(2).properties().value(TaroSubtitleProperty::isolate).toBool());
}

void TestVobSub::languages()
{
    const QString base = folder() + QStringLiteral("/languages");
    QList<Picture> pictures;
    pictures << picture(0, 1.0, QRect(10, 10, 20, 5)) << picture(1, 1.0, QRect(40, 40, 30, 5))
             << picture(1, 4.0, QRect(40, 40, 30, 5));
    QVERIFY(TaroVobSubFixture::writePair(
        base, TaroVobSubFixture::makePair(pictures, 7, 720, 576, { "fr", "en" }, true)));
    Loaded loaded(base);
    QVERIFY(loaded.ok);
    // Code order, not index order.
    QCOMPARE(loaded.format->languages(), (QStringList { "eng", "fre" }));
    // Stream 1 is English and has two pictures, stream 0 is French and has one, so the count shows
    // which is selected. Both two-letter and three-letter codes are understood.
    loaded.format->selectLanguage(QStringLiteral("eng"));
    QCOMPARE(loaded.format->selectedItems().size(), 2);
    loaded.format->selectLanguage(QStringLiteral("fr"));
    QCOMPARE(loaded.format->selectedItems().size(), 1);
    // Goes back to stream 1 first. Otherwise the fallback to stream 0 could not be told from a
    // selection left as it was.
    loaded.format->selectLanguage(QStringLiteral("eng"));
    loaded.format->selectLanguage(QStringLiteral("ger")); // absent: the stream of index 0
    QCOMPARE(loaded.format->selectedItems().size(), 1);
    QCOMPARE(loaded.format->selectedItems().first().image().offset(), QPoint(10, 10));
}

void TestVobSub::placementOnWiderVideo()
{
    const QString base = folder() + QStringLiteral("/wider");
    QVERIFY(TaroVobSubFixture::writePair(base,
        TaroVobSubFixture::makePair(
            { picture(0, 1.0, QRect(100, 400, 200, 51)) }, 7, 720, 576, { "en" }, true)));
    Loaded loaded(base, 1024, 576);
    QVERIFY(loaded.ok);
    const QImage image = loaded.format->streamItems().value(0).value(0).image();
    // Kept at its size, centred where a 1.4222 times wider picture would lie.
    QCOMPARE(image.size(), QSize(200, 50));
    const double scale = 1024.0 / 720;
    // By numbers: 142.2 is cut to 142, half of the extra width of 84.4 is 42.2, and the sum is cut
    // to 184. The vertical scale is 1, so y stays 400.
    QCOMPARE(image.offset(), QPoint(int(int(scale * 100) + (scale - 1) * 200 * 0.5), 400));
}

void TestVobSub::loadsPairAndSelects()
{
    const QString base = folder() + QStringLiteral("/pair");
    QVERIFY(TaroVobSubFixture::writePair(base,
        TaroVobSubFixture::makePair(
            { picture(0, 1.0, QRect(100, 400, 200, 51), 2.0) }, 7, 720, 576, { "en" }, true)));
    TaroSubtitleTrack track;
    track.setVideoGeometry(720, 576, 25.0, 1.0);
    track.setLanguage(QStringLiteral("eng"));
    auto format = std::make_unique<TaroSubtitleVobSub>(&track);
    QVERIFY(format->load(base + QStringLiteral(".idx")));
    track.adoptFormat(std::move(format));
    // The entries come from load() and not from lines, so the reader may be empty; parse() then
    // takes over the items of the chosen language.
    track.lineReader().setData(QByteArray());
    QVERIFY(track.parse());
    QCOMPARE(track.canvasWidth(), 720); // the video is the canvas
    QCOMPARE(track.items().size(), 1);
    QVERIFY(track.activeItems(0.9).isEmpty());
    const QList<TaroSubtitleItem> shown = track.activeItems(1.5);
    QCOMPARE(shown.size(), 1);
    const QImage image = shown.first().image();
    // A picture that is not shrunk stays at one byte a pixel with a colour table.
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    QCOMPARE(image.size(), QSize(200, 50));
    QCOMPARE(image.offset(), QPoint(100, 400));
    QCOMPARE(image.pixel(0, 0), 0xFFFFFFFFu);
    QCOMPARE(image.pixel(199, 49), 0xFFFFFFFFu);
    // The end lies near 3.0 but not exactly on it, since delays are stored in whole ticks; 3.1 is
    // clear of that rounding.
    QVERIFY(track.activeItems(3.1).isEmpty());
}

void TestVobSub::versionFiveTakesIfoColours()
{
    const QString base = folder() + QStringLiteral("/ifo");
    Picture red = picture(0, 1.0, QRect(10, 10, 20, 5));
    // Points value 1 at the third entry of the ".ifo" palette, so the red below can have come only
    // from there.
    red.colourIndex = 2;
    const QByteArray ifo = TaroVobSubFixture::ifoWithPalette(
        { { 16, 128, 128 }, { 235, 128, 128 }, { 81, 240, 90 } });
    QVERIFY(TaroVobSubFixture::writePair(
        base, TaroVobSubFixture::makePair({ red }, 5, 720, 576, { "en" }, false), ifo));
    Loaded loaded(base);
    QVERIFY(loaded.ok);
    const QImage image = loaded.format->streamItems().value(0).value(0).image();
    QCOMPARE(image.pixel(0, 0), 0xFFE80807u);

    // Without its ".ifo" a version 5 index is no VobSub at all.
    QVERIFY(QFile::remove(base + QStringLiteral(".ifo")));
    QVERIFY(!Loaded(base).ok);
}

void TestVobSub::unitOverSeveralPacks()
{
    const QString base = folder() + QStringLiteral("/large");
    // 1000 rows of 2 bytes each: the unit spans two packs; another stream's pack sits between.
    const Picture tall = picture(0, 1.0, QRect(0, 0, 300, 1201));
    const QByteArray unit = TaroVobSubFixture::subPictureUnit(tall);
    // A height of 1201 gives 1200 rows and so 2400 bytes of codes, more than one pack can hold.
    QVERIFY(unit.size() > 2100);
    const QByteArray all = TaroVobSubFixture::packs(unit, 0);
    QCOMPARE(all.size(), 2 * TaroSubtitleVobSub::kPackSize);
    const QByteArray other = TaroVobSubFixture::packs(
        TaroVobSubFixture::subPictureUnit(picture(1, 1.0, QRect(0, 0, 10, 3))), 1);
    // Called without pictures to get just the head of the index; the packs and the time stamp line
    // are put in by hand.
    TaroVobSubFixture::Pair pair = TaroVobSubFixture::makePair({}, 7, 720, 576, { "en" }, true);
    pair.sub
        = all.left(TaroSubtitleVobSub::kPackSize) + other + all.mid(TaroSubtitleVobSub::kPackSize);
    pair.idx += "timestamp: 00:00:01:000, filepos: 000000000\n";
    QVERIFY(TaroVobSubFixture::writePair(base, pair));
    Loaded loaded(base);
    QVERIFY(loaded.ok);
    const QImage image = loaded.format->streamItems().value(0).value(0).image();
    QCOMPARE(image.size(), QSize(300, 1200));
    // The last pixel of the last row depends on data near the end of its field, so it is missing
    // if the second pack was not joined on.
    QVERIFY(opaque(image, 299, 1199));
}

void TestVobSub::corruptPairs_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("loads");
    // -1 means that the number of items is not checked.
    QTest::addColumn<int>("items"); // of stream 0, of the three pictures
    QTest::newRow("intact") << "none" << true << 3;
    // One pack and 100 bytes are cut off: the third picture is gone and the second has lost its
    // end, so one is left.
    QTest::newRow("truncated sub: the cut entries go") << "truncate" << true << 1;
    QTest::newRow("empty sub") << "empty" << true << 0;
    QTest::newRow("flipped bytes") << "flip" << true << -1;
    QTest::newRow("offset past the end: that entry only") << "offset" << true << 2;
    // Adding a pack size to this position would overflow a signed 64-bit number, so the range
    // check has to avoid that sum.
    QTest::newRow("huge offset") << "hugeoffset" << true << 2;
    QTest::newRow("v7 without palette: nothing visible") << "nopalette" << true << 0;
    QTest::newRow("v5 with a cut ifo") << "cutifo" << false << 0;
    QTest::newRow("no sub") << "nosub" << false << 0;
    QTest::newRow("index without entries") << "noentries" << false << 0;
}

void TestVobSub::corruptPairs()
{
    QFETCH(QString, damage);
    QFETCH(bool, loads);
    QFETCH(int, items);
    const QString base = folder() + QStringLiteral("/corrupt-") + damage;
    QList<Picture> pictures;
    for (int i = 0; i < 3; ++i)
        pictures << picture(0, 1.0 + 2 * i, QRect(10 + i, 10, 100, 31), 1.0);
    const int version = damage == QLatin1String("cutifo") ? 5 : 7;
    TaroVobSubFixture::Pair pair = TaroVobSubFixture::makePair(
        pictures, version, 720, 576, { "en" }, damage != QLatin1String("nopalette"));
    QByteArray ifo;
    if (damage == QLatin1String("truncate")) {
        pair.sub.chop(TaroSubtitleVobSub::kPackSize + 100);
    } else if (damage == QLatin1String("empty")) {
        pair.sub.clear();
    } else if (damage == QLatin1String("flip")) {
        // XOR with a value other than 0 changes each byte it meets. The damage hits headers, codes
        // and control data alike, and the load must still end in order.
        for (int i = 0; i < pair.sub.size(); i += 7)
            pair.sub[i] = char(pair.sub.at(i) ^ 0x5A);
    } else if (damage == QLatin1String("offset")) {
        // 800 is 2048, the second picture's pack, as each of these pictures fills one. Its
        // neighbours keep their positions and must still load.
        pair.idx.replace("filepos: 000000800", "filepos: 000100000");
    } else if (damage == QLatin1String("hugeoffset")) {
        pair.idx.replace("filepos: 000000800", "filepos: 7fffffffffffffff");
    } else if (damage == QLatin1String("cutifo")) {
        ifo = TaroVobSubFixture::ifoWithPalette({ { 235, 128, 128 } }).left(2100);
    } else if (damage == QLatin1String("noentries")) {
        pair.idx = pair.idx.left(pair.idx.indexOf("timestamp"));
    }
    QVERIFY(TaroVobSubFixture::writePair(base, pair, ifo));
    if (damage == QLatin1String("nosub"))
        QVERIFY(QFile::remove(base + QStringLiteral(".sub")));
    Loaded loaded(base);
    QCOMPARE(loaded.ok, loads);
    // After a failed load value(0) gives an empty list, so the rows that do not load can ask for 0
    // items.
    if (items >= 0)
        QCOMPARE(loaded.format->streamItems().value(0).size(), items);
}

void TestVobSub::packChecks_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("result");
    // A value of -1 leaves the bytes as they are.
    QTest::newRow("intact") << 0 << -1 << 1;
    QTest::newRow("no pack start code") << 3 << 0xBB << 0;
    QTest::newRow("not private stream 1") << 17 << 0xE0 << 0;
    QTest::newRow("no time stamp") << 21 << 0x00 << 0;
    QTest::newRow("time stamp byte") << 23 << 0x31 << 0;
    // Stream numbers are added to 0x20, so 0x21 is a valid pack of stream 1, while stream 0 is
    // asked for.
    QTest::newRow("other sub-stream") << 28 << 0x21 << 0;
}

void TestVobSub::packChecks()
{
    QFETCH(int, offset);
    QFETCH(int, value);
    QFETCH(int, result);
    QByteArray bytes = TaroVobSubFixture::packs(
        TaroVobSubFixture::subPictureUnit(picture(0, 1.0, QRect(0, 0, 10, 3))), 0);
    if (value >= 0)
        bytes[offset] = char(value);
    QByteArray unit;
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    QCOMPARE(readSubPicturePacket(data, bytes.size(), 0, 0, unit), result);
    // -1 says that no whole pack lies at the position, 0 that the pack there is not a usable one.
    // From 1 on a single pack is one byte short, and a negative position must not be read at all.
    QCOMPARE(readSubPicturePacket(data, bytes.size(), 1, 0, unit), -1);
    QCOMPARE(readSubPicturePacket(data, bytes.size(), -2048, 0, unit), -1);
    QCOMPARE(readSubPicturePacket(data, bytes.size(), bytes.size(), 0, unit), -1);
}

void TestVobSub::madeByFactory()
{
    TaroSubtitleTrack track;
    const std::unique_ptr<TaroSubtitleFormat> format
        = createSubtitleFormat(QStringLiteral("vobsub"), &track);
    QVERIFY(format);
    QCOMPARE(format->name(), QStringLiteral("vobsub"));
    TaroSubtitleLineReader reader;
    // The line interface is there but idle: the header is accepted without any text and readItem
    // ends at once, because the entries come from load().
    QVERIFY(format->readHeader(reader));
    TaroSubtitleItem item;
    QVERIFY(!format->readItem(reader, 0, item));
}

void TestVobSub::picturesDrawnAsDecoded_data()
{
    QTest::addColumn<int>("videoWidth");
    QTest::addColumn<int>("videoHeight");
    QTest::addColumn<QByteArray>("custom");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("video of the index's size") << 720 << 576 << QByteArray() << 1u;
    QTest::newRow("smaller video: shrunk, some to nothing") << 160 << 90 << QByteArray() << 2u;
    QTest::newRow("smaller video: shrunk") << 320 << 180 << QByteArray() << 3u;
    QTest::newRow("wider video: placed wider") << 1024 << 576 << QByteArray() << 4u;
    QTest::newRow("custom colours") << 720 << 576
                                    << QByteArray("custom colors: ON, tridx: 0100, colors: "
                                                  "ff0000, 00ff00, 0000ff, ffffff\n")
                                    << 5u;
    QTest::newRow("no video size") << 0 << 0 << QByteArray() << 6u;
}

void TestVobSub::picturesDrawnAsDecoded()
{
    // Which entries make items is learnt from the runs alone, and each picture is decoded
    // again when drawn: both must give what decoding every unit at once gives.
    QFETCH(int, videoWidth);
    QFETCH(int, videoHeight);
    QFETCH(QByteArray, custom);
    QFETCH(quint32, seed);
    // The seed is fixed for each row, so a failing unit comes up again on the next run.
    QRandomGenerator random(seed);
    const int count = 300;
    QByteArray idx = kHead + "size: 720x576\n" + TaroVobSubFixture::paletteLine().toUtf8() + "\n"
        + custom + "id: en, index: 0\n";
    QByteArray sub;
    QList<qint64> positions;
    for (int i = 0; i < count; ++i) {
        // Taken before the packs are added, so it is where this unit begins.
        positions << sub.size();
        idx += QStringLiteral("timestamp: 00:%1:%2:000, filepos: %3\n")
                   .arg(i * 5 / 60, 2, 10, QLatin1Char('0'))
                   .arg(i * 5 % 60, 2, 10, QLatin1Char('0'))
                   .arg(sub.size(), 9, 16, QLatin1Char('0'))
                   .toLatin1();
        sub += TaroVobSubFixture::packs(randomUnit(random), 0);
    }
    const QString base = folder() + QStringLiteral("/random-") + QString::number(seed);
    QVERIFY(TaroVobSubFixture::writePair(base, { idx, sub }));
    Loaded loaded(base, videoWidth, videoHeight);
    QVERIFY(loaded.ok);

    const QList<TaroSubtitleItem> items = loaded.format->streamItems().value(0);
    int made = 0;
    int shown = 0;
    for (int i = 0; i < count; ++i) {
        const QImage decoded = decodedAt(*loaded.format, sub, positions.at(i));
        if (decoded.isNull())
            continue;
        ++shown;
        QVERIFY2(made < items.size(), qPrintable(QStringLiteral("entry %1 made no item").arg(i)));
        const TaroSubtitleItem &item = items.at(made++);
        // Entries lie 5 s apart and are delayed by less than 1.2 s, so a distance under 2 s proves
        // that the item belongs to this entry and not to a neighbour.
        QVERIFY2(qAbs(item.start() - i * 5.0) < 2.0,
            qPrintable(QStringLiteral("entry %1, item at %2 s").arg(i).arg(item.start())));
        const QImage drawn = item.image();
        QCOMPARE(drawn, decoded);
        QCOMPARE(drawn.offset(), decoded.offset());
        QCOMPARE(drawn.format(), decoded.format());
    }
    // Items left over would belong to entries that decode to nothing, so the two ways must agree
    // on those as well.
    QCOMPARE(items.size(), made);
    // The table meant something: some entries show, some do not.
    QVERIFY2(shown > count / 10 && shown < count, qPrintable(QString::number(shown)));
}

void TestVobSub::valueZeroWhereNoCodeReached_data()
{
    QTest::addColumn<int>("videoWidth");
    QTest::addColumn<int>("videoHeight");
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QByteArray>("field"); // both fields' codes; the rest of each stays 0
    QTest::addColumn<bool>("shown");
    // At 160 x 90 a 720 x 576 index's pictures shrink to 0.2222 of their size: a picture
    // narrower or lower than 5 pixels shrinks to nothing.
    QTest::newRow("no codes, 5 rows") << 160 << 90 << QSize(10, 5) << QByteArray() << true;
    QTest::newRow("no codes, 4 rows") << 160 << 90 << QSize(10, 4) << QByteArray() << false;
    QTest::newRow("no codes, 4 columns") << 160 << 90 << QSize(4, 9) << QByteArray() << false;
    // Nibble 4 is one pixel of value 0 and nibble D three of value 1. The first row of each field
    // is begun, and the pixels after it are never written.
    QTest::newRow("two codes, then none")
        << 160 << 90 << QSize(10, 9) << QByteArray("\x4d", 1) << true;
    QTest::newRow("two codes, then none, 4 rows")
        << 160 << 90 << QSize(10, 4) << QByteArray("\x4d", 1) << false;
    QTest::newRow("no codes, one pixel") << 720 << 576 << QSize(1, 1) << QByteArray() << true;
}

void TestVobSub::valueZeroWhereNoCodeReached()
{
    // Value 0 shown: its pixels are those no code wrote, which the runs alone do not list.
    QFETCH(int, videoWidth);
    QFETCH(int, videoHeight);
    QFETCH(QSize, area);
    QFETCH(QByteArray, field);
    QFETCH(bool, shown);
    QByteArray unit(4, '\0');
    // Without codes both offsets point past the unit, so the decoder finds no field data and the
    // whole area stays at value 0.
    const int top = field.isEmpty() ? 0xFFF0 : unit.size();
    unit += field;
    const int bottom = field.isEmpty() ? 0xFFF0 : unit.size();
    unit += field;
    const int first = unit.size();
    put16(unit, 0);
    put16(unit, first);
    // x2 is the last column and y2 is one past the last row, so the two are worked out differently
    // from the size.
    const int x2 = area.width() - 1;
    const int y2 = area.height();
    // In the contrast bytes 00 0F only the lowest half byte is set: value 0 is opaque and the
    // other three are transparent.
    unit += QByteArray("\x01\x03\x00\x01\x04\x00\x0f", 7);
    unit += QByteArray("\x05\x00", 2);
    // x1 and y1 are 0, so the half bytes they share with x2 and y2 need no merging.
    unit.append(char(x2 >> 8));
    unit.append(char(x2 & 0xFF));
    unit.append(char(0x00));
    unit.append(char(y2 >> 8));
    unit.append(char(y2 & 0xFF));
    unit.append(char(0x06));
    put16(unit, top);
    put16(unit, bottom);
    unit.append(char(0xFF));
    unit[0] = char(unit.size() >> 8);
    unit[1] = char(unit.size() & 0xFF);
    unit[2] = char(first >> 8);
    unit[3] = char(first & 0xFF);

    TaroVobSubFixture::Pair pair = TaroVobSubFixture::makePair({}, 7, 720, 576, { "en" }, true);
    pair.sub = TaroVobSubFixture::packs(unit, 0);
    pair.idx += "timestamp: 00:00:01:000, filepos: 000000000\n";
    const QString base = folder() + QStringLiteral("/zero-") + QString::number(area.width())
        + QLatin1Char('x') + QString::number(area.height()) + QLatin1Char('-')
        + QString::number(videoWidth) + QLatin1Char('-') + QString::number(field.size());
    QVERIFY(TaroVobSubFixture::writePair(base, pair));
    Loaded loaded(base, videoWidth, videoHeight);
    QVERIFY(loaded.ok);
    const QImage decoded = decodedAt(*loaded.format, pair.sub, 0);
    // The direct decoder is checked against the table first, so that the item count below is
    // compared with a known answer.
    QCOMPARE(!decoded.isNull(), shown);
    const QList<TaroSubtitleItem> items = loaded.format->streamItems().value(0);
    QCOMPARE(items.size(), shown ? 1 : 0);
    if (shown)
        QCOMPARE(items.first().image(), decoded);
}

void TestVobSub::unitSkipLimit_data()
{
    QTest::addColumn<int>("between"); // packs of another stream between the unit's two packs
    QTest::addColumn<bool>("gathered");
    QTest::newRow("none between") << 0 << true;
    QTest::newRow("at the limit") << kVobSubUnitSkipLimit << true;
    QTest::newRow("one past the limit") << kVobSubUnitSkipLimit + 1 << false;
}

void TestVobSub::unitSkipLimit()
{
    QFETCH(int, between);
    QFETCH(bool, gathered);
    const QByteArray all = TaroVobSubFixture::packs(
        TaroVobSubFixture::subPictureUnit(picture(0, 1.0, QRect(QPoint(0, 0), QPoint(299, 1200)))),
        0);
    // The unit has to fill exactly two packs; then the packs put in between are the whole gap that
    // the limit counts.
    QCOMPARE(all.size(), 2 * TaroSubtitleVobSub::kPackSize);
    const QByteArray other = TaroVobSubFixture::packs(
        TaroVobSubFixture::subPictureUnit(picture(1, 1.0, QRect(0, 0, 10, 3))), 1);
    QCOMPARE(other.size(), TaroSubtitleVobSub::kPackSize);
    TaroVobSubFixture::Pair pair = TaroVobSubFixture::makePair({}, 7, 720, 576, { "en" }, true);
    pair.sub = all.left(TaroSubtitleVobSub::kPackSize) + other.repeated(between)
        + all.mid(TaroSubtitleVobSub::kPackSize);
    pair.idx += "timestamp: 00:00:01:000, filepos: 000000000\n";
    const QString base = folder() + QStringLiteral("/apart-") + QString::number(between);
    QVERIFY(TaroVobSubFixture::writePair(base, pair));

    QByteArray unit;
    // The answer is 0 and not -1, since the position itself holds a good pack and only the rest of
    // the unit is out of reach.
    QCOMPARE(readSubPicturePacket(reinterpret_cast<const uchar *>(pair.sub.constData()),
                 pair.sub.size(), 0, 0, unit),
        gathered ? 1 : 0);
    Loaded loaded(base);
    // A unit that is given up costs its own item but not the load.
    QVERIFY(loaded.ok);
    QCOMPARE(loaded.format->streamItems().value(0).size(), gathered ? 1 : 0);
    if (gathered)
        QCOMPARE(loaded.format->streamItems().value(0).first().image().size(), QSize(300, 1200));
}

void TestVobSub::pairHoldsNoPictures()
{
    // 400 full-screen DVD sub-pictures beside a small video: decoded at load they took 130 MB
    // (each shrunk to 320 x 255 in 32 bits), and a session held them all while it lived.
    const int count = 400;
    // What the loaded pair may hold on the heap: its items and the places of their packs.
    const qint64 kHeldBound = 1024 * 1024;
    QList<Picture> pictures;
    for (int i = 0; i < count; ++i)
        pictures << picture(0, 30.0 * i / count, QRect(QPoint(0, 0), QPoint(719, 576)));
    const QString base = folder() + QStringLiteral("/full-screen");
    QVERIFY(TaroVobSubFixture::writePair(
        base, TaroVobSubFixture::makePair(pictures, 7, 720, 576, { "en" }, true)));

    // Loaded as a session loads its sidecar.
    TaroSubtitleTrack track;
    track.setVideoGeometry(320, 180, 25.0, 1.0);
    track.setCanvasGeometry(320, 180, 1.0);
    // Measured after the geometry is set, so the difference covers the load alone.
    const qint64 before = TaroTest::heapInUse();
    QVERIFY(track.loadFile(base + QStringLiteral(".sub"), QString()));
    const qint64 held = TaroTest::heapInUse() - before;
    QCOMPARE(track.items().size(), count);
    QVERIFY2(held < kHeldBound, qPrintable(QStringLiteral("%1 bytes held").arg(held)));
    const auto *format = dynamic_cast<const TaroSubtitleVobSub *>(track.format());
    QVERIFY(format);
    // The format may keep 256 KiB, which for 400 pictures is about 655 bytes each, far below the
    // size of even one shrunk picture row by row.
    QVERIFY2(format->keptBytes() < kHeldBound / 4,
        qPrintable(QStringLiteral("%1 bytes kept").arg(format->keptBytes())));

    // Each picture is there when drawn, shrunk as before.
    const QList<TaroSubtitleItem> shown = track.activeItems(15.01);
    QCOMPARE(shown.size(), 1);
    const QImage image = shown.first().image();
    // The scale is 320 / 720 in both directions, and 576 rows become 256.
    QCOMPARE(image.size(), QSize(320, 256));
    QCOMPARE(image.offset().x(), 0);
    QCOMPARE(qAlpha(image.pixel(160, 128)), 255);
}

void TestVobSub::changedSubFileDrawsNothing()
{
    const QString base = folder() + QStringLiteral("/changed");
    QVERIFY(TaroVobSubFixture::writePair(base,
        TaroVobSubFixture::makePair(
            { picture(0, 1.0, QRect(100, 400, 200, 51)) }, 7, 720, 576, { "en" }, true)));
    Loaded loaded(base);
    QVERIFY(loaded.ok);
    const TaroSubtitleItem item = loaded.format->streamItems().value(0).value(0);
    // Asked for while the file is still good, so the null images below come from the change, and
    // from no picture being kept after this call.
    QCOMPARE(item.image().size(), QSize(200, 50));

    // Rewritten in place while it plays: what is read now is no sub-picture.
    QFile sub(base + QStringLiteral(".sub"));
    QVERIFY(sub.open(QIODevice::ReadWrite));
    // One whole pack of zeros goes over the start of the file, so the position stays readable but
    // has no pack start code.
    QVERIFY(sub.write(QByteArray(TaroSubtitleVobSub::kPackSize, '\0')) > 0);
    // Closing writes out the buffered bytes; before that the item could still read the old pack.
    sub.close();
    QVERIFY(item.image().isNull());
    // Cut to nothing.
    QVERIFY(sub.resize(0));
    QVERIFY(item.image().isNull());
}

TARO_TEST_MAIN(TestVobSub)
#include "tst_vobsub.moc"
