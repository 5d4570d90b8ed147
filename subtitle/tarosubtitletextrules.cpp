/*
 * Turns the lines a format reads into times and text: the readers pull lines from the shared line
 * reader, the clock and counted-entry helpers turn captured digit groups into seconds, and the
 * block reader joins what follows. Each read moves the reader on, so a format reads an entry's
 * timing line before its text block.
 */
#include "subtitle/tarosubtitletextrules.h"

#include <algorithm>

const double kSubtitleLongestGap = 4.0;

QString unquote(const QString &text)
{
    const QString trimmed = text.trimmed();
    // A lone quote mark is both first and last character; the length check keeps it as text.
    if (trimmed.size() >= 2) {
        const QChar first = trimmed.at(0);
        if ((first == QLatin1Char('"') || first == QLatin1Char('\''))
            && trimmed.at(trimmed.size() - 1) == first)
            return trimmed.mid(1, trimmed.size() - 2);
    }
    return trimmed;
}

void joinSubtitleLine(QString &text, const QString &line)
{
    // Empty lines at the start leave no trace: "" then "a" gives "a".
    if (!text.isEmpty())
        text += QLatin1Char('\n');
    text += line;
}

int subtitleDigits(const QStringRef &digits)
{
    bool ok = false;
    const int value = digits.toInt(&ok, 10);
    // An empty group also fails to convert, so an hours group that matched nothing adds 0.
    return ok ? value : 0;
}

double subtitleClock(const QStringRef &hours, const QStringRef &minutes, const QStringRef &seconds,
    const QStringRef &fraction)
{
    double time
        = subtitleDigits(hours) * 3600.0 + subtitleDigits(minutes) * 60.0 + subtitleDigits(seconds);
    if (!fraction.isEmpty()) {
        // Leading zeros keep their weight: "05" becomes ".05", not 5 tenths.
        QString decimal = QStringLiteral(".");
        decimal.append(fraction);
        time += decimal.toDouble();
    }
    return time;
}

double subtitleClock(const QRegularExpressionMatch &match, int first, bool withFraction)
{
    return subtitleClock(match.capturedRef(first), match.capturedRef(first + 1),
        match.capturedRef(first + 2), withFraction ? match.capturedRef(first + 3) : QStringRef());
}

double subtitleDurationUntil(double start, double next)
{
    return std::min(next - start, kSubtitleLongestGap);
}

bool readMatchingLine(TaroSubtitleLineReader &reader, const QRegularExpression &pattern,
    QRegularExpressionMatch &match)
{
    for (;;) {
        const QString line = reader.readLine();
        // Only a null line means the end; a blank one is merely empty and is skipped like any
        // other mismatch.
        if (line.isNull())
            return false;
        match = pattern.match(line);
        if (match.hasMatch())
            return true;
    }
}

bool readCountedEntry(TaroSubtitleLineReader &reader, const QRegularExpression &pattern,
    double unitsPerSecond, QRegularExpressionMatch &match, double &start, double &end)
{
    if (!readMatchingLine(reader, pattern, match))
        return false;
    // The double divisor keeps fractions: 15 at 10 units per second is 1.5.
    start = subtitleDigits(match.capturedRef(1)) / unitsPerSecond;
    end = subtitleDigits(match.capturedRef(2)) / unitsPerSecond;
    return true;
}

QString readSubtitleBlock(TaroSubtitleLineReader &reader)
{
    QString text;
    readSubtitleBlock(reader, text, [](const QString &line) { return line; });
    return text;
}
