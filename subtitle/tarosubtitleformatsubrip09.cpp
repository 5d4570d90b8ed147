#include "subtitle/tarosubtitleformatsubrip09.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// Without an end time, an entry lasts until the next one but never longer than this.
const double kLongest = 4.0;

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
    return false;
}

bool TaroSubtitleFormatSubRip09::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    for (;;) {
        const QString line = reader.readLine();
        if (line.isNull())
            return false;
        m = timeLine().match(line);
        if (m.hasMatch())
            break;
    }
    const double start = subtitleClock(m.capturedRef(1), m.capturedRef(2), m.capturedRef(3));
    double duration = kLongest;
    QString text;
    for (QString line = reader.readLine(); !line.isNull(); line = reader.readLine()) {
        const QRegularExpressionMatch next = timeLine().match(line);
        if (next.hasMatch()) {
            duration = std::min(
                subtitleClock(next.capturedRef(1), next.capturedRef(2), next.capturedRef(3))
                    - start,
                kLongest);
            reader.unreadLine();
            break;
        }
        joinSubtitleLine(text, line);
    }
    item = TaroSubtitleItem::fromText(start, duration, index, text, QVariantMap());
    return true;
}
