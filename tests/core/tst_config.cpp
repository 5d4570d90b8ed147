/*
 * Checks three sides of TaroConfig: the option values shipped with the program, the XML reader
 * that fills an option table, and the packing of version text into one integer. The table-driven
 * tests take their rows from a matching _data slot, and each row is one input with its expected
 * results. For the reader, small helpers build a document in memory, which passes through a buffer
 * into readTable(). The version rows run both ways, from text to integer and back to text. The
 * tests share no state, so their order does not matter.
 */
#include "core/taroconfig.h"
#include "support/tarotestenv.h"

#include <QtTest>

// QtTest runs the private slots and pairs each one with the slot of the same name plus _data, so
// both must be renamed together.
class TestConfig : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsShippedOptions_data();
    void readsShippedOptions();
    void nullKeyReadsEmpty();
    void shipsEveryOption();
    void shipsKeysInHexForm_data();
    void shipsKeysInHexForm();
    void readsOptionDocument_data();
    void readsOptionDocument();
    void toleratesMissingDevice();
    void packsVersions_data();
    void packsVersions();
    void ownVersion();
};

void TestConfig::readsShippedOptions_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("company") << QByteArray("pref.company") << QStringLiteral("Olva");
    QTest::newRow("product") << QByteArray("pref.product") << QStringLiteral("Plume Server");
    QTest::newRow("rtp start") << QByteArray("rtp.port.start") << QStringLiteral("6970");
    QTest::newRow("rtp range") << QByteArray("rtp.port.range") << QStringLiteral("28");
    // A missing key and an empty key both read as empty text. QCOMPARE treats null and empty
    // QStrings as equal, so these rows do not tell the two apart.
    QTest::newRow("absent") << QByteArray("no.such.key") << QString();
    QTest::newRow("empty key") << QByteArray("") << QString();
}

void TestConfig::readsShippedOptions()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, value);
    QCOMPARE(TaroConfig::option(key.constData()), value);
}

// Needs its own test because constData() of an empty QByteArray points to a terminator and is
// never null, so the rows above cannot produce this case.
void TestConfig::nullKeyReadsEmpty()
{
    QCOMPARE(TaroConfig::option(nullptr), QString());
}

void TestConfig::shipsEveryOption()
{
    const char *keys[] = { "pref.company", "pref.domain", "pref.product", "daemon.app",
        "daemon.name", "daemon.desc", "dev.service", "dev.domain", "dev.manufacturer.name",
        "dev.manufacturer.url", "dev.model.name", "dev.model.desc", "dev.bonjour.mapping",
        "rtp.port.start", "rtp.port.range", "key.proc.private", "key.pin.public", "url.pin",
        "url.update" };
    // An option that is absent and one that is present but empty fail alike; the key is passed as
    // the message so that the failure names it.
    for (const char *key : keys)
        QVERIFY2(!TaroConfig::option(key).isEmpty(), key);
    QCOMPARE(TaroConfig::option("daemon.app"), QStringLiteral("PlumeDaemon"));
    QCOMPARE(TaroConfig::option("daemon.name"), QStringLiteral("Plume Server Daemon"));
    QCOMPARE(TaroConfig::option("dev.bonjour.mapping"), QStringLiteral("PlumeServer=plume"));
    // Only the end of each address is fixed here, so the host can change without touching this
    // test.
    QVERIFY(TaroConfig::option("url.pin").endsWith(QLatin1String("/proc")));
    QVERIFY(TaroConfig::option("url.update").endsWith(QLatin1String("/plume-server-version")));
}

void TestConfig::shipsKeysInHexForm_data()
{
    QTest::addColumn<QByteArray>("key");
    // One entry per comma-separated field, giving its exact number of hex digits; 256 digits are
    // 1024 bits.
    QTest::addColumn<QList<int>>("digits");
    QTest::newRow("daemon key pair")
        << QByteArray("key.proc.private") << QList<int> { 256, 5, 256 };
    QTest::newRow("PIN service public key")
        << QByteArray("key.pin.public") << QList<int> { 128, 5 };
}

void TestConfig::shipsKeysInHexForm()
{
    QFETCH(QByteArray, key);
    QFETCH(QList<int>, digits);
    QString text = TaroConfig::option(key.constData());
    // Whitespace goes first, because a value may be laid out over several lines and the lengths
    // below count digits only.
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    const QStringList fields = text.split(QLatin1Char(','));
    // Must come before the loop: a failed QCOMPARE returns from the test, which keeps digits.at(i)
    // in range.
    QCOMPARE(fields.size(), digits.size());
    for (int i = 0; i < fields.size(); ++i) {
        QCOMPARE(fields.at(i).size(), digits.at(i));
        // Upper-case digits fail, as does a prefix such as 0x.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]+$")).match(fields.at(i)).hasMatch());
    }
    QCOMPARE(fields.at(1), QStringLiteral("10001"));
}

namespace {

QByteArray document(const QByteArray &options)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
           "<config xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\r\n"
        + options + "</config>\r\n";
}

// Inserts key and value without escaping, which lets a row place markup such as <i> inside a
// value.
QByteArray option(const QByteArray &key, const QByteArray &value)
{
    return "<option><key>" + key + "</key><value>" + value + "</value></option>\r\n";
}

} // namespace

void TestConfig::readsOptionDocument_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("size");

    QTest::newRow("plain") << document(option("a.b", "v")) << QByteArray("a.b") << true << "v" << 1;
    QTest::newRow("duplicate key keeps the later value")
        << document(option("k", "first") + option("k", "second")) << QByteArray("k") << true
        << "second" << 1;
    // XML parsing turns each CR LF into a single LF, and trimming touches only the two ends. The
    // inner line break and its twelve spaces therefore survive.
    QTest::newRow("multi-line value keeps its inner layout")
        << document(option("k", "\r\n            ab12,\r\n            10001\r\n        "))
        << QByteArray("k") << true << "ab12,\n            10001" << 1;
    QTest::newRow("value trimmed at both ends")
        << document(option("k", "  v w \t")) << QByteArray("k") << true << "v w" << 1;
    QTest::newRow("key taken as written")
        << document(option(" k ", "v")) << QByteArray(" k ") << true << "v" << 1;
    QTest::newRow("untrimmed key is not the trimmed one")
        << document(option(" k ", "v")) << QByteArray("k") << false << "" << 1;
    QTest::newRow("keys are case-sensitive")
        << document(option("Key", "v")) << QByteArray("key") << false << "" << 1;
    QTest::newRow("missing key element is the empty key")
        << document("<option><value>v</value></option>") << QByteArray("") << true << "v" << 1;
    QTest::newRow("empty key element is the empty key")
        << document(option("", "v")) << QByteArray("") << true << "v" << 1;
    // The key is present with empty text. Only the present column separates this from an absent
    // key, since value() returns an empty string for both.
    QTest::newRow("missing value element stores empty")
        << document("<option><key>k</key></option>") << QByteArray("k") << true << "" << 1;
    QTest::newRow("element names are case-sensitive")
        << document("<Option><key>k</key><value>v</value></Option>") << QByteArray("k") << false
        << "" << 0;
    // Expects a size of 1: option a was complete and stays, b is dropped, and c after it is not
    // read.
    QTest::newRow("child element in a value ends the reading")
        << document(option("a", "1") + option("b", "x<i>y</i>z") + option("c", "3"))
        << QByteArray("a") << true << "1" << 1;
    // Built without document() so that the config element stays open. The mismatched tag loses c,
    // while a and b remain.
    QTest::newRow("malformed document keeps what came before")
        << (QByteArray("<?xml version=\"1.0\"?><config>") + option("a", "1") + option("b", "2")
               + "<option><key>c</oops>")
        << QByteArray("b") << true << "2" << 2;
    // The literals are split before "e" because a hex escape takes every hex digit that follows,
    // so \x9F and e would merge into one escape.
    QTest::newRow("UTF-8 key and value") << document(option("gr\xC3\xBC\xC3\x9F"
                                                            "e",
        "\xC3\xA9t\xC3\xA9"))
                                         << QByteArray("gr\xC3\xBC\xC3\x9F"
                                                       "e")
                                         << true << QStringLiteral("été") << 1;
    QTest::newRow("other elements and comments skipped")
        << document("<!-- c --><note>n</note>" + option("k", "v")) << QByteArray("k") << true << "v"
        << 1;
}

void TestConfig::readsOptionDocument()
{
    QFETCH(QByteArray, xml);
    QFETCH(QByteArray, key);
    QFETCH(bool, present);
    QFETCH(QString, value);
    QFETCH(int, size);

    // QBuffer works on xml itself and does not own it, so xml must outlive the buffer.
    QBuffer buffer(&xml);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    const QHash<QByteArray, QString> table = TaroConfig::readTable(&buffer);
    QCOMPARE(table.contains(key), present);
    QCOMPARE(table.value(key), value);
    // The size catches extra entries that a lookup of one key would miss.
    QCOMPARE(table.size(), size);
}

void TestConfig::toleratesMissingDevice()
{
    QVERIFY(TaroConfig::readTable(nullptr).isEmpty());
}

void TestConfig::packsVersions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parts");
    QTest::addColumn<QString>("withBeta");
    QTest::addColumn<QString>("withoutBeta");
    QTest::newRow("release") << "3.6.1.0"
                             << "3.6.1.0"
                             << "3.6.1"
                             << "3.6.1";
    QTest::newRow("beta") << "3.6 beta 2"
                          << "3.5.102.0"
                          << "3.6 beta2"
                          << "3.5.102";
    QTest::newRow("Beta") << "3.6 Beta2"
                          << "3.5.102.0"
                          << "3.6 beta2"
                          << "3.5.102";
    QTest::newRow("three-part beta") << "3.6.1 beta 2"
                                     << "3.6.0.102"
                                     << "3.6.1 beta2"
                                     << "3.6.0.102";
    // All four bytes are taken, which leaves no place for a beta number.
    QTest::newRow("four parts ignore beta") << "3.6.1.5 beta 2"
                                            << "3.6.1.5"
                                            << "3.6.1.5"
                                            << "3.6.1.5";
    QTest::newRow("prefix") << "v3.6"
                            << "3.6.0.0"
                            << "3.6"
                            << "3.6";
    QTest::newRow("fourth only") << "3.0.0.5"
                                 << "3.0.0.5"
                                 << "3.0.0.5"
                                 << "3.0.0.5";
    QTest::newRow("no digits") << "beta"
                               << "0.0.0.0"
                               << "0.0"
                               << "0.0";
    // Only the first version in the text counts, and the later 4.5 is not read as a beta number.
    QTest::newRow("first match") << "build 12.3 of 4.5"
                                 << "12.3.0.0"
                                 << "12.3"
                                 << "12.3";
    QTest::newRow("bare number as beta") << "3.6 2"
                                         << "3.5.102.0"
                                         << "3.6 beta2"
                                         << "3.5.102";
}

void TestConfig::packsVersions()
{
    QFETCH(QString, text);
    QFETCH(QString, parts);
    QFETCH(QString, withBeta);
    QFETCH(QString, withoutBeta);
    const QStringList p = parts.split(QLatin1Char('.'));
    // Every row needs four parts of 0 to 255; a larger one would spill into its neighbour's bits.
    const int packed
        = (p[0].toInt() << 24) | (p[1].toInt() << 16) | (p[2].toInt() << 8) | p[3].toInt();
    QCOMPARE(TaroConfig::parseVersion(text), packed);
    QCOMPARE(TaroConfig::versionText(packed, true), withBeta);
    QCOMPARE(TaroConfig::versionText(packed, false), withoutBeta);
    // Normalizing must give the same text as parsing and then formatting.
    QCOMPARE(TaroConfig::normalizeVersion(text, true), withBeta);
}

void TestConfig::ownVersion()
{
    QCOMPARE(TaroConfig::appVersion(), (3 << 24) | (6 << 16) | (1 << 8));
    QCOMPARE(TaroConfig::appVersionText(true), QStringLiteral("3.6.1"));
    QCOMPARE(TaroConfig::appVersionText(false), QStringLiteral("3.6.1"));
}

TARO_TEST_MAIN(TestConfig)
#include "tst_config.moc"
