#ifndef TAROAVLANGUAGES_H
#define TAROAVLANGUAGES_H

#include <QString>

// Language tags to the system's three-letter codes ("eng", "chs", "cht", ...).

// The code of the language the tag names ("en", "eng", "English", "zh_TW"), else fallback.
QString languageCode(const QString &tag, const QString &fallback);

// A stream's language refined by its title: a Chinese tag becomes "chs" or "cht" when the title
// says which, and a missing tag is taken from the first title word that names a language.
QString streamLanguageCode(const QString &tag, const QString &title, const QString &fallback);

// The text codec name for 8-bit texts of this system (audio tags): the locale's own codec.
QString systemCodePage();

#endif // TAROAVLANGUAGES_H
