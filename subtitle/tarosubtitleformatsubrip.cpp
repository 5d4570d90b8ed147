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
    for (;;) {
        const QString line = reader.readLine();
        if (line.isNull())
            return false;
        if (!counter.match(line).hasMatch())
            continue;
        const QString timeLine = reader.readLine();
        if (timeLine.isNull())
            return false;
        const QRegularExpressionMatch m = times.match(timeLine);
        if (!m.hasMatch())
            continue; // the counter and the line after it are lost
        const double start
            = subtitleClock(m.capturedRef(1), m.capturedRef(2), m.capturedRef(3), m.capturedRef(4));
        const double end
            = subtitleClock(m.capturedRef(5), m.capturedRef(6), m.capturedRef(7), m.capturedRef(8));
        QVariantMap properties;
        QString text;
        for (QString next = reader.readLine(); !next.isEmpty(); next = reader.readLine())
            joinSubtitleLine(text, ssaTextToHtml(next, properties, false));
        item = TaroSubtitleItem::fromText(start, end - start, index, text, properties);
        return true;
    }
}
