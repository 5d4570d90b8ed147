#ifndef TAROSUBTITLEFORMATS_H
#define TAROSUBTITLEFORMATS_H

#include <QString>

#include <memory>

class TaroSubtitleFormat;
class TaroSubtitleTrack;

// The format of that name ("srt", "subrip09", ...) reading for the track; null for an empty
// or unknown name.
std::unique_ptr<TaroSubtitleFormat> createSubtitleFormat(
    const QString &name, TaroSubtitleTrack *track);

#endif // TAROSUBTITLEFORMATS_H
