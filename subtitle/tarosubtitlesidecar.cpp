/*
 * Finds the subtitle files next to a media file, reads a language from each name or from the
 * file's contents, and ranks the results against a preference list. The folder scan matches by
 * name prefix alone, so the tag step after it must reject files of other media. An untagged file
 * goes through the ranking under its extension, as if that were a language. The functions share
 * nothing but constants, and files are opened through a temporary track.
 */
#include "subtitle/tarosubtitlesidecar.h"

#include "av/taroavlanguages.h"
#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitletrack.h"

#include <QDir>

namespace {

const char kSidecarExtensions[] = "utf|utf8|utf-8|sub|srt|smi|sami|rt|txt|ssa|aqt|jss|js|ass";
const QString kAnyLanguage = QStringLiteral("*");
const QString kNoSubtitles = QStringLiteral("!");

// An untagged file is offered and listed by its extension: ".srt".
QString extensionLabel(const QFileInfo &file)
{
    return QStringLiteral(".") + file.suffix().toLower();
}

// Loads the file into a track of its own for the languages its format offers; false when it
// does not load.
bool loadFormatLanguages(const QFileInfo &file, QStringList &languages)
{
    // The track lives for this call alone, so probing leaves no state behind; the caller's list
    // stays untouched on failure.
    TaroSubtitleTrack probe;
    if (!probe.loadFile(file.absoluteFilePath(), QString()) || !probe.format())
        return false;
    languages = probe.format()->languages();
    return true;
}

} // namespace

QStringList subtitleFileFilters()
{
    // Built once, on the first call; C++ makes that initialization thread-safe, which callers on
    // several threads rely on.
    static const QStringList filters = [] {
        QStringList made;
        for (const QString &extension : QString::fromLatin1(kSidecarExtensions).split('|'))
            made << QStringLiteral("*.") + extension;
        return made;
    }();
    return filters;
}

bool isSubtitleContainerExtension(const QString &lowerExtension)
{
    return lowerExtension == QLatin1String("smi") || lowerExtension == QLatin1String("sami")
        || lowerExtension == QLatin1String("sub");
}

QList<QFileInfo> findSidecarFiles(const QFileInfo &media)
{
    // The complete base name drops the last suffix only: "movie.part1.avi" gives "movie.part1", so
    // "movie.part2.srt" does not match it.
    const QString base = media.completeBaseName();
    QDir folder = media.dir();
    folder.setNameFilters(subtitleFileFilters());
    // Without QDir::CaseSensitive the filters take "MOVIE.SRT" as well, on Linux too.
    folder.setFilter(QDir::Files | QDir::Readable);
    folder.setSorting(QDir::NoSort);
    QList<QFileInfo> found;
    for (const QFileInfo &file : folder.entryInfoList()) {
        // Deliberately loose: "movies.srt" passes for "movie.avi" here and is dropped later, when
        // languageFromFileName finds no separator after the base.
        if (file.fileName().startsWith(base))
            found << file;
    }
    return found;
}

QString languageFromFileName(int baseLength, const QFileInfo &file)
{
    // Compares lengths only, so the name must already be known to start with the base. For
    // "movie.en.srt" and length 5 the name is "movie.en", the separator "." and the tag "en".
    const QString name = file.completeBaseName();
    if (name.size() == baseLength)
        return kAnyLanguage;
    // Happens when the base runs into the file's own suffix: "movie.srt" beside "movie.srt.avi"
    // has a name of 5 characters against a base of 9. It also keeps the at() below in range.
    if (name.size() < baseLength)
        return QString();
    const QChar separator = name.at(baseLength);
    if (separator != QLatin1Char('-') && separator != QLatin1Char('.')
        && separator != QLatin1Char('_'))
        return QString();
    const QString tag = name.mid(baseLength + 1);
    return languageCode(tag, QStringLiteral("#") + tag);
}

int languageRank(const QString &language, const QStringList &preferences)
{
    if (language.isEmpty())
        return 0;
    const int count = preferences.size();
    for (int i = 0; i < count; ++i) {
        const QString &preference = preferences.at(i);
        // Order matters: entries before "!" can still match, while a language that reaches it is
        // refused.
        if (preference == kNoSubtitles)
            return 0;
        // With the preferences "en", "de", English ranks 3, German 2 and any other language 1, so
        // a listed language beats an unlisted one, which stays acceptable.
        if (preference == kAnyLanguage || preference.isEmpty()
            || preference.compare(language, Qt::CaseInsensitive) == 0)
            return count - i + 1;
    }
    return 1;
}

QStringList offeredSidecarLanguages(int baseLength, const QFileInfo &file)
{
    const QString tag = languageFromFileName(baseLength, file);
    // A name that runs on past the base name belongs to another media file: never a candidate.
    if (tag.isEmpty())
        return QStringList();
    if (isSubtitleContainerExtension(file.suffix().toLower())) {
        // Loaded even when tagged: a SAMI file's classes or a VobSub index's streams say more.
        QStringList languages;
        if (!loadFormatLanguages(file, languages))
            return QStringList();
        if (!languages.isEmpty())
            return languages;
        // A format without languages (MicroDVD text in "movie.sub") offers what its name says.
    }
    return { tag == kAnyLanguage ? extensionLabel(file) : tag };
}

TaroSidecarChoice chooseSidecar(const QList<QStringList> &offers, const QStringList &preferences)
{
    TaroSidecarChoice choice;
    int chosenRank = 0;
    for (int i = 0; i < offers.size(); ++i) {
        for (const QString &language : offers.at(i)) {
            if (language.isEmpty())
                continue;
            // Without preferences the first non-empty language is taken and the rest are passed
            // over.
            if (preferences.isEmpty()) {
                if (choice.file < 0)
                    choice = { i, language };
                continue;
            }
            const int rank = languageRank(language, preferences);
            // Strictly greater, so a tie keeps the earlier offer. With the preferences "de", "en"
            // and the offers ("en"), ("fr", "de"), "en" is taken at rank 2, then replaced by "de"
            // of file 1 at rank 3.
            if (rank != 0 && rank > chosenRank) {
                choice = { i, language };
                chosenRank = rank;
            }
        }
    }
    return choice;
}

QStringList collectSidecarLanguages(const QString &mediaPath)
{
    const QFileInfo media(mediaPath);
    const int baseLength = media.completeBaseName().size();
    QStringList languages;
    for (const QFileInfo &file : findSidecarFiles(media)) {
        const QString tag = languageFromFileName(baseLength, file);
        if (tag.isEmpty())
            continue;
        // Unlike offeredSidecarLanguages, a tag in the name settles it here even for a container
        // file, which saves opening it.
        if (tag != kAnyLanguage) {
            languages << tag;
            continue;
        }
        if (!isSubtitleContainerExtension(file.suffix().toLower())) {
            languages << extensionLabel(file);
            continue;
        }
        QStringList offered;
        if (!loadFormatLanguages(file, offered))
            continue;
        languages << (offered.isEmpty() ? QStringList { extensionLabel(file) } : offered);
    }
    return languages;
}
