/*
 * Checks how raw subtitle bytes become text when the track's encoding, the detection switch and
 * the locale disagree. A LocaleScope replaces the shared locale facts for one row, then a fresh
 * TaroSubtitleTrack decodes the bytes. The rows fix an order of precedence: a byte order mark,
 * then valid UTF-8, then a known named encoding, and otherwise detection or the locale's codec.
 * detectCharset is also called directly for its fallback.
 */
#include "av/taroavlanguages.h"
#include "subtitle/tarocharsetdetection.h"
#include "subtitle/tarosubtitletrack.h"
#include "support/tarotestenv.h"

#include <QTextCodec>
#include <QtTest>

namespace {

// Every letter must exist in CP1251, and in GBK for the Chinese sample, because the tests encode
// these strings and expect them back unchanged.
const QString kRussian
    = QStringLiteral("Всё, что нам нужно, это немного терпения и хорошая компания.\n"
                     "Мы отправимся в путь завтра утром, как только взойдёт солнце.\n"
                     "Не забудь взять с собой тёплую одежду и карту города.\n"
                     "Она сказала, что будет ждать нас у старого моста до вечера.\n");
const QString kChinese = QStringLiteral("我们明天早上出发，太阳一出来就走。\n"
                                        "别忘了带上暖和的衣服和城市地图。\n"
                                        "她说她会在老桥边等我们到晚上。\n"
                                        "这部电影的字幕是用简体中文写的，请大家注意观看。\n");

// The destructor resets the facts even when a failed QCOMPARE returns early, so one row cannot
// leak its locale into the next. It must be a named variable; a temporary would reset them at the
// end of its own statement.
struct LocaleScope
{
    LocaleScope(const QString &name, const QByteArray &codec)
    {
        setLocaleFacts(TaroLocaleFacts { QLocale(name), codec });
    }
    ~LocaleScope() { resetLocaleFacts(); }
};

QByteArray encoded(const QString &text, const char *codec)
{
    // The rows put the byte order marks in by hand, so the codec must write none of its own. The
    // codec name has to be one Qt knows, as the pointer is used at once.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    return QTextCodec::codecForName(codec)->fromUnicode(text.constData(), text.size(), &state);
}

} // namespace

class TestTextDecoding : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decodes_data();
    void decodes();
    void detectsFilesInEveryLocale_data();
    void detectsFilesInEveryLocale();
    void detectorFallsBack();
};

void TestTextDecoding::decodes_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<bool>("autoDetect");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    const QString hello = QStringLiteral("Привет, café");
    QTest::newRow("utf-8 mark") << "C" << QByteArray("UTF-8") << "CP1251" << false
                                << QByteArray("\xef\xbb\xbf") + hello.toUtf8() << hello;
    QTest::newRow("utf-16le mark") << "C" << QByteArray("UTF-8") << "CP1251" << false
                                   << QByteArray("\xff\xfe") + encoded(hello, "UTF-16LE") << hello;
    QTest::newRow("utf-16be mark") << "C" << QByteArray("UTF-8") << "*" << true
                                   << QByteArray("\xfe\xff") + encoded(hello, "UTF-16BE") << hello;
    // This mark starts with FF FE, which is also the whole UTF-16LE mark, so the longer one must
    // win. The length 4 keeps the zero bytes, where a plain C string would end.
    QTest::newRow("utf-32le mark")
        << "C" << QByteArray("UTF-8") << "CP1251" << false
        << QByteArray("\xff\xfe\x00\x00", 4) + encoded(hello, "UTF-32LE") << hello;
    QTest::newRow("utf-32be mark")
        << "C" << QByteArray("UTF-8") << "*" << true
        << QByteArray("\x00\x00\xfe\xff", 4) + encoded(hello, "UTF-32BE") << hello;
    QTest::newRow("valid utf-8 under CP1251")
        << "C" << QByteArray("UTF-8") << "CP1251" << true << hello.toUtf8() << hello;
    QTest::newRow("four-byte utf-8 under CP1251")
        << "C" << QByteArray("UTF-8") << "CP1251" << false << QByteArray("a\xf0\x9f\x98\x80")
        << QStringLiteral("a\U0001F600");
    // C0 AF is a two-byte spelling of the slash that UTF-8 forbids, so CP1251 reads it as two
    // letters. In the next row ED A0 80 would be the surrogate U+D800.
    QTest::newRow("overlong is not utf-8") << "C" << QByteArray("UTF-8") << "CP1251" << false
                                           << QByteArray("\xc0\xaf") << QStringLiteral("АЇ");
    QTest::newRow("surrogate is not utf-8") << "C" << QByteArray("UTF-8") << "CP1251" << false
                                            << QByteArray("\xed\xa0\x80") << QStringLiteral("н\u00A0Ђ");
    QTest::newRow("plain ascii") << "ru_RU" << QByteArray("KOI8-R") << "*" << true
                                 << QByteArray("plain\n") << "plain\n";
    // C3 opens a two-byte sequence that is never completed, so the whole text is not UTF-8 and
    // CP1251 turns C3 into Г.
    QTest::newRow("cut-off last character is not UTF-8")
        << "C" << QByteArray("UTF-8") << "CP1251" << false << QByteArray("caf\xc3")
        << QStringLiteral("cafГ");
    QTest::newRow("0xE9 inside, CP1251 decides")
        << "C" << QByteArray("UTF-8") << "CP1251" << false << QByteArray("Caf\xe9 noir")
        << QStringLiteral("Cafй noir");
    QTest::newRow("0xE9, CP1251 decides") << "C" << QByteArray("UTF-8") << "CP1251" << false
                                          << QByteArray("Caf\xe9") << QStringLiteral("Cafй");
    QTest::newRow("0xE9, CP1251 decides, detection on")
        << "C" << QByteArray("UTF-8") << "CP1251" << true << QByteArray("Caf\xe9")
        << QStringLiteral("Cafй");
    // E9 opens a three-byte UTF-8 sequence, so the UTF-8 locale codec puts U+FFFD in its place;
    // with detection on, the next row gets é.
    QTest::newRow("0xE9, any, no detection: locale codec")
        << "C" << QByteArray("UTF-8") << "*" << false << QByteArray("Caf\xe9")
        << QStringLiteral("Caf\uFFFD");
    QTest::newRow("0xE9, any, detection in a UTF-8 locale")
        << "C" << QByteArray("UTF-8") << "*" << true << QByteArray("Caf\xe9")
        << QStringLiteral("Café");
    QTest::newRow("0xE9, empty encoding is any") << "C" << QByteArray("UTF-8") << "" << true
                                                 << QByteArray("Caf\xe9") << QStringLiteral("Café");
    QTest::newRow("unknown encoding: locale codec")
        << "C" << QByteArray("ISO-8859-1") << "no-such-codec" << false << QByteArray("Caf\xe9")
        << QStringLiteral("Café");
    QTest::newRow("any, no detection, 8-bit locale")
        << "ru_RU" << QByteArray("CP1251") << "*" << false << encoded(kRussian, "CP1251")
        << kRussian;
    // Detection is on, yet the text must come out garbled exactly as windows-1252 reads CP1251
    // bytes, so the expectation is computed with that codec.
    QTest::newRow("8-bit western locale asks no detector")
        << "en_US" << QByteArray("windows-1252") << "*" << true << encoded(kRussian, "CP1251")
        << QTextCodec::codecForName("windows-1252")->toUnicode(encoded(kRussian, "CP1251"));
}

void TestTextDecoding::decodes()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, codec);
    QFETCH(QString, encoding);
    QFETCH(bool, autoDetect);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    // Declared before the track, so the facts are in place when the track is built and are reset
    // only after it is gone.
    LocaleScope scope(locale, codec);
    TaroSubtitleTrack track;
    track.setEncoding(encoding);
    QCOMPARE(track.decodeText(bytes, autoDetect), text);
}

void TestTextDecoding::detectsFilesInEveryLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QByteArray>("fileCodec");
    QTest::addColumn<QString>("text");

    // Four locales times two files give eight rows, so with detection on the result must not
    // depend on whether the locale matches the file.
    const struct
    {
        const char *name;
        const char *locale;
        const char *codec;
    } locales[] = {
        { "C.UTF-8", "C", "UTF-8" },
        { "en_US.UTF-8", "en_US", "UTF-8" },
        { "zh_CN.UTF-8", "zh_CN", "UTF-8" },
        { "zh_CN.GBK", "zh_CN", "GBK" },
    };
    for (const auto &locale : locales) {
        QTest::addRow("CP1251 Russian, %s", locale.name)
            << locale.locale << QByteArray(locale.codec) << QByteArray("CP1251") << kRussian;
        QTest::addRow("GBK Chinese, %s", locale.name)
            << locale.locale << QByteArray(locale.codec) << QByteArray("GBK") << kChinese;
    }
}

void TestTextDecoding::detectsFilesInEveryLocale()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, codec);
    QFETCH(QByteArray, fileCodec);
    QFETCH(QString, text);
    LocaleScope scope(locale, codec);
    TaroSubtitleTrack track;
    const QByteArray file = encoded(text, fileCodec.constData());
    QCOMPARE(track.decodeText(file, true), text);
    // Without detection the locale's codec decides.
    QCOMPARE(track.decodeText(file, false), QTextCodec::codecForName(codec)->toUnicode(file));
}

void TestTextDecoding::detectorFallsBack()
{
    QCOMPARE(detectCharset(QByteArray(), QStringLiteral("fallback")), QStringLiteral("fallback"));
    // The detector may give any name for these bytes, as only the decoded text is compared. The
    // codec is verified first because the next statement dereferences it.
    const QString name = detectCharset(encoded(kRussian, "CP1251"), QStringLiteral("fallback"));
    QVERIFY2(QTextCodec::codecForName(name.toUtf8()), qPrintable(name));
    QCOMPARE(
        QTextCodec::codecForName(name.toUtf8())->toUnicode(encoded(kRussian, "CP1251")), kRussian);
}

TARO_TEST_MAIN(TestTextDecoding)
#include "tst_textdecoding.moc"
