/*
 * Reads entries whose end is known only from the time line of the next one. Both methods look one
 * line ahead and put a time line back with unreadLine, so that the following readItem call finds
 * it as its own start.
 */
#include "subtitle/tarosubtitleformatsubrip09.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

namespace {

const QRegularExpression &timeLine()
{
    static const QRegularExpression pattern(QStringLiteral("^\\[(\\d+):(\\d+):(\\d+)\\]$"));
    return pattern;
}

} // namespace

const char TaroSubtitleFormatSubRip09::kName[] = "subrip09";

QString TaroSubtitleFormatSubRip09::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatSubRip09::readHeader(TaroSubtitleLineReader &reader)
{
    if (reader.atEnd())
        return false;
    for (QString line = reader.readLine(); !line.isNull(); line = reader.readLine()) {
        if (timeLine().match(line).hasMatch()) {
            reader.unreadLine();
            return true;
        }
    }
    // Without a single time line the header is refused, and all of the input has been consumed.
    return false;
}

bool TaroSubtitleFormatSubRip09::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    if (!readMatchingLine(reader, timeLine(), m))
        return false;
    const double start = subtitleClock(m, 1, false);
    // Stays in force for the last entry, which has no time line after it.
    double duration = kSubtitleLongestGap;
    QString text;
    for (QString line = reader.readLine(); !line.isNull(); line = reader.readLine()) {
        const QRegularExpressionMatch next = timeLine().match(line);
        if (next.hasMatch()) {
            // For "[00:00:10]", a text line and "[00:00:13]", the duration is worked out from 10
            // and 13. Two time lines in a row give an item with empty text.
            duration = subtitleDurationUntil(start, subtitleClock(next, 1, false));
            reader.unreadLine();
            break;
        }
        joinSubtitleLine(text, line);
    }
    item = TaroSubtitleItem::fromText(start, duration, index, text, QVariantMap());
    return true;
}
