/*
 * Turns each "-->> milliseconds" line and its text block into one item. The format gives no end
 * times, so readItem looks one line past the block for the next start and then puts that line
 * back.
 */
#include "subtitle/tarosubtitleformataqtitle.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

const char TaroSubtitleFormatAQTitle::kName[] = "aqtitle";

QString TaroSubtitleFormatAQTitle::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatAQTitle::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression timeLine(QStringLiteral("^-->> (\\d+)$"));
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    if (!readMatchingLine(reader, timeLine, m))
        return false;
    const double start = subtitleDigits(m.capturedRef(1)) / 1000.0;
    const QString text = readSubtitleBlock(reader);
    // Stays in force at the end of the data or when the line after the block is no time line.
    double duration = kSubtitleLongestGap;
    const QString line = reader.readLine();
    if (!line.isNull()) {
        const QRegularExpressionMatch next = timeLine.match(line);
        if (next.hasMatch())
            duration = subtitleDurationUntil(start, subtitleDigits(next.capturedRef(1)) / 1000.0);
        reader.unreadLine();
    }
    item = TaroSubtitleItem::fromText(start, duration, index, text, QVariantMap());
    return true;
}
