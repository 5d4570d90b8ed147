/*
 * Reads "[start][end]text" lines in tenths of a second and shares MicroDVD's markup conversion. No
 * frame rate is involved, and the end must have digits, so no default duration steps in:
 * "[15][40]Hi" runs from 1.5 s for 2.5 s.
 */
#include "subtitle/tarosubtitleformatmpl2.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

const char TaroSubtitleFormatMPL2::kName[] = "mpl2";

QString TaroSubtitleFormatMPL2::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatMPL2::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression entry(QStringLiteral("^\\[(\\d+)\\]\\[(\\d+)\\](.+)$"));
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    double start;
    double end;
    if (!readCountedEntry(reader, entry, kTenthsPerSecond, m, start, end))
        return false;
    item = TaroSubtitleItem::fromText(
        start, end - start, index, microDvdTagsToHtml(m.captured(3)), QVariantMap());
    return true;
}
