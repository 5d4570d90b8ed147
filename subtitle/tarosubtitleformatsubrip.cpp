/*
 * Reads SubRip entries one per readItem call, straight from the line reader. Only the reader's
 * position carries over between calls, so entries have to be read in order.
 */
#include "subtitle/tarosubtitleformatsubrip.h"

#include "subtitle/tarossaoverride.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

const char TaroSubtitleFormatSubRip::kName[] = "srt";

QString TaroSubtitleFormatSubRip::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatSubRip::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression counter(QStringLiteral("^\\d+\\s*$"));
    static const QRegularExpression times(QStringLiteral(
        "^(\\d+):(\\d+):(\\d+)[,.:](\\d+)\\s+-->\\s+(\\d+):(\\d+):(\\d+)[,.:](\\d+)\\s*$"));
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    // A line of digits may also be ordinary text, so a counter is accepted only when a time line
    // follows directly. Otherwise the search goes on to the next counter.
    for (;;) {
        if (!readMatchingLine(reader, counter, m))
            return false;
        const QString timeLine = reader.readLine();
        if (timeLine.isNull())
            return false;
        m = times.match(timeLine);
        if (m.hasMatch())
            break;
        // the counter and the line after it are lost
    }
    // Groups 1 to 4 hold the start and 5 to 8 the end; the flag is true because each has a fourth,
    // fractional group.
    const double start = subtitleClock(m, 1, true);
    const double end = subtitleClock(m, 5, true);
    QVariantMap properties;
    QString text;
    // The map is captured by reference, so what the override tags of any line put into it reaches
    // the item made below.
    readSubtitleBlock(reader, text,
        [&properties](const QString &line) { return ssaTextToHtml(line, properties, false); });
    item = TaroSubtitleItem::fromText(start, end - start, index, text, properties);
    return true;
}
