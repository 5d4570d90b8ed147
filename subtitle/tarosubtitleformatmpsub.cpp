/*
 * Reads entries whose two numbers are the wait since the previous entry's end and the duration, so
 * start times exist only as a running sum. readHeader sets the unit and puts the sum at zero, so
 * it must run before readItem. Entries must be read once each and in file order, since each one
 * moves the start of those after it.
 */
#include "subtitle/tarosubtitleformatmpsub.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QRegularExpression>

namespace {

const QRegularExpression &entryLine()
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+\\.?\\d*)\\s+(\\d+\\.?\\d*)$"));
    return pattern;
}

} // namespace

const char TaroSubtitleFormatMPSub::kName[] = "mpsub";

QString TaroSubtitleFormatMPSub::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatMPSub::readHeader(TaroSubtitleLineReader &reader)
{
    static const QRegularExpression frames(QStringLiteral("^FORMAT=(\\d+\\.?\\d*)"));
    m_timeUnit = 1.0;
    m_position = 0.0;
    for (QString line = reader.readLine(); !line.isNull(); line = reader.readLine()) {
        if (line.startsWith(QLatin1String("FORMAT=TIME"))) {
            m_timeUnit = 1.0;
            continue;
        }
        const QRegularExpressionMatch m = frames.match(line);
        if (m.hasMatch()) {
            // A rate of 0 counts nothing; the unit stays what it was.
            const double rate = m.capturedRef(1).toDouble();
            if (rate > 0.0)
                m_timeUnit = 1.0 / rate;
            continue;
        }
        if (entryLine().match(line).hasMatch()) {
            // The first entry has to stay for readItem, as its wait counts toward every later
            // start.
            reader.unreadLine();
            return true;
        }
    }
    return false;
}

bool TaroSubtitleFormatMPSub::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    if (!readMatchingLine(reader, entryLine(), m))
        return false;
    // With FORMAT=25 a unit is 0.04 s: "50 100" after an end at 10 s starts at 12 s, lasts 4 s and
    // leaves the position at 16 s.
    m_position += m.capturedRef(1).toDouble() * m_timeUnit;
    const double start = m_position;
    const double duration = m.capturedRef(2).toDouble() * m_timeUnit;
    m_position += duration;
    const QString text = readSubtitleBlock(reader);
    item = TaroSubtitleItem::fromText(start, duration, index, text, QVariantMap());
    return true;
}
