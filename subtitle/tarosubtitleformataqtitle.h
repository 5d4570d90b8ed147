#ifndef TAROSUBTITLEFORMATAQTITLE_H
#define TAROSUBTITLEFORMATAQTITLE_H

#include "subtitle/tarosubtitleformat.h"

// AQTitle: "-->> milliseconds" lines, each followed by its text block.
class TaroSubtitleFormatAQTitle : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

#endif // TAROSUBTITLEFORMATAQTITLE_H
