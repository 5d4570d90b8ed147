#ifndef TAROSUBTITLEFORMATVPLAYER_H
#define TAROSUBTITLEFORMATVPLAYER_H

#include "subtitle/tarosubtitleformat.h"

// VPlayer: one "h:m:s:text" entry a line; the next entry gives the end.
class TaroSubtitleFormatVPlayer : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

#endif // TAROSUBTITLEFORMATVPLAYER_H
