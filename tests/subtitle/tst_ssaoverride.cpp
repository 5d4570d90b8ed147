/*
 * Feeds subtitle text with SSA override blocks through ssaTextToHtml and checks both results: the
 * returned HTML and the QVariantMap it fills by reference. Each _data slot builds a table, and Qt
 * Test runs the slot it belongs to once per row. An empty expected map is a check in itself, since
 * the row then demands that no property was written. The alignment table goes through the parser
 * and straight through ssaAlignmentToQt, so the two must agree.
 */
#include "subtitle/tarossaoverride.h"
#include "support/tarotestenv.h"

#include <QPoint>
#include <QtTest>

class TestSsaOverride : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void convertsText_data();
    void convertsText();
    void keepsPropertiesOfEmptyText();
    void mapsAlignment_data();
    void mapsAlignment();
};

void TestSsaOverride::convertsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("htmlInput");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QVariantMap>("properties");

    const QString nbsp(QChar(0x00A0));
    QTest::newRow("italic") << "{\\i1}word{\\i0}" << false << "<i>word</i>" << QVariantMap();
    // The reset closes the open tags as a stack, italic before bold. In the next row explicit
    // closes are written in the order they come, even when that nests badly.
    QTest::newRow("reset closes newest first")
        << "{\\b1}{\\i1}x{\\r}y" << false << "<b><i>x</i></b>y" << QVariantMap();
    QTest::newRow("closing tags follow the opening order")
        << "{\\i1}{\\b1}x{\\i0}{\\b0}" << false << "<i><b>x</i></b>" << QVariantMap();
    QTest::newRow("close with nothing open") << "a{\\u0}b" << false << "a</u>b" << QVariantMap();
    // The number is past the 32-bit int maximum of 2147483647, yet it must still count as on
    // rather than as zero.
    QTest::newRow("upper case style, big number")
        << "{\\S99999999999}x" << false << "<s>x" << QVariantMap();
    QTest::newRow("several parts, no backslash first")
        << "{b1\\i1}x" << false << "<b><i>x" << QVariantMap();
    // A pattern ending in $ also matches before a final line feed, so these parts pin the stricter
    // match: i1 plus a line feed is no italic tag.
    QTest::newRow("parts ending in a line feed match nothing")
        << "{\\i1\n\\an8\n\\3c&HFF&\n\\c\n}x" << false << "x" << QVariantMap();
    QTest::newRow("only ASCII style letters") << "{\\İ1}x" << false << "x" << QVariantMap();
    QTest::newRow("part with a blank matches nothing")
        << "{\\b1 }x" << false << "x" << QVariantMap();
    // SSA writes colours as blue, green, red: FF alone is 0000FF, whose last pair is red, giving
    // #FF0000.
    QTest::newRow("short colour") << "{\\c&HFF&}red" << false << "<font color=\"#FF0000\">red"
                                  << QVariantMap();
    QTest::newRow("primary colour and reset")
        << "{\\1c&H00ff00&}a{\\c}b" << false << "<font color=\"#00ff00\">a</font>b"
        << QVariantMap();
    QTest::newRow("colour reset with nothing open")
        << "{\\1c}a" << false << "</font>a" << QVariantMap();
    QTest::newRow("secondary colour dropped")
        << "{\\2c&H0000FF&}x" << false << "x" << QVariantMap();
    QTest::newRow("outline colour")
        << "{\\3c&H0000FF&}x" << false << "x" << QVariantMap { { "outlinecolour", 0xFFFF0000u } };
    // Without a reset between them the first colour stays. In the next row a reset comes between,
    // and then neither colour is left in the map.
    QTest::newRow("first outline colour kept") << "{\\3c&H0000FF&\\3c&H00FF00&}x" << false << "x"
                                               << QVariantMap { { "outlinecolour", 0xFFFF0000u } };
    QTest::newRow("outline set, reset, set again")
        << "{\\3c&H0000FF&}a{\\3c}b{\\3c&H00FF00&}c" << false << "abc" << QVariantMap();
    // 80 is the alpha and is replaced by FF; blue 12, green 34 and red 56 turn round to 563412.
    QTest::newRow("back colour, alpha ignored")
        << "{\\4c&H80123456&}x" << false << "x" << QVariantMap { { "backcolour", 0xFF563412u } };
    QTest::newRow("r unsets both colours")
        << "{\\3c&H0000FF&\\4c&H00FF00&}a{\\r}b" << false << "ab" << QVariantMap();
    // 36 is 32 for top plus 4 for horizontal centre in Qt's alignment flags. The u matters, as
    // convertsText also compares the stored type.
    QTest::newRow("top") << "{\\an8}Top" << false << "Top" << QVariantMap { { "alignment", 36u } };
    QTest::newRow("legacy a6") << "{\\a6}x" << false << "x" << QVariantMap { { "alignment", 36u } };
    QTest::newRow("later alignment wins")
        << "{\\an7}{\\an3}x" << false << "x" << QVariantMap { { "alignment", 66u } };
    QTest::newRow("scale x") << "{\\fscx120}x" << false << "x" << QVariantMap { { "scalex", 120 } };
    // A second scale removes the first instead of replacing it, unlike alignment, where the later
    // tag wins.
    QTest::newRow("two scale x set none")
        << "{\\fscx120}x{\\fscx80}y" << false << "xy" << QVariantMap();
    QTest::newRow("scale y survives r")
        << "{\\fscy90}x{\\r}" << false << "x" << QVariantMap { { "scaley", 90 } };
    QTest::newRow("position") << "{\\pos(320,240)}x" << false << "x"
                              << QVariantMap { { "position", QPoint(320, 240) } };
    QTest::newRow("fractional position") << "{\\pos(320.5,240)}x" << false << "x" << QVariantMap();
    QTest::newRow("blank in position") << "{\\pos(10, 20)}x" << false << "x" << QVariantMap();
    QTest::newRow("font size dropped") << "{\\fs30}x" << false << "x" << QVariantMap();
    QTest::newRow("font name dropped") << "{\\fnArial}x" << false << "x" << QVariantMap();
    QTest::newRow("border dropped") << "{\\bord2}x" << false << "x" << QVariantMap();
    QTest::newRow("comment") << "{This is a comment}Hi" << false << "Hi" << QVariantMap();
    QTest::newRow("block across lines") << "a{note\nmore}b" << false << "ab" << QVariantMap();
    QTest::newRow("no closing brace") << "a{\\i1 b" << false << "a{\\i1 b" << QVariantMap();
    QTest::newRow("empty braces") << "a{}b" << false << "a{}b" << QVariantMap();
    QTest::newRow("markup outside blocks passes")
        << "<u>a & b</u>" << false << "<u>a & b</u>" << QVariantMap();
    QTest::newRow("line breaks") << "Line one\\NLine two\\nthree" << false
                                 << "Line one\nLine two\nthree" << QVariantMap();
    QTest::newRow("line breaks stay in html")
        << "Line one\\NLine two" << true << "Line one\\NLine two" << QVariantMap();
    QTest::newRow("hard space") << "a\\hb" << false << "a" + nbsp + "b" << QVariantMap();
    // With no tag in the text the entities are decoded. The next row has a tag, so its lt entity
    // must stay or it would read as markup.
    QTest::newRow("entities without markup") << "a &lt;b&gt;" << true << "a <b>" << QVariantMap();
    QTest::newRow("lt kept beside markup")
        << "<i>a &lt; b</i>" << true << "<i>a &lt; b</i>" << QVariantMap();
    QTest::newRow("nbsp and amp") << "a&nbsp;&amp;&quot;" << true << "a" + nbsp + "&&quot;"
                                  << QVariantMap();
    QTest::newRow("br before line end, plain") << "a<br>\nb" << false << "a<br>b" << QVariantMap();
    QTest::newRow("br before line end, html") << "a<BR/>\r\nb" << true << "a<br>b" << QVariantMap();
    QTest::newRow("empty") << "" << false << "" << QVariantMap();
}

void TestSsaOverride::convertsText()
{
    QFETCH(QString, text);
    QFETCH(bool, htmlInput);
    QFETCH(QString, html);
    QFETCH(QVariantMap, properties);
    QVariantMap written;
    QCOMPARE(ssaTextToHtml(text, written, htmlInput), html);
    // QMap keys come sorted, so this finds missing and surplus properties whatever order they were
    // written in.
    QCOMPARE(written.keys(), properties.keys());
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        // QVariant can treat an int and a uint of the same value as equal, so the type is compared
        // first.
        QCOMPARE(written.value(it.key()).userType(), it.value().userType());
        QCOMPARE(written.value(it.key()), it.value());
    }
}

void TestSsaOverride::keepsPropertiesOfEmptyText()
{
    // An entry already in the map must survive, both for null text and when a tag adds a second
    // one.
    QVariantMap properties { { "isolate", true } };
    QCOMPARE(ssaTextToHtml(QString(), properties, false), QString());
    QCOMPARE(properties, (QVariantMap { { "isolate", true } }));
    QCOMPARE(ssaTextToHtml(QStringLiteral("{\\an8}x"), properties, false), QStringLiteral("x"));
    QCOMPARE(properties.size(), 2);
}

void TestSsaOverride::mapsAlignment_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<uint>("flags");

    // Flags add 1 left, 2 right or 4 centre to 32 top, 64 bottom or 128 middle. The a form counts
    // 1 to 3 at the bottom, plus 4 for top and plus 8 for middle, so a10 is 8 + 2 and gives 132.
    // Zero falls back to 68, and past an9 the columns repeat at the bottom, as an10 gives 65.
    const struct
    {
        const char *tag;
        uint flags;
    } rows[] = {
        { "an1", 65 },
        { "an2", 68 },
        { "an3", 66 },
        { "an4", 129 },
        { "an5", 132 },
        { "an6", 130 },
        { "an7", 33 },
        { "an8", 36 },
        { "an9", 34 },
        { "a1", 65 },
        { "a2", 68 },
        { "a3", 66 },
        { "a5", 33 },
        { "a6", 36 },
        { "a7", 34 },
        { "a9", 129 },
        { "a10", 132 },
        { "a11", 130 },
        { "an0", 68 },
        { "a0", 68 },
        { "a4", 36 },
        { "a8", 132 },
        { "an10", 65 },
        { "an11", 68 },
        { "an12", 66 },
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << QString::fromLatin1(row.tag) << row.flags;
}

void TestSsaOverride::mapsAlignment()
{
    QFETCH(QString, tag);
    QFETCH(uint, flags);
    QVariantMap properties;
    ssaTextToHtml(QStringLiteral("{\\%1}x").arg(tag), properties, false);
    // A missing key yields an invalid QVariant, which differs from the expected uint, so a tag
    // that sets nothing fails here.
    QCOMPARE(properties.value(QStringLiteral("alignment")), QVariant(flags));
    const bool numpad = tag.startsWith(QLatin1String("an"));
    QCOMPARE(uint(ssaAlignmentToQt(tag.mid(numpad ? 2 : 1).toInt(), numpad)), flags);
}

TARO_TEST_MAIN(TestSsaOverride)
#include "tst_ssaoverride.moc"
