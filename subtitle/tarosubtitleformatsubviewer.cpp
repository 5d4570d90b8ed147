/*
 * Skips the bracketed header and then reads one entry per readItem call: a time line with start
 * and end, and the text below it. readHeader must run first and leaves the reader at the first
 * line of the entries.
 */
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
        // The first line without a leading bracket is put back, as it may already be a time line.
        // Empty input is accepted too; readItem then returns false.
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
    if (!readMatchingLine(reader, times, m))
        return false;
    const double start = subtitleClock(m, 1, true);
    const double end = subtitleClock(m, 5, true);
    const QString first = reader.readLine();
    // A time line with nothing after it yields no item.
    if (first.isNull())
        return false;
    // "One[br]Two" becomes two lines of text.
    QString text = first.trimmed().replace(QLatin1String("[br]"), QLatin1String("\n"));
    readSubtitleBlock(reader, text, [](const QString &line) { return line.trimmed(); });
    item = TaroSubtitleItem::fromText(start, end - start, index, text, QVariantMap());
    return true;
}
