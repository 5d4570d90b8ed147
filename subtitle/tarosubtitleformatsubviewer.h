#ifndef TAROSUBTITLEFORMATSUBVIEWER_H
#define TAROSUBTITLEFORMATSUBVIEWER_H

#include "subtitle/tarosubtitleformat.h"

// SubViewer: a header of "[...]" lines, then "start,end" time lines followed by text.
class TaroSubtitleFormatSubViewer : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readHeader(TaroSubtitleLineReader &reader) override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

#endif // TAROSUBTITLEFORMATSUBVIEWER_H
