#ifndef TAROSUBTITLEFORMATMICRODVD_H
#define TAROSUBTITLEFORMATMICRODVD_H

#include "subtitle/tarosubtitleformat.h"

// MicroDVD: "{start}{end}text" lines in frames of the video, with "{y:i}", "{c:$BBGGRR}", "/"
// and "|" markup.
class TaroSubtitleFormatMicroDVD : public TaroSubtitleFormat
{
public:
    static const char kName[];

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;
};

// The markup of one MicroDVD or MPL2 entry as item HTML.
QString microDvdTagsToHtml(const QString &text);

#endif // TAROSUBTITLEFORMATMICRODVD_H
