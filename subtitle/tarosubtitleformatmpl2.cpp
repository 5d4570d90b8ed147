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
        item = TaroSubtitleItem::fromText(
            start, end - start, index, microDvdTagsToHtml(m.captured(3)), QVariantMap());
        return true;
    }
}
