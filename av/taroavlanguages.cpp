/*
 * Maps language tags, free-text titles and the system locale to one table row, and from it to a
 * language code or an 8-bit code page. Callers' text is lowered and its underscores become
 * hyphens, then findRow compares it with the aliases. languageCode, streamLanguageCode and
 * codePageForLanguage build on those look-ups, and systemCodePage feeds the locale's own name
 * through the last. The shared state is the optional replacement for the locale facts, kept under
 * a read-write lock; the table itself is constant.
 */
#include "av/taroavlanguages.h"

#include <QReadLocker>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QTextCodec>
#include <QWriteLocker>

#include <optional>

namespace {

// This and the next are markers, not codec names: codePageForLanguage must resolve them before a
// name reaches a caller.
const char kNoCodePage[] = "*";
const char kChineseCodePage[] = "?zh";
const char kSimplifiedCodePage[] = "CP936";
// Windows code page 950 under the name QTextCodec knows it by ("CP950" is not one).
const char kTraditionalCodePage[] = "windows-950";
// What 8-bit text most likely is when the locale's language names no code page.
const char kWesternCodePage[] = "windows-1252";
// The IANA number of UTF-8, which identifies the codec whatever spelling its name has.
const int kUtf8Mib = 106;

// Searched from the top; the terminating empty row ends every scan.
const TaroLanguageEntry kLanguages[] = {
    { "bul", "CP1251", "|bg|bul|bulgarian|" },
    { "chi", kChineseCodePage, "|zh|chi|zho|chinese|" },
    { "chs", kSimplifiedCodePage,
        "|zh-cn|chs|zh-hans|hans|simplified chinese|chinese (simplified)|gb|gbk|gb2312|cn|simp|"
        "simplified|" },
    { "cht", kTraditionalCodePage,
        "|zh-tw|cht|zh-hant|hant|traditional chinese|chinese (traditional)|big5|tw|hk|trad|"
        "traditional|" },
    { "cze", "CP1250", "|cs|cze|ces|czech|" },
    { "dan", "CP1252", "|da|dan|danish|" },
    { "dut", "CP1252", "|nl|dut|nld|dutch|" },
    { "eng", kNoCodePage, "|en|eng|english|" },
    { "fin", "CP1252", "|fi|fin|finnish|" },
    { "fre", "CP1252", "|fr|fre|fra|french|" },
    { "ger", "CP1252", "|de|ger|deu|german|" },
    { "gre", "CP1253", "|el|gre|ell|greek|" },
    { "heb", "CP1255", "|he|heb|hebrew|" },
    { "hun", "CP1250", "|hu|hun|hungarian|" },
    { "ita", "CP1252", "|it|ita|italian|" },
    { "jpn", "CP932", "|ja|jpn|japanese|" },
    { "kor", "CP949", "|ko|kor|korean|" },
    { "mac", "CP1251", "|mk|mac|mkd|macedonian|" },
    { "nor", "CP1252", "|no|nor|norwegian|" },
    { "pol", "CP1250", "|pl|pol|polish|" },
    { "por", "CP1252", "|pt|por|portuguese|" },
    { "rum", "CP1250", "|ro|rum|ron|romanian|" },
    { "rus", "CP1251", "|ru|rus|russian|" },
    { "slk", "CP1250", "|sk|slk|slo|slovak|" },
    { "spa", "CP1252", "|es|spa|spanish|" },
    { "swe", "CP1252", "|sv|swe|swedish|" },
    { "tur", "CP1254", "|tr|tur|turkish|" },
    { nullptr, nullptr, nullptr },
};

// Empty facts mean that the system's own locale is in use.
struct FactsStore
{
    QReadWriteLock lock;
    std::optional<TaroLocaleFacts> facts; // guarded by lock
};

FactsStore &factsStore()
{
    // Built on first use, so a call during static initialisation of another unit still finds it
    // ready.
    static FactsStore store;
    return store;
}

const TaroLanguageEntry *findRow(const QByteArray &key)
{
    // The bars force a match on a whole alias: "|en|" is not found inside "|french|". The
    // comparison is case-sensitive, so keys must come in lower case.
    const QByteArray needle = '|' + key + '|';
    for (const TaroLanguageEntry *row = kLanguages; row->code; ++row) {
        if (QByteArray::fromRawData(row->aliases, int(qstrlen(row->aliases))).contains(needle))
            return row;
    }
    return nullptr;
}

} // namespace

TaroLocaleFacts localeFacts()
{
    FactsStore &store = factsStore();
    {
        // The facts are copied out while the lock is held; a later setLocaleFacts does not change
        // what a caller already has.
        QReadLocker locker(&store.lock);
        if (store.facts)
            return *store.facts;
    }
    // Read afresh on each call when nothing was set, and outside the lock, as it touches no shared
    // facts.
    const QTextCodec *codec = QTextCodec::codecForLocale();
    return TaroLocaleFacts { QLocale::system(), codec ? codec->name() : QByteArray() };
}

void setLocaleFacts(const TaroLocaleFacts &facts)
{
    FactsStore &store = factsStore();
    QWriteLocker locker(&store.lock);
    store.facts = facts;
}

void resetLocaleFacts()
{
    FactsStore &store = factsStore();
    QWriteLocker locker(&store.lock);
    store.facts.reset();
}

QByteArray mapChineseLanguageAlias(const QByteArray &key)
{
    // Elsewhere the two pass through unchanged, and as the table has no such alias they then name
    // no language.
    if (key != "tc" && key != "sc")
        return key;
    if (localeFacts().locale.language() != QLocale::Chinese)
        return key;
    return key == "tc" ? QByteArray("cht") : QByteArray("chs");
}

const TaroLanguageEntry *findLanguage(const QString &tag)
{
    QByteArray key = tag.toLower().replace(QLatin1Char('_'), QLatin1Char('-')).toUtf8();
    if (key.isEmpty() || key == "*")
        return nullptr;
    key = mapChineseLanguageAlias(key);
    // The whole tag goes first, so that "zh_TW" finds the traditional Chinese row as "zh-tw"
    // instead of the general one under "zh".
    if (const TaroLanguageEntry *row = findRow(key))
        return row;
    // Drops the region when the full tag has no row: "pt-BR" becomes "pt-br", then "pt", and gives
    // "por". A leading hyphen leaves no language part to try.
    const int dash = key.indexOf('-');
    if (dash > 0)
        return findRow(key.left(dash));
    return nullptr;
}

const TaroLanguageEntry *findLanguageInText(const QString &text)
{
    const QString lowered = text.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (lowered.isEmpty())
        return nullptr;
    // Takes runs of the letters a to z, so digits, spaces and hyphens end a word, and aliases
    // containing them cannot match here.
    static const QRegularExpression words(QStringLiteral("([a-z]+)"));
    auto it = words.globalMatch(lowered);
    while (it.hasNext()) {
        const QByteArray word = mapChineseLanguageAlias(it.next().captured(1).toUtf8());
        // The order in the text decides, not the order of the table: "SDH French" passes over
        // "sdh" and gives the French row.
        if (const TaroLanguageEntry *row = findRow(word))
            return row;
    }
    return nullptr;
}

QString languageCode(const QString &tag, const QString &fallback)
{
    const TaroLanguageEntry *row = findLanguage(tag);
    return row ? QString::fromLatin1(row->code) : fallback;
}

QString streamLanguageCode(const QString &tag, const QString &title, const QString &fallback)
{
    if (const TaroLanguageEntry *row = findLanguage(tag)) {
        // Only the general Chinese row is open to refinement, and only towards "chs" or "cht": tag
        // "zh" with title "Simplified" gives "chs", with title "English" it stays "chi". A tag
        // such as "eng" wins over whatever the title says.
        if (qstrcmp(row->code, "chi") == 0) {
            const TaroLanguageEntry *refined = findLanguageInText(title);
            if (refined
                && (qstrcmp(refined->code, "chs") == 0 || qstrcmp(refined->code, "cht") == 0))
                return QString::fromLatin1(refined->code);
        }
        return QString::fromLatin1(row->code);
    }
    // Reached for an empty tag as well as for one the table does not know.
    const TaroLanguageEntry *row = findLanguageInText(title);
    return row ? QString::fromLatin1(row->code) : fallback;
}

QString codePageForLanguage(const QString &tag, const QString &fallback)
{
    const TaroLanguageEntry *row = findLanguage(tag);
    // An unknown language and one without a code page of its own, such as English, both leave the
    // choice to the caller.
    if (!row || qstrcmp(row->codePage, kNoCodePage) == 0)
        return fallback;
    // The general Chinese row does not tell which script is meant, so the country of the system's
    // locale decides. Tags that find the "chs" or "cht" row skip this and take the page in their
    // row.
    if (qstrcmp(row->codePage, kChineseCodePage) == 0) {
        return QString::fromLatin1(localeFacts().locale.country() == QLocale::Taiwan
                ? kTraditionalCodePage
                : kSimplifiedCodePage);
    }
    return QString::fromLatin1(row->codePage);
}

QString systemCodePage()
{
    const TaroLocaleFacts facts = localeFacts();
    QString fallback = QString::fromLatin1(facts.codecName);
    // Linux locales use UTF-8, which no legacy 8-bit text is written in.
    const QTextCodec *codec = QTextCodec::codecForName(facts.codecName);
    // A codec name Qt does not know gives null here, and the name itself then stays the fallback.
    if (codec && codec->mibEnum() == kUtf8Mib)
        fallback = QString::fromLatin1(kWesternCodePage);
    // The language comes before the codec: under UTF-8, pl_PL gives "CP1250" from its row, while
    // en_US has no page and gets "windows-1252".
    return codePageForLanguage(facts.locale.name(), fallback);
}
