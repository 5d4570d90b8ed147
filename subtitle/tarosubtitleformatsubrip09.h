#ifndef TAROSUBTITLEFORMATSUBRIP09_H
#define TAROSUBTITLEFORMATSUBRIP09_H

#include "subtitle/tarosubtitleformat.h"

// SubRip 0.9: "[h:m:s]" time lines, each followed by its text; the next time line ends it.
class TaroSubtitleFormatSubRip09 : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readHeader(TaroSubtitleLineReader &reader) override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

#endif // TAROSUBTITLEFORMATSUBRIP09_H
