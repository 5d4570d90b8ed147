/*
 * Checks that TaroJson writes QVariant values as compact JSON and reads JSON back leniently. Each
 * _data method fills the table that Qt Test feeds row by row to the method of the same name, which
 * fetches the cells by column name. The writing and reading tables stand apart with fixed texts
 * and values, and the round-trip test then joins both directions. A failed call may still hand
 * back a partial result, so the tables state the result and the success flag separately. The
 * remaining tests cover the nesting bound and reading several values in turn from one device.
 */
#include "core/tarojson.h"
#include "support/tarotestenv.h"

#include <QBuffer>
#include <QRect>
#include <QUrl>
#include <QtTest>

#include <limits>

Q_DECLARE_METATYPE(QMetaType::Type)

class TestJson : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void writesCompactText_data();
    void writesCompactText();
    void readsForgivingText_data();
    void readsForgivingText();
    void boundsNestingDepth_data();
    void boundsNestingDepth();
    void keepsPartialValueAfterFailure();
    void roundTripsNestedValues_data();
    void roundTripsNestedValues();
    void leavesDeviceAfterFirstValue();
};

void TestJson::writesCompactText_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");

    // The keys go in as b, a, but QVariantMap sorts by key, so the text has a first whatever the
    // order of insertion.
    QVariantMap ordered;
    ordered.insert(QStringLiteral("b"), 1);
    ordered.insert(QStringLiteral("a"), QStringLiteral("x"));
    QTest::newRow("map in key order")
        << QVariant(ordered) << QByteArray(R"({"a":"x","b":1})") << true;
    // A null QString and an empty one are different values here: the first becomes null, the
    // second a pair of quotes. The round-trip test leans on this by using an empty string that is
    // not null.
    QTest::newRow("null string") << QVariant(QString()) << QByteArray("null") << true;
    QTest::newRow("empty string") << QVariant(QLatin1String("")) << QByteArray(R"("")") << true;
    QTest::newRow("invalid") << QVariant() << QByteArray("null") << true;
    // The slash is written as \/, which JSON allows but does not require. Whoever compares the
    // output byte for byte has to expect it, as the URL row below does too.
    QTest::newRow("solidus escaped")
        << QVariant(QStringLiteral("a/b")) << QByteArray(R"("a\/b")") << true;
    QTest::newRow("quote and backslash")
        << QVariant(QStringLiteral("\"\\")) << QByteArray(R"("\"\\")") << true;
    QTest::newRow("short escapes")
        << QVariant(QStringLiteral("\b\f\n\r\t")) << QByteArray(R"("\b\f\n\r\t")") << true;
    // Printable characters beyond ASCII stay unescaped: U+00E9 goes out as the two UTF-8 bytes C3
    // A9. The next rows show which ones are escaped instead.
    QTest::newRow("e acute as UTF-8")
        << QVariant(QString(QChar(0xE9))) << QByteArray("\"\xC3\xA9\"") << true;
    QTest::newRow("control unit") << QVariant(QString(QChar(0x01))) << QByteArray(R"("\u0001")")
                                  << true;
    QTest::newRow("DEL and C1") << QVariant(QString(QChar(0x7F)) + QChar(0x9F))
                                << QByteArray(R"("\u007f\u009f")") << true;
    QTest::newRow("soft hyphen and BOM") << QVariant(QString(QChar(0xAD)) + QChar(0xFEFF))
                                         << QByteArray(R"("\u00ad\ufeff")") << true;
    // JSON escapes hold 16 bits, so U+1F600 needs a surrogate pair. Less 0x10000 it is 0xF600; the
    // upper ten bits, 0x3D, give d83d and the lower ten, 0x200, give de00.
    QTest::newRow("outside the BMP")
        << QVariant(QString::fromUcs4(U"\U0001F600")) << QByteArray(R"("\ud83d\ude00")") << true;
    // A byte array is taken as Latin-1, one character per byte: the byte E9 becomes U+00E9 and
    // leaves as C3 A9, while the byte 01 is escaped like any control character.
    QTest::newRow("bytes as Latin-1")
        << QVariant(QByteArray("A\xE9\x01", 3)) << QByteArray("\"A\xC3\xA9\\u0001\"") << true;
    // The length of 3 must be given, since the constructor would otherwise stop at the leading
    // zero byte and the row would test an empty array.
    QTest::newRow("bytes with NUL and 0xAD 0x80")
        << QVariant(QByteArray("\x00\xAD\x80", 3)) << QByteArray(R"("\u0000\u00ad\u0080")") << true;
    QTest::newRow("null bytes") << QVariant(QByteArray()) << QByteArray("null") << true;
    QTest::newRow("char") << QVariant(QChar('q')) << QByteArray(R"("q")") << true;
    QTest::newRow("NUL char") << QVariant(QChar(0)) << QByteArray("null") << true;
    // Doubles are written with six significant digits, as %g does. One million has seven digits,
    // so it switches to the exponent form.
    QTest::newRow("million") << QVariant(1000000.0) << QByteArray("1e+06") << true;
    QTest::newRow("half") << QVariant(0.5) << QByteArray("0.5") << true;
    // Digits past the sixth are rounded away: 123456789 becomes 1.23457e+08, which reads back as
    // 123457000. Doubles therefore survive a round trip only if six digits are enough for them.
    QTest::newRow("six digits") << QVariant(123456789.0) << QByteArray("1.23457e+08") << true;
    // JSON has no notation for NaN or the infinities. They turn into null and the call still
    // reports success, so the flag does not tell that a number was lost.
    QTest::newRow("NaN as null") << QVariant(std::numeric_limits<double>::quiet_NaN())
                                 << QByteArray("null") << true;
    QTest::newRow("infinity as null")
        << QVariant(std::numeric_limits<double>::infinity()) << QByteArray("null") << true;
    QTest::newRow("minus infinity as null")
        << QVariant(-std::numeric_limits<double>::infinity()) << QByteArray("null") << true;
    QTest::newRow("int") << QVariant(-3) << QByteArray("-3") << true;
    // This is 2^32 - 1, which a detour through a signed 32-bit int would turn into -1.
    QTest::newRow("uint") << QVariant(4294967295u) << QByteArray("4294967295") << true;
    // The largest unsigned value does not fit a signed 64-bit number, so it needs a path of its
    // own; the next row takes the lower end of the signed range.
    QTest::newRow("largest qulonglong") << QVariant(std::numeric_limits<qulonglong>::max())
                                        << QByteArray("18446744073709551615") << true;
    QTest::newRow("smallest qlonglong") << QVariant(std::numeric_limits<qlonglong>::min())
                                        << QByteArray("-9223372036854775808") << true;
    QTest::newRow("bools") << QVariant(QVariantList { true, false }) << QByteArray("[true,false]")
                           << true;
    // Inside a QStringList a null string is written as an empty one, not as null as in the row for
    // a single null string.
    QTest::newRow("string list") << QVariant(QStringList { QStringLiteral("a"), QString() })
                                 << QByteArray(R"(["a",""])") << true;
    // Two steps show here: the URL is first encoded, which turns the blank into %20, and its
    // slashes are then escaped as in other strings.
    QTest::newRow("url slashes escaped") << QVariant(QUrl(QStringLiteral("http://h/a b")))
                                         << QByteArray(R"("http:\/\/h\/a%20b")") << true;
    QTest::newRow("locale") << QVariant(QLocale(QLocale::French, QLocale::France))
                            << QByteArray(R"("fr_FR")") << true;
    // Dates are written as day, short English month name and year, without a leading zero on the
    // day. This is not the ISO form.
    QTest::newRow("date") << QVariant(QDate(2024, 3, 5)) << QByteArray(R"("5 Mar 2024")") << true;
    QTest::newRow("null date") << QVariant(QDate()) << QByteArray("null") << true;
    // A value that cannot be written leaves its place empty and the writer carries on with the
    // rest, so the text is [,1] and only the flag shows that it is not valid JSON.
    QTest::newRow("rectangle in list fails")
        << QVariant(QVariantList { QRect(0, 0, 2, 2), 1 }) << QByteArray("[,1]") << false;
    QTest::newRow("rectangle in map fails")
        << QVariant(QVariantMap { { QStringLiteral("r"), QRect(0, 0, 2, 2) } })
        << QByteArray(R"({"r":})") << false;
    // The number is a float, not a double: the two are separate QVariant types, and only double
    // has a written form.
    QTest::newRow("float not writable") << QVariant(1.5f) << QByteArray() << false;
    QTest::newRow("empty map and list") << QVariant(QVariantList { QVariantMap(), QVariantList() })
                                        << QByteArray("[{},[]]") << true;
}

void TestJson::writesCompactText()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    // The flag starts as the opposite of the expected value, so a call that leaves it untouched
    // fails the comparison below.
    bool written = !ok;
    QCOMPARE(TaroJson::toJson(value, &written), text);
    QCOMPARE(written, ok);
}

void TestJson::readsForgivingText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("ok");

    // An invalid QVariant reports this type id. Rows for null, for empty input and for some
    // failures all expect it, so the ok column has to tell them apart.
    const int invalid = QMetaType::UnknownType;
    QTest::newRow("largest int") << QByteArray("2147483647") << QVariant(2147483647)
                                 << int(QMetaType::Int) << true;
    // Written as a subtraction because 2147483648 does not fit an int: the literal -2147483648
    // would be a wider type, and the row would hold the wrong QVariant type.
    QTest::newRow("smallest int") << QByteArray("-2147483648") << QVariant(-2147483647 - 1)
                                  << int(QMetaType::Int) << true;
    // The reader picks the type by range: whole numbers that fit 32 bits become int, and one step
    // past either end gives qlonglong.
    QTest::newRow("past int") << QByteArray("2147483648") << QVariant(2147483648LL)
                              << int(QMetaType::LongLong) << true;
    QTest::newRow("below int") << QByteArray("-2147483649") << QVariant(-2147483649LL)
                               << int(QMetaType::LongLong) << true;
    // This is 2^63, one more than a qlonglong can hold. The result is 0 with the flag down,
    // neither a wrapped number nor a double.
    QTest::newRow("past qlonglong")
        << QByteArray("9223372036854775808") << QVariant(0LL) << int(QMetaType::LongLong) << false;
    // A fraction or an exponent makes the number a double even when its value is whole, as 1.0 and
    // 1e3 show.
    QTest::newRow("1.0 is double")
        << QByteArray("1.0") << QVariant(1.0) << int(QMetaType::Double) << true;
    QTest::newRow("1e3 is double")
        << QByteArray("1e3") << QVariant(1000.0) << int(QMetaType::Double) << true;
    QTest::newRow("leading plus") << QByteArray("+1") << QVariant() << invalid << false;
    QTest::newRow("leading period") << QByteArray(".5") << QVariant() << invalid << false;
    // A minus does start a number, unlike the plus and the period above. The failure therefore
    // still returns a qlonglong of 0 instead of an invalid value.
    QTest::newRow("lone minus") << QByteArray("-") << QVariant(0LL) << int(QMetaType::LongLong)
                                << false;
    QTest::newRow("repeated name keeps last")
        << QByteArray(R"({"a":1,"a":2})") << QVariant(QVariantMap { { QStringLiteral("a"), 2 } })
        << int(QMetaType::QVariantMap) << true;
    // The member is dropped, but the object itself is still returned as an empty map, so the
    // caller gets a map type together with the failure.
    QTest::newRow("empty name fails") << QByteArray(R"({"":1})") << QVariant(QVariantMap())
                                      << int(QMetaType::QVariantMap) << false;
    QTest::newRow("missing colon fails") << QByteArray(R"({"a" 1})") << QVariant(QVariantMap())
                                         << int(QMetaType::QVariantMap) << false;
    // Without a comma the 2 is taken as another value for the same name a, and the later one wins,
    // as with repeated names.
    QTest::newRow("second value replaces")
        << QByteArray(R"({"a":1 2})") << QVariant(QVariantMap { { QStringLiteral("a"), 2 } })
        << int(QMetaType::QVariantMap) << true;
    QTest::newRow("list without commas") << QByteArray("[1 2]") << QVariant(QVariantList { 1, 2 })
                                         << int(QMetaType::QVariantList) << true;
    // Commas in a list only separate: doubled, leading, trailing or absent ones add no empty
    // elements and are no failure.
    QTest::newRow("list with double comma")
        << QByteArray("[1,,2]") << QVariant(QVariantList { 1, 2 }) << int(QMetaType::QVariantList)
        << true;
    QTest::newRow("list with outer commas")
        << QByteArray("[,1,2,]") << QVariant(QVariantList { 1, 2 }) << int(QMetaType::QVariantList)
        << true;
    // Reaching the end before the closing bracket is a failure, but the elements read so far are
    // kept. The unclosed object below behaves alike.
    QTest::newRow("unclosed list") << QByteArray("[1") << QVariant(QVariantList { 1 })
                                   << int(QMetaType::QVariantList) << false;
    QTest::newRow("unclosed object")
        << QByteArray(" { \"a\" : 1 , ") << QVariant(QVariantMap { { QStringLiteral("a"), 1 } })
        << int(QMetaType::QVariantMap) << false;
    // Reading ends with the complete word, and what follows is not looked at. Success therefore
    // means that one value was read, not that the whole text was JSON.
    QTest::newRow("true then garbage")
        << QByteArray("true1") << QVariant(true) << int(QMetaType::Bool) << true;
    // The value is true although the word is cut short, so a caller that ignores the flag cannot
    // tell it from a good true.
    QTest::newRow("tru at end") << QByteArray("tru") << QVariant(true) << int(QMetaType::Bool)
                                << false;
    QTest::newRow("false") << QByteArray(" false ") << QVariant(false) << int(QMetaType::Bool)
                           << true;
    QTest::newRow("null") << QByteArray("null") << QVariant() << invalid << true;
    // The result is an invalid value, the same as for a correct null; only the flag differs.
    QTest::newRow("nul misspelt") << QByteArray("nule") << QVariant() << invalid << false;
    QTest::newRow("unicode escape") << QByteArray(R"("\u00e9")") << QVariant(QString(QChar(0xE9)))
                                    << int(QMetaType::QString) << true;
    // Each escape gives one UTF-16 unit. Since QString stores UTF-16, d83d and de00 side by side
    // are already the one character U+1F600.
    QTest::newRow("surrogate escapes pair up")
        << QByteArray(R"("\ud83d\ude00")") << QVariant(QString::fromUcs4(U"\U0001F600"))
        << int(QMetaType::QString) << true;
    QTest::newRow("unknown escape is the letter")
        << QByteArray(R"("\q")") << QVariant(QStringLiteral("q")) << int(QMetaType::QString)
        << true;
    // Four hex digits are needed and the closing quote comes after two. The result is an empty
    // string that is not null, so its type is still QString.
    QTest::newRow("short unicode escape") << QByteArray(R"("\u12")") << QVariant(QLatin1String(""))
                                          << int(QMetaType::QString) << false;
    QTest::newRow("short escapes")
        << QByteArray(R"("\"\\\/\b\f\n\r\t")") << QVariant(QStringLiteral("\"\\/\b\f\n\r\t"))
        << int(QMetaType::QString) << true;
    QTest::newRow("raw UTF-8") << QByteArray("\"\xC3\xA9t\xC3\xA9\"")
                               << QVariant(QStringLiteral("\u00e9t\u00e9"))
                               << int(QMetaType::QString) << true;
    // Unlike an unclosed list, an unterminated string does not keep what was read: abc is dropped
    // and an empty string comes back.
    QTest::newRow("unterminated string")
        << QByteArray(R"("abc)") << QVariant(QLatin1String("")) << int(QMetaType::QString) << false;
    // No input at all counts as success and gives the same invalid value as the text null. The row
    // of pure white space expects the same.
    QTest::newRow("empty body") << QByteArray() << QVariant() << invalid << true;
    QTest::newRow("white space only") << QByteArray(" \t\r\n") << QVariant() << invalid << true;
    // The bytes 85 and A0 are spaces in Latin-1 and are skipped before a value, though alone they
    // are not valid UTF-8. The blank before the 7 also ends the hex escape, which would otherwise
    // swallow the digit.
    QTest::newRow("Latin-1 spaces")
        << QByteArray("\x85\xA0 7") << QVariant(7) << int(QMetaType::Int) << true;
    QTest::newRow("garbage") << QByteArray("x") << QVariant() << invalid << false;
}

void TestJson::readsForgivingText()
{
    QFETCH(QByteArray, text);
    QFETCH(QVariant, value);
    QFETCH(int, type);
    QFETCH(bool, ok);
    bool good = !ok;
    const QVariant read = TaroJson::fromJson(text, &good);
    QCOMPARE(good, ok);
    // QVariant can compare numbers of different types as equal, such as int 1 and double 1.0, so
    // the type is checked on its own before the value.
    QCOMPARE(read.userType(), type);
    QCOMPARE(read, value);
}

void TestJson::boundsNestingDepth_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<bool>("ok");
    QTest::newRow("at the bound") << TaroJson::kMaxDepth << true;
    QTest::newRow("one past") << TaroJson::kMaxDepth + 1 << false;
    // With a reader that calls itself for each level, so many levels would exhaust the stack; the
    // bound has to stop it long before.
    QTest::newRow("far past") << 200000 << false;
}

void TestJson::boundsNestingDepth()
{
    QFETCH(int, levels);
    QFETCH(bool, ok);
    // The first character of each pair selects the opening text and the second is the closing
    // character, so lists and objects are held to the same bound.
    for (const char *pair : { "[]", "{}" }) {
        QByteArray text;
        // Each level of an object needs a name before the next one opens. Two levels give
        // {"a":{"a":}}, where the innermost name has no value; the reader is expected to accept
        // that, so depth alone decides the outcome.
        for (int i = 0; i < levels; ++i)
            text += pair[0] == '[' ? QByteArray("[") : QByteArray(R"({"a":)");
        text += QByteArray(levels, pair[1]);
        bool good = !ok;
        TaroJson::fromJson(text, &good);
        QCOMPARE(good, ok);
    }
}

void TestJson::keepsPartialValueAfterFailure()
{
    bool ok = true;
    // The stray x fails two levels down, inside the list of b. Both the member read before and the
    // 2 already in the list must still be in the result.
    const QVariant value = TaroJson::fromJson(R"({"a":1,"b":[2,x]})", &ok);
    QVERIFY(!ok);
    const QVariantMap map = value.toMap();
    QCOMPARE(map.value(QStringLiteral("a")), QVariant(1));
    // value(0) gives an invalid QVariant on an empty list instead of asserting, so a lost element
    // shows up as an ordinary test failure.
    QCOMPARE(map.value(QStringLiteral("b")).toList().value(0), QVariant(2));
}

void TestJson::roundTripsNestedValues_data()
{
    QTest::addColumn<QVariant>("value");

    // The values are chosen to come back with the same type: 42 fits an int, 1234567890123 does
    // not and returns as qlonglong, and 0.25 needs fewer than six digits. A float or a null string
    // here would not survive.
    QVariantMap inner;
    inner.insert(QStringLiteral("name"), QStringLiteral("Caf\u00e9 \"quoted\" / path\\x"));
    inner.insert(QStringLiteral("empty"), QLatin1String(""));
    inner.insert(QStringLiteral("count"), 42);
    inner.insert(QStringLiteral("big"), 1234567890123LL);
    inner.insert(QStringLiteral("ratio"), 0.25);
    inner.insert(QStringLiteral("flag"), false);
    inner.insert(QStringLiteral("none"), QVariant());
    inner.insert(QStringLiteral("emoji"), QString::fromUcs4(U"\U0001F3B5\u0007"));

    QVariantMap outer;
    outer.insert(QStringLiteral("inner"), inner);
    outer.insert(QStringLiteral("list"),
        QVariantList { 1, QVariantList { 2, QVariantMap() }, QStringLiteral("s"), QVariantList() });
    QTest::newRow("nested map") << QVariant(outer);
    QTest::newRow("nested list") << QVariant(
        QVariantList { QVariantList { QVariantList { -1, true } }, outer });
}

void TestJson::roundTripsNestedValues()
{
    QFETCH(QVariant, value);
    bool written = false;
    const QByteArray text = TaroJson::toJson(value, &written);
    // The text is checked before it is read back, so a failure to write is not mistaken for a
    // failure to read.
    QVERIFY(written);
    bool ok = false;
    QCOMPARE(TaroJson::fromJson(text, &ok), value);
    QVERIFY(ok);
}

void TestJson::leavesDeviceAfterFirstValue()
{
    // Two values stand one after the other. The first read must stop right behind its closing
    // brace: if it took more from the device, the second would miss the start of [2].
    QByteArray text(R"(  {"a":[1]}  [2])");
    // The buffer works on the array through a pointer, so text has to outlive it, which the order
    // of declaration ensures.
    QBuffer buffer(&text);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    bool ok = false;
    const QVariant first = TaroJson::read(&buffer, &ok);
    QVERIFY(ok);
    QCOMPARE(first.toMap().value(QStringLiteral("a")), QVariant(QVariantList { 1 }));
    QCOMPARE(TaroJson::read(&buffer, &ok), QVariant(QVariantList { 2 }));
    QVERIFY(ok);
}

TARO_TEST_MAIN(TestJson)
#include "tst_json.moc"
