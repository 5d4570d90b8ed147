#ifndef TAROSUBTITLEFORMATMPSUB_H
#define TAROSUBTITLEFORMATMPSUB_H

#include "subtitle/tarosubtitleformat.h"

// MPSub: entries wait after the end of the previous one, in seconds or frames ("FORMAT=").
class TaroSubtitleFormatMPSub : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readHeader(TaroSubtitleLineReader &reader) override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;

private:
    double m_timeUnit = 1.0; // seconds a unit of the file
    double m_position = 0.0; // where the previous entry ended, in seconds
};

#endif // TAROSUBTITLEFORMATMPSUB_H
