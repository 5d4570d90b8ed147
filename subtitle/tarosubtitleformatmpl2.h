#ifndef TAROSUBTITLEFORMATMPL2_H
#define TAROSUBTITLEFORMATMPL2_H

#include "subtitle/tarosubtitleformatmicrodvd.h"

// MPL2: "[start][end]text" lines in tenths of a second, with MicroDVD's markup.
class TaroSubtitleFormatMPL2 : public TaroSubtitleFormatMicroDVD
{
public:
    static const char kName[];

    using TaroSubtitleFormatMicroDVD::TaroSubtitleFormatMicroDVD;

    QString name() const override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

#endif // TAROSUBTITLEFORMATMPL2_H
