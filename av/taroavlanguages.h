#ifndef TAROAVLANGUAGES_H
#define TAROAVLANGUAGES_H

#include <QByteArray>
#include <QLocale>
#include <QString>

// The one language table of the system: language tags, stream titles and the locale to the
// three-letter codes ("eng", "chs", "cht", ...) and the 8-bit code pages of those languages.
// Everything here is read-only data and re-entrant.

// One row of the table.
struct TaroLanguageEntry
{
    const char *code; // three-letter code used everywhere in the system
    const char *codePage; // QTextCodec name; "*" for none, "?zh" resolved by the country
    const char *aliases; // every alias between bars, lower case: "|bg|bul|bulgarian|"
};

// What the look-ups need of the system's locale. The process reads its own locale by default;
// tests put other facts in through setLocaleFacts.
struct TaroLocaleFacts
{
    QLocale locale; // its name gives the language tag, with its language and country
    QByteArray codecName; // the locale's text codec, as QTextCodec names it
};

// The facts in use: the ones set by setLocaleFacts, else the system's.
TaroLocaleFacts localeFacts();
// Replaces the system's facts for every later call; resetLocaleFacts goes back to them.
void setLocaleFacts(const TaroLocaleFacts &facts);
void resetLocaleFacts();

// The row whose aliases hold the tag ("en", "eng", "English", "zh_TW", "pt-BR"); null when none.
const TaroLanguageEntry *findLanguage(const QString &tag);

// On a Chinese system "tc" and "sc" stand for traditional and simplified Chinese.
QByteArray mapChineseLanguageAlias(const QByteArray &key);

// The row named by the first word of a free text ("English SDH", "Traditional Chinese").
const TaroLanguageEntry *findLanguageInText(const QString &text);

// The code of the language the tag names, else fallback.
QString languageCode(const QString &tag, const QString &fallback);

// A stream's language refined by its title: a Chinese tag becomes "chs" or "cht" when the title
// says which, and a missing tag is taken from the first title word that names a language.
QString streamLanguageCode(const QString &tag, const QString &title, const QString &fallback);

// The code page to decode a language's 8-bit text with, else fallback.
QString codePageForLanguage(const QString &tag, const QString &fallback);

// The code page for 8-bit texts of this system (audio tags, subtitles): the one of the locale's
// language, else the locale's codec; a UTF-8 locale codec without a language code page gives
// "windows-1252", since no 8-bit file is written in UTF-8.
QString systemCodePage();

#endif // TAROAVLANGUAGES_H
