#ifndef TAROSUBTITLEFORMATSUBRIP_H
#define TAROSUBTITLEFORMATSUBRIP_H

#include "subtitle/tarosubtitleformat.h"

// SubRip: a counter line, a time line "start --> end" and text lines with SSA override tags.
class TaroSubtitleFormatSubRip : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

#endif // TAROSUBTITLEFORMATSUBRIP_H
