#include "subtitle/tarosubtitleformatpjs.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

const char TaroSubtitleFormatPJS::kName[] = "pjs";

QString TaroSubtitleFormatPJS::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatPJS::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression entry(QStringLiteral("^(\\d+),\\s*(\\d+),\\s*(.+)$"));
    if (reader.atEnd())
        return false;
    for (;;) {
        const QString line = reader.readLine();
        if (line.isNull())
            return false;
        const QRegularExpressionMatch m = entry.match(line);
        if (!m.hasMatch())
            continue;
        // Tenths of a second.
        const double start = subtitleDigits(m.capturedRef(1)) / 10.0;
        const double end = subtitleDigits(m.capturedRef(2)) / 10.0;
        const QString text
            = unquote(m.captured(3).trimmed()).replace(QLatin1Char('|'), QLatin1Char('\n'));
        item = TaroSubtitleItem::fromText(start, end - start, index, text, QVariantMap());
        return true;
    }
}
