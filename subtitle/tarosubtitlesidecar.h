#ifndef TAROSUBTITLESIDECAR_H
#define TAROSUBTITLESIDECAR_H

#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

// The subtitle files beside a media file ("movie.avi" with "movie.srt", "movie.en.srt",
// "movie_chs.ass"), their language tags and the choice among them by a client's preference
// list. Re-entrant: the info command lists languages on several request threads at once.

// "*.utf", "*.utf8" ... "*.ass": the name filters of sidecar subtitle files.
QStringList subtitleFileFilters();

// The extensions of files whose languages are inside them (SAMI classes, VobSub streams).
bool isSubtitleContainerExtension(const QString &lowerExtension);

// The readable files of the media file's folder, in the folder's order, with a sidecar
// extension in any letter case and a name that starts with the media file's complete base name
// (case-sensitive). Names come from the folder listing only.
QList<QFileInfo> findSidecarFiles(const QFileInfo &media);

// The language tag of a sidecar name: "*" when the name is the media's base name alone, the
// table code or "#" + the tag after a "-", "." or "_", else empty (another file's name, such as
// "movies.srt" beside "movie.avi").
QString languageFromFileName(int baseLength, const QFileInfo &file);

// How well a language fits the preference list (earlier ranks higher, "*" takes anything at its
// place, "!" refuses the rest); 0 is not acceptable, and neither is an empty language.
int languageRank(const QString &language, const QStringList &preferences);

// The languages one sidecar file offers to the choice: those of the file's format for SAMI and
// VobSub files that carry some, else its tag, with "." + the extension for an untagged file.
// Empty for a file that belongs to another media file or does not load.
QStringList offeredSidecarLanguages(int baseLength, const QFileInfo &file);

struct TaroSidecarChoice
{
    int file = -1; // index among the offers; -1 when none fits
    QString language;
};

// The file and language that fit the preferences best, each file offering its languages in
// order; ties keep the earlier one, and with no preferences the first offered language wins.
TaroSidecarChoice chooseSidecar(const QList<QStringList> &offers, const QStringList &preferences);

// The languages of every sidecar file of a media file, in the folder's order, repeats kept;
// only untagged SAMI and ".sub" files are opened for it.
QStringList collectSidecarLanguages(const QString &mediaPath);

#endif // TAROSUBTITLESIDECAR_H
