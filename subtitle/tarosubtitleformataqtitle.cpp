#include "subtitle/tarosubtitleformataqtitle.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// Without an end time, an entry lasts until the next one but never longer than this.
const double kLongest = 4.0;

} // namespace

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
    for (;;) {
        const QString line = reader.readLine();
        if (line.isNull())
            return false;
        m = timeLine.match(line);
        if (m.hasMatch())
            break;
    }
    const double start = subtitleDigits(m.capturedRef(1)) / 1000.0;
    QString text;
    for (QString line = reader.readLine(); !line.isEmpty(); line = reader.readLine())
        joinSubtitleLine(text, line);
    double duration = kLongest;
    const QString line = reader.readLine();
    if (!line.isNull()) {
        const QRegularExpressionMatch next = timeLine.match(line);
        if (next.hasMatch())
            duration = std::min(subtitleDigits(next.capturedRef(1)) / 1000.0 - start, kLongest);
        reader.unreadLine();
    }
    item = TaroSubtitleItem::fromText(start, duration, index, text, QVariantMap());
    return true;
}
