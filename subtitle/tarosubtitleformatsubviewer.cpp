#include "subtitle/tarosubtitleformatsubviewer.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

const char TaroSubtitleFormatSubViewer::kName[] = "subviewer";

QString TaroSubtitleFormatSubViewer::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatSubViewer::readHeader(TaroSubtitleLineReader &reader)
{
    for (QString line = reader.readLine(); !line.isNull(); line = reader.readLine()) {
        if (!line.startsWith(QLatin1Char('['))) {
            reader.unreadLine();
            break;
        }
    }
    return true;
}

bool TaroSubtitleFormatSubViewer::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression times(
        QStringLiteral("^(\\d+):(\\d+):(\\d+)\\.(\\d+),(\\d+):(\\d+):(\\d+)\\.(\\d+)\\s*"));
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    for (;;) {
        const QString line = reader.readLine();
        if (line.isNull())
            return false;
        m = times.match(line);
        if (m.hasMatch())
            break;
    }
    const double start
        = subtitleClock(m.capturedRef(1), m.capturedRef(2), m.capturedRef(3), m.capturedRef(4));
    const double end
        = subtitleClock(m.capturedRef(5), m.capturedRef(6), m.capturedRef(7), m.capturedRef(8));
    const QString first = reader.readLine();
    if (first.isNull())
        return false;
    QString text = first.trimmed().replace(QLatin1String("[br]"), QLatin1String("\n"));
    for (QString line = reader.readLine(); !line.isEmpty(); line = reader.readLine())
        joinSubtitleLine(text, line.trimmed());
    item = TaroSubtitleItem::fromText(start, end - start, index, text, QVariantMap());
    return true;
}
