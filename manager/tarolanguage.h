#ifndef TAROLANGUAGE_H
#define TAROLANGUAGE_H

#include <QLocale>
#include <QString>

class QTranslator;

// The display language from the setting "prefs/display.language", lower-cased; "*" takes the
// system locale's name (zh_CN gives zh_cn).
QString displayLanguage(const QString &setting, const QLocale &system);

// Loads "TaroUI.<language>" from ":/tr/TaroUI", dropping the last "_" part until a file fits;
// false when none does (English, the texts' own language, has no file).
bool loadTranslation(QTranslator *translator, const QString &language);

#endif // TAROLANGUAGE_H
