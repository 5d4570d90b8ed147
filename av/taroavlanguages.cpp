#include "av/taroavlanguages.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTextCodec>

namespace {

struct LanguageRow
{
    const char *code;
    const char *aliases;
};

const LanguageRow kLanguages[] = {
    { "bul", "|bg|bul|bulgarian|" },
    { "chi", "|zh|chi|zho|chinese|" },
    { "chs",
        "|zh-cn|chs|zh-hans|hans|simplified chinese|chinese (simplified)|gb|gbk|gb2312|cn|simp|"
        "simplified|" },
    { "cht",
        "|zh-tw|cht|zh-hant|hant|traditional chinese|chinese (traditional)|big5|tw|hk|trad|"
        "traditional|" },
    { "cze", "|cs|cze|ces|czech|" },
    { "dan", "|da|dan|danish|" },
    { "dut", "|nl|dut|nld|dutch|" },
    { "eng", "|en|eng|english|" },
    { "fin", "|fi|fin|finnish|" },
    { "fre", "|fr|fre|fra|french|" },
    { "ger", "|de|ger|deu|german|" },
    { "gre", "|el|gre|ell|greek|" },
    { "heb", "|he|heb|hebrew|" },
    { "hun", "|hu|hun|hungarian|" },
    { "ita", "|it|ita|italian|" },
    { "jpn", "|ja|jpn|japanese|" },
    { "kor", "|ko|kor|korean|" },
    { "mac", "|mk|mac|mkd|macedonian|" },
    { "nor", "|no|nor|norwegian|" },
    { "pol", "|pl|pol|polish|" },
    { "por", "|pt|por|portuguese|" },
    { "rum", "|ro|rum|ron|romanian|" },
    { "rus", "|ru|rus|russian|" },
    { "slk", "|sk|slk|slo|slovak|" },
    { "spa", "|es|spa|spanish|" },
    { "swe", "|sv|swe|swedish|" },
    { "tur", "|tr|tur|turkish|" },
};

QByteArray mapChineseAlias(const QByteArray &key)
{
    if (QLocale::system().language() != QLocale::Chinese)
        return key;
    if (key == "tc")
        return "cht";
    if (key == "sc")
        return "chs";
    return key;
}

const LanguageRow *findRow(const QByteArray &key)
{
    const QByteArray needle = '|' + key + '|';
    for (const LanguageRow &row : kLanguages) {
        if (QByteArray::fromRawData(row.aliases, int(qstrlen(row.aliases))).contains(needle))
            return &row;
    }
    return nullptr;
}

const LanguageRow *findLanguage(const QString &tag)
{
    QByteArray key = tag.toLower().replace(QLatin1Char('_'), QLatin1Char('-')).toUtf8();
    if (key.isEmpty() || key == "*")
        return nullptr;
    key = mapChineseAlias(key);
    if (const LanguageRow *row = findRow(key))
        return row;
    const int dash = key.indexOf('-');
    if (dash > 0)
        return findRow(key.left(dash));
    return nullptr;
}

const LanguageRow *findLanguageInText(const QString &text)
{
    const QString lowered = text.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (lowered.isEmpty())
        return nullptr;
    static const QRegularExpression words(QStringLiteral("([a-z]+)"));
    auto it = words.globalMatch(lowered);
    while (it.hasNext()) {
        const QByteArray word = mapChineseAlias(it.next().captured(1).toUtf8());
        if (const LanguageRow *row = findRow(word))
            return row;
    }
    return nullptr;
}

} // namespace

QString languageCode(const QString &tag, const QString &fallback)
{
    const LanguageRow *row = findLanguage(tag);
    return row ? QString::fromLatin1(row->code) : fallback;
}

QString streamLanguageCode(const QString &tag, const QString &title, const QString &fallback)
{
    if (const LanguageRow *row = findLanguage(tag)) {
        if (qstrcmp(row->code, "chi") == 0) {
            const LanguageRow *refined = findLanguageInText(title);
            if (refined
                && (qstrcmp(refined->code, "chs") == 0 || qstrcmp(refined->code, "cht") == 0))
                return QString::fromLatin1(refined->code);
        }
        return QString::fromLatin1(row->code);
    }
    const LanguageRow *row = findLanguageInText(title);
    return row ? QString::fromLatin1(row->code) : fallback;
}

QString systemCodePage()
{
    const QTextCodec *codec = QTextCodec::codecForLocale();
    return codec ? QString::fromLatin1(codec->name()) : QString();
}
