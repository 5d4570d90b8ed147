#ifndef TAROSUBTITLEFORMATJACOSUB_H
#define TAROSUBTITLEFORMATJACOSUB_H

#include "subtitle/tarosubtitleformat.h"

// JacoSub: "start end directive text" lines, a trailing backslash continuing one on the next.
class TaroSubtitleFormatJacoSub : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

// The backslash directives of one JacoSub text as item HTML.
QString jacoSubDirectivesToHtml(const QString &text);

#endif // TAROSUBTITLEFORMATJACOSUB_H
