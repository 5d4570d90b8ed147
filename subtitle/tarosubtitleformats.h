#ifndef TAROSUBTITLEFORMATS_H
#define TAROSUBTITLEFORMATS_H

#include <QString>
#include <QtGlobal>

#include <memory>

class TaroSubtitleFormat;
class TaroSubtitleLineReader;
class TaroSubtitleTrack;

// Loading reads whole files, the info command's language listing on a request thread too: a
// subtitle text file, VobSub index or palette file larger than this is not read. Real ones are
// a few hundred kilobytes.
extern const qint64 kSubtitleFileLimit;

// The format of that name ("srt", "subrip09", ...) reading for the track; null for an empty
// or unknown name.
std::unique_ptr<TaroSubtitleFormat> createSubtitleFormat(
    const QString &name, TaroSubtitleTrack *track);

// The name of the format whose pattern one of the reader's first lines matches (the patterns in
// their fixed order, line by line); empty when none of the first 100 lines does. The reader
// stays where the probe stopped.
QString probeSubtitleFormatName(TaroSubtitleLineReader &reader);
// What a file of that extension (lower case) is read as: the probe's answer, and "ass" for an
// ".ass" or ".ssa" file whose first lines tell nothing (long style lists or embedded fonts push
// the first event down).
QString probeSubtitleFileFormatName(const QString &extension, TaroSubtitleLineReader &reader);
// The format probeSubtitleFormatName names, made for the track; null when none.
std::unique_ptr<TaroSubtitleFormat> probeSubtitleFormat(
    TaroSubtitleTrack *track, TaroSubtitleLineReader &reader);

// The VobSub format over an index file (".idx") and its sub-pictures, read at once; null when
// they cannot be read, and then the ".sub" file is read as text.
std::unique_ptr<TaroSubtitleFormat> loadVobSubFormat(
    const QString &indexPath, TaroSubtitleTrack *track);

#endif // TAROSUBTITLEFORMATS_H
