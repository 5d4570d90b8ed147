/*
 * Turns the language setting into a lower-case name and loads the translation for it from the
 * program's resources.
 */
#include "manager/tarolanguage.h"

#include <QTranslator>

namespace {
const char kAnyLanguage[] = "*";
const char kTranslationFolder[] = ":/tr/TaroUI";
const char kTranslationPrefix[] = "TaroUI.";
} // namespace

QString displayLanguage(const QString &setting, const QLocale &system)
{
    // Resource paths are case-sensitive, so one spelling is used whatever the case of the setting.
    const QString language = setting.toLower();
    if (language == QLatin1String(kAnyLanguage))
        return system.name().toLower();
    return language;
}

bool loadTranslation(QTranslator *translator, const QString &language)
{
    return translator->load(QLatin1String(kTranslationPrefix) + language,
        QLatin1String(kTranslationFolder));
}
