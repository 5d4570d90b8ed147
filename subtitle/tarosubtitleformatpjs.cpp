/*
 * Makes one item from each "start, end, text" line, counted in tenths of a second: 10 and 35 give
 * a start of 1 s and a duration of 2.5 s.
 */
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
    QRegularExpressionMatch m;
    double start;
    double end;
    if (!readCountedEntry(reader, entry, kTenthsPerSecond, m, start, end))
        return false;
    // Trimmed first, so that blanks after the text do not stand between unquote and a closing
    // quote. A "|" breaks the line.
    const QString text
        = unquote(m.captured(3).trimmed()).replace(QLatin1Char('|'), QLatin1Char('\n'));
    item = TaroSubtitleItem::fromText(start, end - start, index, text, QVariantMap());
    return true;
}
