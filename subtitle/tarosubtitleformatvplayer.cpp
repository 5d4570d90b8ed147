#include "subtitle/tarosubtitleformatvplayer.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// Without an end time, an entry lasts until the next one but never longer than this.
const double kLongest = 4.0;

} // namespace

const char TaroSubtitleFormatVPlayer::kName[] = "vplayer";

QString TaroSubtitleFormatVPlayer::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatVPlayer::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression entry(QStringLiteral("^(\\d+):(\\d+):(\\d+):(.+)$"));
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    for (;;) {
        const QString line = reader.readLine();
        if (line.isNull())
            return false;
        m = entry.match(line);
        if (m.hasMatch())
            break;
    }
    const double start = subtitleClock(m.capturedRef(1), m.capturedRef(2), m.capturedRef(3));
    const QString text = m.captured(4).replace(QLatin1Char('|'), QLatin1Char('\n'));
    double duration = kLongest;
    const QString line = reader.readLine();
    const QRegularExpressionMatch next
        = line.isNull() ? QRegularExpressionMatch() : entry.match(line);
    if (next.hasMatch()) {
        duration = std::min(
            subtitleClock(next.capturedRef(1), next.capturedRef(2), next.capturedRef(3)) - start,
            kLongest);
        reader.unreadLine();
    }
    item = TaroSubtitleItem::fromText(start, duration, index, text, QVariantMap());
    return true;
}
