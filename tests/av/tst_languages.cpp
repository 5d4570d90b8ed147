/*
 * Checks how language tags, free text and stream titles are mapped to three-letter codes, and how
 * a code page is chosen from a language or from the system. The lookups share process-wide locale
 * facts, which a LocaleScope replaces for the length of one data row. Each data function lists
 * inputs with the expected answer, and the test of the same name runs one row at a time. An empty
 * expected code means that no entry is found.
 */
#include "av/taroavlanguages.h"
#include "support/tarotestenv.h"

#include <QTextCodec>
#include <QtTest>

namespace {

// Puts locale facts in place for one test and takes them away again.
struct LocaleScope
{
    // The facts are global, so the scope must be a named local: a temporary would reset them at
    // the end of its own statement, before the lookups run.
    LocaleScope(const QString &name, const QByteArray &codec)
    {
        setLocaleFacts(TaroLocaleFacts { QLocale(name), codec });
    }
    // Runs on the early return of a failed QCOMPARE too, so one row's locale does not leak into
    // the next. It resets to no facts rather than to earlier ones, so scopes cannot be nested.
    ~LocaleScope() { resetLocaleFacts(); }
};

// A missing row becomes a null QString, which compares equal to the empty code in the data rows.
QString codeOf(const TaroLanguageEntry *row)
{
    return row ? QString::fromLatin1(row->code) : QString();
}

// The table itself is not walked, so a language added there is covered by the first test only once
// its code is listed here.
const char *const kCodes[] = { "bul", "chi", "chs", "cht", "cze", "dan", "dut", "eng", "fin", "fre",
    "ger", "gre", "heb", "hun", "ita", "jpn", "kor", "mac", "nor", "pol", "por", "rum", "rus",
    "slk", "spa", "swe", "tur" };

} // namespace

class TestLanguages : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void everyRowFindsItselfAndItsCodePageDecodes();
    void findsLanguage_data();
    void findsLanguage();
    void findsLanguageInText_data();
    void findsLanguageInText();
    void namesStreamLanguage_data();
    void namesStreamLanguage();
    void choosesCodePage_data();
    void choosesCodePage();
    void choosesSystemCodePage_data();
    void choosesSystemCodePage();
    void readsTheSystemWithoutFacts();
};

void TestLanguages::everyRowFindsItselfAndItsCodePageDecodes()
{
    for (const char *code : kCodes) {
        const TaroLanguageEntry *row = findLanguage(QString::fromLatin1(code));
        QVERIFY2(row, code);
        QCOMPARE(row->code, code);
        const QByteArray page(row->codePage);
        // These two values are markers and not codec names, so there is no codec to look up for
        // them.
        if (page == "*" || page == "?zh")
            continue;
        QVERIFY2(QTextCodec::codecForName(page), page.constData());
    }
    // Checked apart from the rows because systemCodePage falls back to this name when neither the
    // language nor the codec gives a page.
    QVERIFY(QTextCodec::codecForName("windows-1252"));
}

void TestLanguages::findsLanguage_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("code");

    QTest::newRow("two letters") << "en_US"
                                 << "en"
                                 << "eng";
    QTest::newRow("three letters, upper case") << "en_US"
                                               << "GER"
                                               << "ger";
    QTest::newRow("name") << "en_US"
                          << "Russian"
                          << "rus";
    // Case and the kind of separator do not matter, and the region counts here: ZH_tw gives cht
    // and not the general chi.
    QTest::newRow("underscore and case") << "en_US"
                                         << "ZH_tw"
                                         << "cht";
    // A region without an entry of its own is cut off, so fr-CA is looked up again as fr and gives
    // fre.
    QTest::newRow("region cut off") << "en_US"
                                    << "fr-CA"
                                    << "fre";
    QTest::newRow("en-us") << "en_US"
                           << "en-us"
                           << "eng";
    QTest::newRow("pt-br") << "en_US"
                           << "pt_BR"
                           << "por";
    // Hong Kong has no entry as a tag and ends at zh, so the answer is chi, although a title with
    // HK leads to cht further down.
    QTest::newRow("zh-hk through zh") << "en_US"
                                      << "zh-hk"
                                      << "chi";
    QTest::newRow("alias with blank") << "en_US"
                                      << "Simplified Chinese"
                                      << "chs";
    QTest::newRow("alias with parentheses") << "en_US"
                                            << "chinese (traditional)"
                                            << "cht";
    // The short tags sc and tc mean a script only under a Chinese locale; under en_US the same sc
    // finds nothing.
    QTest::newRow("sc on a Chinese system") << "zh_CN"
                                            << "sc"
                                            << "chs";
    QTest::newRow("tc on a Chinese system") << "zh_TW"
                                            << "TC"
                                            << "cht";
    QTest::newRow("sc elsewhere") << "en_US"
                                  << "sc"
                                  << "";
    QTest::newRow("any") << "en_US"
                         << "*"
                         << "";
    QTest::newRow("empty") << "en_US"
                           << ""
                           << "";
    // Native names are not known, not even when the locale is that language.
    QTest::newRow("not an alias") << "fr_FR"
                                  << "Français"
                                  << "";
    // Nothing stands before the separator, so there is no language part to fall back on.
    QTest::newRow("leading dash") << "en_US"
                                  << "-en"
                                  << "";
    // A name has to match in full; a mere beginning of English is not enough.
    QTest::newRow("no partial alias") << "en_US"
                                      << "engl"
                                      << "";
}

void TestLanguages::findsLanguage()
{
    QFETCH(QString, locale);
    QFETCH(QString, tag);
    QFETCH(QString, code);
    LocaleScope scope(locale, "UTF-8");
    QCOMPARE(codeOf(findLanguage(tag)), code);
    // The fallback differs from the tag by its #, so a lookup that just echoed its input would
    // fail: engl must give #engl, while en gives eng.
    QCOMPARE(languageCode(tag, QStringLiteral("#") + tag),
        code.isEmpty() ? QStringLiteral("#") + tag : code);
}

void TestLanguages::findsLanguageInText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("code");

    // The words are tried from the front, so Chinese matches before the script in parentheses is
    // seen. findLanguage gets the same text as one alias and answers cht.
    QTest::newRow("first word") << "en_US"
                                << "Chinese (Traditional)"
                                << "chi";
    QTest::newRow("traditional first") << "en_US"
                                       << "Traditional Chinese"
                                       << "cht";
    // Words that name no language are passed over and punctuation does not stick to them, so
    // Forced: is skipped and English is found.
    QTest::newRow("later words") << "en_US"
                                 << "Forced: English SDH"
                                 << "eng";
    QTest::newRow("sdh title") << "en_US"
                               << "English SDH"
                               << "eng";
    // The Chinese-only rule for sc holds inside text as well, even between brackets.
    QTest::newRow("sc on a Chinese system") << "zh_CN"
                                            << "[sc] subs"
                                            << "chs";
    QTest::newRow("sc elsewhere") << "en_US"
                                  << "[sc] subs"
                                  << "";
    QTest::newRow("no language") << "en_US"
                                 << "Commentary"
                                 << "";
    QTest::newRow("empty") << "en_US"
                           << ""
                           << "";
}

void TestLanguages::findsLanguageInText()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(QString, code);
    LocaleScope scope(locale, "UTF-8");
    QCOMPARE(codeOf(findLanguageInText(text)), code);
}

void TestLanguages::namesStreamLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("code");

    // The general code chi is the one a title may refine. Simplified gives chs and HK gives cht,
    // but a title that leads to chi or to another language leaves it as it is.
    QTest::newRow("chi, simplified title") << "chi"
                                           << "Simplified"
                                           << "chs";
    QTest::newRow("chi, traditional title") << "chi"
                                            << "Chinese (Traditional)"
                                            << "chi";
    QTest::newRow("chi, Hong Kong title") << "chi"
                                          << "Cantonese (HK)"
                                          << "cht";
    QTest::newRow("chi, Japanese title") << "chi"
                                         << "Japanese"
                                         << "chi";
    // A known language other than chi is final, so a contradicting title is ignored.
    QTest::newRow("language wins over title") << "eng"
                                              << "French"
                                              << "eng";
    QTest::newRow("no language, title") << ""
                                        << "Korean"
                                        << "kor";
    // The title decides only when the language is empty or not in the table; if it gives nothing
    // either, the caller's fallback is returned.
    QTest::newRow("unknown language, title") << "und"
                                             << "German"
                                             << "ger";
    QTest::newRow("nothing known") << "xyz"
                                   << ""
                                   << "fallback";
}

void TestLanguages::namesStreamLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(QString, code);
    LocaleScope scope(QStringLiteral("en_US"), "UTF-8");
    QCOMPARE(streamLanguageCode(language, title, QStringLiteral("fallback")), code);
}

void TestLanguages::choosesCodePage_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("codePage");

    QTest::newRow("russian") << "en_US"
                             << "ru"
                             << "CP1251";
    // For chi the page depends on the locale: Taiwan gives windows-950, while China and unrelated
    // locales give CP936. The code cht has a fixed page and ignores the locale.
    QTest::newRow("chi in Taiwan") << "zh_TW"
                                   << "chi"
                                   << "windows-950";
    QTest::newRow("chi in China") << "zh_CN"
                                  << "chi"
                                  << "CP936";
    QTest::newRow("chi elsewhere") << "de_DE"
                                   << "chinese"
                                   << "CP936";
    QTest::newRow("cht anywhere") << "en_US"
                                  << "zh-tw"
                                  << "windows-950";
    QTest::newRow("japanese") << "en_US"
                              << "ja"
                              << "CP932";
    // English is a known language without a page of its own, so it ends at the fallback just like
    // an unknown tag.
    QTest::newRow("english has none") << "en_US"
                                      << "eng"
                                      << "fallback";
    QTest::newRow("unknown") << "en_US"
                             << "xyz"
                             << "fallback";
}

void TestLanguages::choosesCodePage()
{
    QFETCH(QString, locale);
    QFETCH(QString, tag);
    QFETCH(QString, codePage);
    LocaleScope scope(locale, "UTF-8");
    QCOMPARE(codePageForLanguage(tag, QStringLiteral("fallback")), codePage);
}

void TestLanguages::choosesSystemCodePage_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QString>("codePage");

    // UTF-8 says nothing about which legacy page old files use, so the page comes from the
    // locale's language.
    QTest::newRow("zh_CN, UTF-8") << "zh_CN" << QByteArray("UTF-8") << "CP936";
    QTest::newRow("zh_TW, UTF-8") << "zh_TW" << QByteArray("UTF-8") << "windows-950";
    QTest::newRow("ru_RU, UTF-8") << "ru_RU" << QByteArray("UTF-8") << "CP1251";
    QTest::newRow("en_US, UTF-8") << "en_US" << QByteArray("UTF-8") << "windows-1252";
    QTest::newRow("C, UTF-8") << "C" << QByteArray("UTF-8") << "windows-1252";
    // English has no page, so the system codec is used if it is not UTF-8; with UTF-8 the answer
    // is windows-1252.
    QTest::newRow("en_US, Latin-1") << "en_US" << QByteArray("ISO-8859-1") << "ISO-8859-1";
    // The language's page goes before the codec, so Russian stays CP1251 even on a KOI8-R system.
    QTest::newRow("ru_RU, KOI8-R") << "ru_RU" << QByteArray("KOI8-R") << "CP1251";
}

void TestLanguages::choosesSystemCodePage()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, codec);
    QFETCH(QString, codePage);
    LocaleScope scope(locale, codec);
    QCOMPARE(systemCodePage(), codePage);
}

void TestLanguages::readsTheSystemWithoutFacts()
{
    // The tests run under LC_ALL=C.UTF-8.
    const TaroLocaleFacts facts = localeFacts();
    // Relies on no LocaleScope being alive, so the facts must come from Qt's view of the running
    // system.
    QCOMPARE(facts.locale, QLocale::system());
    QCOMPARE(facts.codecName, QTextCodec::codecForLocale()->name());
    // The C locale with a UTF-8 codec gives neither a language page nor a legacy codec, which
    // leaves the last resort.
    QCOMPARE(systemCodePage(), QStringLiteral("windows-1252"));
}

TARO_TEST_MAIN(TestLanguages)
#include "tst_languages.moc"
