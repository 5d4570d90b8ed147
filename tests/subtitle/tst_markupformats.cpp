/*
 * Feeds markup to the SAMI and RealText subtitle readers and compares what comes out, from single
 * tokens up to the timed items of a track. The tokenizer and entity tests drive their functions
 * directly, while the format tests go through Loaded, which sets up a track, picks a format by
 * name, hands it the bytes and parses. Tables of rows hold the input and the wanted result, and
 * the test functions only fetch and compare. A last test pushes cut and random input through both
 * formats to see that parsing ends.
 */
#include "subtitle/tarosubtitleformatrt.h"
#include "subtitle/tarosubtitleformats.h"
#include "subtitle/tarosubtitleformatsami.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitlemarkupreader.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarotestenv.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>

namespace {

const QString kNoBreakSpace = QString(QChar(0x00A0));

// HELLO starts at 1000 ms and the sync at 3000 ms ends it. That second block holds only a no-break
// space, which still becomes an item of its own, as the "hello" row of readsSamiEntries_data
// shows.
const char kSamiHello[] = "<SAMI>\n"
                          "<HEAD><STYLE TYPE=\"text/css\"><!--\n"
                          ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }\n"
                          "--></STYLE></HEAD>\n"
                          "<BODY>\n"
                          "<SYNC Start=1000><P Class=ENUSCC>HELLO\n"
                          "<SYNC Start=3000><P Class=ENUSCC>&nbsp;\n"
                          "</BODY></SAMI>\n";

// Has the same timing as kSamiHello, so readsHelloSamples can check both formats at the same four
// moments.
const char kRealTextHello[] = "<window type=\"generic\">\n"
                              "<time start=\"0:00:01.0\"/>HELLO\n"
                              "<time start=\"0:00:03.0\"/><clear/>\n"
                              "</window>\n";

// A SAMI file with the style sheet's class rules and the body given.
QByteArray sami(const char *classes, const char *body)
{
    // The rules sit inside a markup comment, as in kSamiHello. The newline put before the closing
    // body tag follows the last text, yet the wanted entries carry no blank for it.
    return QByteArray("<SAMI><HEAD><STYLE TYPE=\"text/css\"><!--\n") + classes
        + "\n--></STYLE></HEAD><BODY>\n" + body + "\n</BODY></SAMI>\n";
}

// The order matters: English is declared first, and selectsSamiClass relies on that for its
// fallback.
const char kTwoClasses[] = ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }\n"
                           ".KOKRCC { Name: Korean; lang: ko-KR; SAMIType: CC; }";

// Every token until the end, written out: "<tag a=1>", "</tag>", "T:text", "C:comment".
QString tokens(TaroSubtitleMarkupReader &reader)
{
    // The tokens are joined with a bar at the end, so a row shows where one text token stops and
    // the next starts.
    QStringList written;
    // The limit of 1000 tokens turns a reader that never reaches End into a failed comparison
    // instead of a test that hangs.
    for (int guard = 0; guard < 1000; ++guard) {
        const TaroSubtitleMarkupReader::TokenKind kind = reader.nextToken();
        if (kind == TaroSubtitleMarkupReader::End)
            break;
        if (kind == TaroSubtitleMarkupReader::Text) {
            written << QStringLiteral("T:") + reader.tokenText();
            continue;
        }
        if (kind == TaroSubtitleMarkupReader::Comment) {
            written << QStringLiteral("C:") + reader.tokenText();
            continue;
        }
        QStringList attributes;
        // A QHash has no fixed order, so the attributes are sorted before they are written. That
        // is why "<time start=1 end=2/>" is expected with end first.
        const QHash<QString, QString> all = reader.attributes();
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            attributes << QStringLiteral(" %1=%2").arg(it.key(), it.value());
        attributes.sort();
        // Passing all three strings to one arg() call fills the places at once, so a percent sign
        // inside a name or value is not taken for a place marker. Each attribute already begins
        // with a blank, so they are joined with nothing between.
        written << QStringLiteral("<%1%2%3>")
                       .arg(kind == TaroSubtitleMarkupReader::EndTag ? QStringLiteral("/")
                                                                     : QString(),
                           reader.tagName(), attributes.join(QString()));
    }
    return written.join(QLatin1Char('|'));
}

struct Expected
{
    // Both times are in seconds, while the SAMI sources give milliseconds: Start=3500 is wanted as
    // 3.5.
    double start;
    double duration;
    QString text;
};

// A track that read the data through the format of that name, in the language given.
struct Loaded
{
    TaroSubtitleTrack track;
    // Kept for the test to check, because rejectsSami wants a failed parse and the random input
    // test accepts either result.
    bool parsed = false;

    Loaded(const char *format, const QByteArray &data, const QString &language = QString())
    {
        track.setVideoGeometry(640, 480, 25.0, 1.0);
        // The format has to be in place before parse(), and its name decides the class behind
        // track.format(), which selectsSamiClass casts to.
        track.adoptFormat(createSubtitleFormat(QString::fromLatin1(format), &track));
        // An empty language leaves the track's own default untouched instead of setting an empty
        // one.
        if (!language.isEmpty())
            track.setLanguage(language);
        track.lineReader().setData(data);
        parsed = track.parse();
    }

    // Copies the items into plain records in the track's order, so a test compares order as well
    // as content.
    QList<Expected> entries() const
    {
        QList<Expected> read;
        for (const TaroSubtitleItem &item : track.items())
            read << Expected { item.start(), item.duration(), item.text() };
        return read;
    }

    // Trimming lets one expected word serve both formats: a line end in RealText adds a blank, so
    // its sample gives "HELLO " where SAMI gives "HELLO".
    QStringList trimmedTextsAt(double time) const
    {
        QStringList texts;
        for (const TaroSubtitleItem &item : track.activeItems(time))
            texts << item.text().trimmed();
        return texts;
    }
};

// A failed QCOMPARE returns from this helper only, not from the test that called it. Both callers
// therefore have it as their last statement; anything placed after it would still run.
void compareEntries(const QList<Expected> &read, const QList<Expected> &wanted)
{
    // Comparing the sizes first keeps wanted.at(i) in range in the loop below.
    QCOMPARE(read.size(), wanted.size());
    for (int i = 0; i < read.size(); ++i) {
        QCOMPARE(read.at(i).start, wanted.at(i).start);
        QCOMPARE(read.at(i).duration, wanted.at(i).duration);
        QCOMPARE(read.at(i).text, wanted.at(i).text);
    }
}

} // namespace

// Needed before addColumn and QFETCH can carry this type, and it must stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(QList<Expected>)

class TestMarkupFormats : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls a slot ending in _data before the test of the same name, then runs the test
    // once for each row. Renaming one without the other breaks the pair.
    void tokenizes_data();
    void tokenizes();
    void readsTagAgainAfterUnread();
    void decodesEntities_data();
    void decodesEntities();
    void readsHelloSamples_data();
    void readsHelloSamples();
    void readsSamiEntries_data();
    void readsSamiEntries();
    void rejectsSami_data();
    void rejectsSami();
    void readsSamiClasses_data();
    void readsSamiClasses();
    void selectsSamiClass_data();
    void selectsSamiClass();
    void readsRealTextEntries_data();
    void readsRealTextEntries();
    void parsesSubtitleTime_data();
    void parsesSubtitleTime();
    void survivesCutAndRandomInput();
};

// "kept" lists the tags registered through addHtmlTag, which come back as part of the text.
// "written" uses the notation of tokens().
void TestMarkupFormats::tokenizes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QString>("written");
    const QStringList none;
    const QStringList samiTags { "b", "i", "font", "br" };
    // The ampersand ends the first token and stays on it. The rest, "amp;b", no longer opens with
    // an ampersand, so it comes back undecoded.
    QTest::newRow("entity in text splits it") << "a&amp;b" << none << "T:a&|T:amp;b";
    // Here the entity opens the text, so it is decoded and forms a token of its own.
    QTest::newRow("entity opening the text") << "&amp;b" << none << "T:&|T:b";
    // A kept tag runs on into the text behind it and the next tag starts a new token, hence two
    // text tokens and not three.
    QTest::newRow("kept tags stay as written") << "<b>bold</b>" << samiTags << "T:<b>bold|T:</b>";
    // The names are registered in lower case but match FONT and Font too, and the spelling of the
    // source is kept.
    QTest::newRow("kept font with attributes")
        << "x<FONT color=red>y</Font>" << samiTags << "T:x|T:<FONT color=red>y|T:</Font>";
    QTest::newRow("other tags leave their text")
        << "<span>x</span>" << samiTags << "<span>|T:x|</span>";
    // One tag yields a start and an end token, so a caller handles it like a written pair. The
    // next row shows that a kept tag stays one piece of text.
    QTest::newRow("self-closing") << "<br/>" << none << "<br>|</br>";
    QTest::newRow("self-closing kept") << "<br/>" << samiTags << "T:<br/>";
    QTest::newRow("no closing bracket") << "a<b c" << none << "T:a<b c";
    QTest::newRow("empty brackets") << "a<>b" << none << "T:a<>b";
    QTest::newRow("text before a tag") << "a<p>" << none << "T:a|<p>";
    QTest::newRow("comment") << "<!-- x -->y" << none << "C: x |T:y";
    // Without its closing dashes a comment takes everything up to the end of the text, the bracket
    // included. If there is no closing bracket at all, as in the next row, it is not even a
    // comment.
    QTest::newRow("unclosed comment") << "<!-- open > x" << none << "C: open > x";
    QTest::newRow("comment without a bracket is text") << "<!-- open" << none << "T:<!-- open";
    QTest::newRow("empty comment") << "<!---->y" << none << "C:|T:y";
    QTest::newRow("carriage returns dropped") << "x\r\ny" << none << "T:x\ny";
    // Names are lowered but values are not. SAMI class names depend on this, since they are
    // matched by case.
    QTest::newRow("names in lower case") << "<P Class=ENUSCC>" << none << "<p class=ENUSCC>";
    QTest::newRow("quoted values") << "<font color=\"#FF0000\" face='Arial Black'>" << none
                                   << "<font color=#FF0000 face=Arial Black>";
    QTest::newRow("quote of the other kind") << "<p title=\"it's\">" << none << "<p title=it's>";
    // A blank before the equals sign loses the attribute altogether: neither the name nor 1000 is
    // reported.
    QTest::newRow("blank before equals") << "<SYNC Start = 1000>" << none << "<sync>";
    QTest::newRow("attribute without value") << "<p hidden x=1>" << none << "<p x=1>";
    // Entities are decoded in text only; a value is handed over as it stands.
    QTest::newRow("entity in a value stays") << "<p a=x&amp;y>" << none << "<p a=x&amp;y>";
    // The end token repeats the attributes of its start tag, and P matches p. With another name,
    // as in the next row, the end tag has none.
    QTest::newRow("end tag keeps its start's attributes")
        << "<p class=a></P>" << none << "<p class=a>|</p class=a>";
    QTest::newRow("end tag of another name") << "<p class=a></b>" << none << "<p class=a>|</b>";
    // The blank becomes part of the name, so this tag is " b" and not "b".
    QTest::newRow("end tag name not trimmed") << "</ b>" << none << "</ b>";
    QTest::newRow("self-closing with attributes")
        << "<time start=1 end=2/>" << none << "<time end=2 start=1>|</time end=2 start=1>";
    // The first closing bracket ends the tag even within quotes. The value is therefore "x " and
    // the remainder, quote included, turns into text.
    QTest::newRow("bracket inside a quote ends the tag")
        << "<a title=\"x > y\">" << none << "<a title=x >|T: y\">";
}

void TestMarkupFormats::tokenizes()
{
    QFETCH(QString, text);
    QFETCH(QStringList, kept);
    QFETCH(QString, written);
    // Tags are registered before the text is set, the order this test relies on.
    TaroSubtitleMarkupReader reader;
    for (const QString &tag : kept)
        reader.addHtmlTag(tag);
    reader.setText(text);
    QCOMPARE(tokens(reader), written);
    // Asking again after the end must give End again.
    QCOMPARE(reader.nextToken(), TaroSubtitleMarkupReader::End);
}

void TestMarkupFormats::readsTagAgainAfterUnread()
{
    TaroSubtitleMarkupReader reader;
    reader.setText(QStringLiteral("x<sync start=5>y"));
    QCOMPARE(reader.nextToken(), TaroSubtitleMarkupReader::Text);
    QCOMPARE(reader.nextToken(), TaroSubtitleMarkupReader::StartTag);
    // Unreading clears the current name and attributes at once, and the next call delivers the
    // same tag anew. Only one token is stepped back: after the tag the reader goes on with "y",
    // not with "x".
    reader.unreadToken();
    QVERIFY(reader.tagName().isEmpty());
    QVERIFY(reader.attributes().isEmpty());
    QCOMPARE(reader.nextToken(), TaroSubtitleMarkupReader::StartTag);
    // Lookup ignores case, so START finds start. An attribute that is absent gives the caller's
    // fallback.
    QCOMPARE(reader.attribute(QStringLiteral("START")), QStringLiteral("5"));
    QCOMPARE(
        reader.attribute(QStringLiteral("end"), QStringLiteral("none")), QStringLiteral("none"));
    QCOMPARE(reader.nextToken(), TaroSubtitleMarkupReader::Text);
    QCOMPARE(reader.tokenText(), QStringLiteral("y"));
}

// "length" counts the source characters used, with the ampersand and semicolon: 6 for the no-break
// space entity, though it yields one character.
void TestMarkupFormats::decodesEntities_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("decoded");
    QTest::addColumn<int>("length");
    QTest::newRow("nbsp") << "&nbsp;x" << 0 << kNoBreakSpace << 6;
    QTest::newRow("amp in capitals") << "&AMP;" << 0 << "&" << 5;
    QTest::newRow("lt") << "&lt;" << 0 << "<" << 4;
    QTest::newRow("gt") << "&gt;" << 0 << ">" << 4;
    QTest::newRow("apos") << "&apos;" << 0 << "'" << 6;
    QTest::newRow("quot") << "&quot;" << 0 << "\"" << 6;
    QTest::newRow("decimal") << "&#65;" << 0 << "A" << 5;
    QTest::newRow("hexadecimal") << "&#x41;" << 0 << "A" << 6;
    QTest::newRow("hexadecimal in capitals") << "&#X4a;" << 0 << "J" << 6;
    // 70000 does not fit into one QChar, so only the low 16 bits are left: 70000 - 65536 = 4464.
    QTest::newRow("low 16 bits") << "&#70000;" << 0 << QString(QChar(70000 & 0xFFFF)) << 8;
    // A number that cannot be read becomes a question mark and the whole entity is used up,
    // whereas an unknown name comes back as written.
    QTest::newRow("bad hexadecimal") << "&#xzz;" << 0 << "?" << 6;
    QTest::newRow("bad decimal") << "&#12a;" << 0 << "?" << 6;
    QTest::newRow("unknown name kept") << "&copy;" << 0 << "&copy;" << 6;
    // Position 1 does hold the ampersand, yet nothing is decoded. A length of 0 with an empty
    // result means that no entity was taken, as in the two rows below.
    QTest::newRow("not at the text's start") << "a&amp;" << 1 << "" << 0;
    QTest::newRow("no semicolon") << "&amp" << 0 << "" << 0;
    QTest::newRow("no name") << "&#;" << 0 << "" << 0;
}

void TestMarkupFormats::decodesEntities()
{
    QFETCH(QString, text);
    QFETCH(int, position);
    QFETCH(QString, decoded);
    QFETCH(int, length);
    // No row wants -1, so a call that left the length unset would fail.
    int taken = -1;
    QCOMPARE(decodeHtmlEntities(text, position, &taken), decoded);
    QCOMPARE(taken, length);
}

void TestMarkupFormats::readsHelloSamples_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("data");
    // make_pair turns the strings into plain pointers, so both pairs have the same type although
    // the arrays differ in length. The loop's list needs that.
    for (const auto &sample :
        { std::make_pair("sami", kSamiHello), std::make_pair("rt", kRealTextHello) }) {
        const QByteArray lf(sample.second);
        QTest::addRow("%s", sample.first) << QByteArray(sample.first) << lf;
        QByteArray crlf = lf;
        // The same sample with Windows line ends must give the same result.
        crlf.replace("\n", "\r\n");
        QTest::addRow("%s, crlf", sample.first) << QByteArray(sample.first) << crlf;
    }
}

void TestMarkupFormats::readsHelloSamples()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, data);
    // Guessing the format gets a reader of its own; the track's reader is filled separately in
    // Loaded.
    TaroSubtitleLineReader probe;
    probe.setData(data);
    QCOMPARE(probeSubtitleFormatName(probe), QString::fromLatin1(format));
    Loaded loaded(format.constData(), data);
    QVERIFY(loaded.parsed);
    const QString hello = QStringLiteral("HELLO");
    QVERIFY(loaded.trimmedTextsAt(1.0).contains(hello));
    // An item includes its start and excludes its end: HELLO shows at 1.0 and 2.999 but no longer
    // at 3.0.
    QVERIFY(loaded.trimmedTextsAt(2.999).contains(hello));
    QVERIFY(!loaded.trimmedTextsAt(3.0).contains(hello));
    QVERIFY(!loaded.trimmedTextsAt(0.999).contains(hello));
}

void TestMarkupFormats::readsSamiEntries_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<Expected>>("entries");
    const char *english = ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }";
    // A block lasts until the next sync, 3.0 - 1.0 = 2.0 seconds. The last one has no successor
    // and gets 4 seconds.
    QTest::newRow("hello") << QByteArray(
        kSamiHello) << QList<Expected> { { 1.0, 2.0, "HELLO" }, { 3.0, 4.0, kNoBreakSpace } };
    QTest::newRow("sync durations, the last 4 s")
        << sami(english, "<SYNC Start=1000><P Class=ENUSCC>one<SYNC Start=3500><P Class=ENUSCC>two")
        << QList<Expected> { { 1.0, 2.5, "one" }, { 3.5, 4.0, "two" } };
    QTest::newRow("kept tags, others dropped")
        << sami(english, "<SYNC Start=0><P Class=ENUSCC><b>bold</b> <span>x</span>")
        << QList<Expected> { { 0.0, 4.0, "<b>bold</b> x" } };
    // Six bare hexadecimal digits gain a hash sign and quotes on the way into the item.
    QTest::newRow("bare colour digits quoted")
        << sami(english, "<SYNC Start=0><P Class=ENUSCC><font color=ff0000>red</font>")
        << QList<Expected> { { 0.0, 4.0, "<font color=\"#ff0000\">red</font>" } };
    QTest::newRow("paragraph without class keeps the last one") << sami(english,
        "<SYNC Start=0><P Class=ENUSCC>a</P><P>b") << QList<Expected> { { 0.0, 4.0, "ab" } };
    QTest::newRow("text outside paragraphs dropped")
        << sami(english, "<SYNC Start=0>lost<P Class=ENUSCC>kept</P>lost too")
        << QList<Expected> { { 0.0, 4.0, "kept" } };
    QTest::newRow("start that is no number counts as 0")
        << sami(english, "<SYNC Start=soon><P Class=ENUSCC>a<SYNC Start=2000><P>b")
        << QList<Expected> { { 0.0, 2.0, "a" }, { 2.0, 4.0, "b" } };
    // A sync without a start does not end the block, so "a" and "b" join into one text. The sync
    // at 2000 then closes it after 1.0 second, and as it has no text of its own it adds no item.
    QTest::newRow("sync without start keeps the block")
        << sami(english, "<SYNC Start=1000><P Class=ENUSCC>a<SYNC><P>b<SYNC Start=2000>")
        << QList<Expected> { { 1.0, 1.0, "ab" } };
    QTest::newRow("style rule over three lines")
        << sami(".ENUSCC { Name: English;\n\n  lang: en-US;\n}", "<SYNC Start=0><P Class=ENUSCC>x")
        << QList<Expected> { { 0.0, 4.0, "x" } };
}

void TestMarkupFormats::readsSamiEntries()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<Expected>, entries);
    Loaded loaded("sami", data);
    QVERIFY(loaded.parsed);
    compareEntries(loaded.entries(), entries);
}

void TestMarkupFormats::rejectsSami_data()
{
    QTest::addColumn<QByteArray>("data");
    const char *english = ".ENUSCC { Name: English; lang: en-US; SAMIType: CC; }";
    // The class is declared, but without a body there is nothing to read.
    QTest::newRow("no body") << QByteArray("<SAMI><HEAD><STYLE TYPE=\"text/css\"><!--\n.A { Name: "
                                           "English; }\n--></STYLE></HEAD></SAMI>");
    QTest::newRow("no css style sheet")
        << QByteArray("<SAMI><HEAD><STYLE TYPE=\"text/plain\"><!--\n"
                      ".ENUSCC { Name: English; }\n--></STYLE></HEAD><BODY>"
                      "<SYNC Start=0><P Class=ENUSCC>x</BODY></SAMI>");
    QTest::newRow("no text for any class") << sami(english, "<SYNC Start=0><P Class=OTHER>x");
    QTest::newRow("class names are case-sensitive")
        << sami(english, "<SYNC Start=0><P Class=enuscc>x");
    // A class whose SAMIType is something other than CC is passed over, which leaves no class to
    // take text from.
    QTest::newRow("only other caption types")
        << sami(".X { Name: Notes; SAMIType: HI; }", "<SYNC Start=0><P Class=X>x");
    QTest::newRow("empty") << QByteArray();
}

void TestMarkupFormats::rejectsSami()
{
    QFETCH(QByteArray, data);
    Loaded loaded("sami", data);
    QVERIFY(!loaded.parsed);
    // A failed parse must leave no items behind.
    QVERIFY(loaded.track.items().isEmpty());
}

// The language comes from the lang entry, else from a known Name, else from the Name with a hash
// sign in front, and at last "#Unknown". The list is sorted, so "#Unknown" precedes "#Zulu"
// although the class named Zulu is declared first.
void TestMarkupFormats::readsSamiClasses_data()
{
    QTest::addColumn<QByteArray>("classes");
    QTest::addColumn<QStringList>("languages");
    QTest::newRow("language tag") << QByteArray(".ENUSCC { Name: English; lang: en-US; }")
                                  << QStringList { "eng" };
    QTest::newRow("name when no tag")
        << QByteArray(".FRCC { Name: French; }") << QStringList { "fre" };
    QTest::newRow("unknown name") << QByteArray(".ZUCC { Name: Zulu; }") << QStringList { "#Zulu" };
    QTest::newRow("quoted name, no name")
        << QByteArray(".A { Name: \"Zulu\"; }\n.B {}") << QStringList { "#Unknown", "#Zulu" };
    // Both the key and the value of the caption type may be in lower case.
    QTest::newRow("other types ignored")
        << QByteArray(".X { Name: Notes; SAMIType: HI; }\n.KOKRCC { lang: ko; samitype: cc; }")
        << QStringList { "kor" };
    // The lang entry wins over the Name: "eng" is wanted, not "#Yankee".
    QTest::newRow("rule over three lines")
        << QByteArray(".ENUSCC { Name: Yankee;\n\n  lang: en-US;\n}\n.ZUCC { Name: Zulu; }")
        << QStringList { "#Zulu", "eng" };
    // en and en-GB both map to "eng", which is listed once.
    QTest::newRow("later class of a code wins")
        << QByteArray(".A { lang: en; }\n.B { lang: en-GB; }") << QStringList { "eng" };
}

void TestMarkupFormats::readsSamiClasses()
{
    QFETCH(QByteArray, classes);
    QFETCH(QStringList, languages);
    // Every class gets text, so every declared language stays offered.
    QByteArray body = "<SYNC Start=0>";
    // Names that a row does not declare occur in the body too; they must not add a language.
    for (const char *name : { "ENUSCC", "FRCC", "ZUCC", "A", "B", "X", "KOKRCC" })
        body += QByteArray("<P Class=") + name + ">" + name;
    Loaded loaded("sami", sami(classes.constData(), body.constData()));
    QVERIFY(loaded.parsed);
    QCOMPARE(loaded.track.format()->languages(), languages);
}

void TestMarkupFormats::selectsSamiClass_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::newRow("korean") << "kor"
                            << "KOREAN";
    QTest::newRow("english") << "eng"
                             << "ENGLISH";
    // French is not offered, so the choice falls back to the first class of the style sheet, as it
    // does for "*".
    QTest::newRow("none of them: the first declared") << "fre"
                                                      << "ENGLISH";
    QTest::newRow("any: the first declared") << "*"
                                             << "ENGLISH";
}

void TestMarkupFormats::selectsSamiClass()
{
    QFETCH(QString, language);
    QFETCH(QString, text);
    // The Korean class comes first in code order, the English one in the style sheet.
    const QByteArray data = sami(kTwoClasses,
        "<SYNC Start=1000><P Class=KOKRCC>KOREAN<P Class=ENUSCC>ENGLISH<SYNC Start=3000>");
    Loaded loaded("sami", data, language);
    QVERIFY(loaded.parsed);
    // The list names both languages whichever one was chosen.
    QCOMPARE(loaded.track.format()->languages(), QStringList({ "eng", "kor" }));
    QCOMPARE(loaded.trimmedTextsAt(2.0), QStringList { text });
    // The track's language can change after loading.
    loaded.track.setLanguage(QStringLiteral("kor"));
    // The cast is unchecked and holds because the format was created under the name "sami".
    auto *format = static_cast<TaroSubtitleFormatSami *>(loaded.track.format());
    // The selected class follows the track's language without a second parse, while the default
    // stays the first declared class.
    QCOMPARE(format->selectedClass(), QStringLiteral("KOKRCC"));
    QCOMPARE(format->defaultClass(), QStringLiteral("ENUSCC"));
}

// Each time tag with a start closes the text gathered since the previous one. Reading begins at 0,
// so the first entry is usually an empty one lasting until the first time tag.
void TestMarkupFormats::readsRealTextEntries_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<Expected>>("entries");
    // The tag at 1.0 closes the empty entry, and the one at 3.0 closes Hello after 2.0 seconds.
    // The clear then drops Hello, and the end of the window closes World with 4 seconds.
    QTest::newRow("one line with a clear")
        << QByteArray("<window><time start=\"0:00:01.0\"/>Hello<time start=\"0:00:03.0\"/>"
                      "<clear/>World</window>")
        << QList<Expected> { { 0.0, 1.0, "" }, { 1.0, 2.0, "Hello" }, { 3.0, 4.0, "World" } };
    QTest::newRow("line end adds a blank, text stays until cleared")
        << QByteArray("<window><time start=1/>Hello\n<time start=2/></window>")
        << QList<Expected> { { 0.0, 1.0, "" }, { 1.0, 1.0, "Hello " }, { 2.0, 4.0, "Hello " } };
    // The end attribute beats the next time tag: 6 - 5 = 1.0, not 10 - 5. The empty entry before
    // it would last 5 seconds and is cut to 4.
    QTest::newRow("end attribute")
        << QByteArray("<time start=\"5\" end=\"6\"/>x<time start=\"10\"/>")
        << QList<Expected> { { 0.0, 4.0, "" }, { 5.0, 1.0, "x" } };
    QTest::newRow("at most 4 s without an end")
        << QByteArray("<time start=0/>x<time start=10/>")
        << QList<Expected> { { 0.0, 0.0, "" }, { 0.0, 4.0, "x" } };
    // A time tag with only an end does not close the text. The start stays at 1, "y" is added to
    // "x", and the duration is 3 - 1 = 2.0.
    QTest::newRow("end without start measured from the text's start")
        << QByteArray("<time start=1/>x<time end=3/>y<time start=9/>")
        << QList<Expected> { { 0.0, 1.0, "" }, { 1.0, 2.0, "xy" } };
    QTest::newRow("br drops the text before it")
        << QByteArray("<time start=0/>a<br/>b<time start=1/>")
        << QList<Expected> { { 0.0, 0.0, "" }, { 0.0, 1.0, "b" } };
    // Styles still open when an entry is closed are wrapped around its text and shut in reverse
    // order.
    QTest::newRow("styles, newest innermost")
        << QByteArray("<time start=0/><b><i>x<time start=1/>")
        << QList<Expected> { { 0.0, 0.0, "" }, { 0.0, 1.0, "<b><i>x</i></b>" } };
    QTest::newRow("colour around the styles")
        << QByteArray("<time start=0/><font color=\"red\"><b><i>x<time start=1/>")
        << QList<Expected> { { 0.0, 0.0, "" },
               { 0.0, 1.0, "<font color=\"red\"><b><i>x</i></b></font>" } };
    QTest::newRow("font without colour keeps the outer one")
        << QByteArray("<time start=0/><font color=\"#FF0000\"><font>x<time start=1/>")
        << QList<Expected> { { 0.0, 0.0, "" }, { 0.0, 1.0, "<font color=\"#FF0000\">x</font>" } };
    // End tags without a start are ignored. Tags already closed when the time tag arrives leave no
    // mark on the text, so bold and blue are both gone.
    QTest::newRow("closed tags and stray end tags")
        << QByteArray("</b></font><time start=0/><b>x</b><tu color=blue>y</tu><time start=1/>")
        << QList<Expected> { { 0.0, 0.0, "" }, { 0.0, 1.0, "xy" } };
    // The run before "x" and the two blanks after it each come out as a single blank.
    QTest::newRow("leading blanks and tabs become one")
        << QByteArray("<time start=0/> \t x  <time start=1/>")
        << QList<Expected> { { 0.0, 0.0, "" }, { 0.0, 1.0, " x " } };
    // No later time tag and no window end closes "x", so only the empty first entry remains and
    // the parse still succeeds.
    QTest::newRow("text after the last time is lost")
        << QByteArray("<time start=1/>x") << QList<Expected> { { 0.0, 1.0, "" } };
}

void TestMarkupFormats::readsRealTextEntries()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<Expected>, entries);
    Loaded loaded("rt", data);
    QVERIFY(loaded.parsed);
    compareEntries(loaded.entries(), entries);
}

void TestMarkupFormats::parsesSubtitleTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("seconds");
    // 1 * 3600 + 2 * 60 + 3.5 = 3723.5.
    QTest::newRow("hours") << "1:02:03.5" << 3723.5;
    QTest::newRow("seconds") << "90" << 90.0;
    QTest::newRow("minutes") << "1:30" << 90.0;
    QTest::newRow("fraction") << "12.25" << 12.25;
    // The empty field is skipped and not read as 0, so this is minutes and seconds: 60 + 5 = 65.
    // Counting it would give 3605.
    QTest::newRow("empty middle field") << "1::5" << 65.0;
    // A leading blank or a fourth field makes the whole text count as 0 instead of giving a
    // partial value.
    QTest::newRow("leading blank") << " 1:00" << 0.0;
    QTest::newRow("four fields") << "1:2:3:4" << 0.0;
    QTest::newRow("point alone") << "7." << 7.0;
    QTest::newRow("empty") << "" << 0.0;
}

void TestMarkupFormats::parsesSubtitleTime()
{
    QFETCH(QString, text);
    QFETCH(double, seconds);
    QCOMPARE(parseSubtitleTime(text), seconds);
}

void TestMarkupFormats::survivesCutAndRandomInput()
{
    // Both samples cut at every byte and followed by random bytes: each parse ends.
    QRandomGenerator random(31);
    QList<QByteArray> inputs;
    for (const char *sample : { kSamiHello, kRealTextHello }) {
        const QByteArray whole(sample);
        // The bounds include both ends: the empty input and the whole sample are tried too.
        for (int cut = 0; cut <= whole.size(); ++cut)
            inputs << whole.left(cut);
        for (int i = 0; i < 4; ++i) {
            QByteArray noise(256, Qt::Uninitialized);
            for (char &byte : noise)
                byte = char(random.bounded(256));
            // Markup characters among the noise.
            noise.replace(char(0xFF), QByteArray("<SYNC Start=\"<p class='&#x;"));
            // Plus binds tighter than the stream operator, so two inputs are added: the whole
            // sample with noise behind it, and its first half with the same noise.
            inputs << whole + noise << whole.left(whole.size() / 2) + noise;
        }
    }
    int items = 0;
    for (const char *format : { "sami", "rt" }) {
        // Each input goes to both formats, so each also meets the other's markup. Whether the
        // parse succeeds is not checked here.
        for (const QByteArray &input : qAsConst(inputs)) {
            Loaded loaded(format, input);
            items += loaded.track.items().size();
            loaded.track.activeItems(1.5);
        }
    }
    // Guards against a loop that passes only because nothing was ever read.
    QVERIFY(items > 0);
}

// The class uses Q_OBJECT inside a source file, so the generated moc file has to be included after
// it.
TARO_TEST_MAIN(TestMarkupFormats)
#include "tst_markupformats.moc"
