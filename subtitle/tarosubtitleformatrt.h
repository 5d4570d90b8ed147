#ifndef TAROSUBTITLEFORMATRT_H
#define TAROSUBTITLEFORMATRT_H

#include "subtitle/tarosubtitleformat.h"
#include "subtitle/tarosubtitlemarkupreader.h"

#include <QStringList>

// RealText: markup that opens with a window tag and shows text from time tags on, with clearing
// tags, font colours and bold, italic, strike-out and underline tags. The text gathered between
// two time tags becomes one item; it stays on screen, repeated by the items that follow, until a
// clearing tag.
class TaroSubtitleFormatRT : public TaroSubtitleFormat
{
public:
    static const char kName[];
    static QString formatName();

    using TaroSubtitleFormat::TaroSubtitleFormat;

    QString name() const override;
    bool readHeader(TaroSubtitleLineReader &reader) override;
    bool readItem(TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item) override;

private:
    // The item of the gathered text up to the time; the next one begins there.
    TaroSubtitleItem emitItem(int index, double time);

    TaroSubtitleMarkupReader m_reader; // keeps no tags inside text
    double m_begin = 0.0; // start of the text being gathered
    double m_duration = 0.0; // from the last time tag's "end"; 0 for none
    QString m_text; // gathered since the last clearing tag
    QStringList m_colours; // "color" of the open font, tl and tu tags, newest last
    QStringList m_styles; // the open b, i, s and u tags, newest last
};

// A RealText time ("1:02:03.5", "1:30", "90", "12.25") in seconds; 0 for anything else.
double parseSubtitleTime(const QString &text);

#endif // TAROSUBTITLEFORMATRT_H
