#ifndef TAROSUBTITLEFORMATPJS_H
#define TAROSUBTITLEFORMATPJS_H

#include "subtitle/tarosubtitleformat.h"

// PJS: one "start, end, text" entry a line, in tenths of a second.
class TaroSubtitleFormatPJS : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

#endif // TAROSUBTITLEFORMATPJS_H
