/*
 * Reads one-line entries that state only their start. readItem peeks at the following line to find
 * the end.
 */
#include "subtitle/tarosubtitleformatvplayer.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

const char TaroSubtitleFormatVPlayer::kName[] = "vplayer";

QString TaroSubtitleFormatVPlayer::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatVPlayer::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    // At least one character must follow the third colon, so "0:00:05:" is not an entry.
    static const QRegularExpression entry(QStringLiteral("^(\\d+):(\\d+):(\\d+):(.+)$"));
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    if (!readMatchingLine(reader, entry, m))
        return false;
    const double start = subtitleClock(m, 1, false);
    const QString text = m.captured(4).replace(QLatin1Char('|'), QLatin1Char('\n'));
    double duration = kSubtitleLongestGap;
    const QString line = reader.readLine();
    const QRegularExpressionMatch next
        = line.isNull() ? QRegularExpressionMatch() : entry.match(line);
    // After "0:00:05:Hi", the line "0:00:08:Bye" ends the item and is put back for the next call.
    // Any other line is dropped, and the duration stays at kSubtitleLongestGap.
    if (next.hasMatch()) {
        duration = subtitleDurationUntil(start, subtitleClock(next, 1, false));
        reader.unreadLine();
    }
    item = TaroSubtitleItem::fromText(start, duration, index, text, QVariantMap());
    return true;
}
