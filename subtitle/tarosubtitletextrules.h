#ifndef TAROSUBTITLETEXTRULES_H
#define TAROSUBTITLETEXTRULES_H

#include "subtitle/tarosubtitlelinereader.h"

#include <QRegularExpression>
#include <QString>
#include <QStringRef>

// Rules the line-based subtitle formats share.

// Without an end time, an entry lasts until the next one but never longer than this.
extern const double kSubtitleLongestGap;

// PJS and MPL2 count tenths of a second.
const double kTenthsPerSecond = 10.0;

// The text without one pair of matching quotes (double or single) around it, trimmed.
QString unquote(const QString &text);

// Appends a text line, after a line feed when the text so far is not empty.
void joinSubtitleLine(QString &text, const QString &line);

// A digit group as a base-10 int; a group too long for an int counts as 0.
int subtitleDigits(const QStringRef &digits);

// Hours, minutes and seconds in seconds, plus a fraction written without its point ("5",
// "500" give 0.5).
double subtitleClock(const QStringRef &hours, const QStringRef &minutes, const QStringRef &seconds,
    const QStringRef &fraction = QStringRef());

// The clock of groups first to first + 2 (and the fraction in first + 3 when withFraction).
double subtitleClock(const QRegularExpressionMatch &match, int first, bool withFraction);

// From start until the next entry's start, capped at kSubtitleLongestGap (a negative gap stays).
double subtitleDurationUntil(double start, double next);

// Reads lines until one matches the pattern; false when the input ends first.
bool readMatchingLine(TaroSubtitleLineReader &reader, const QRegularExpression &pattern,
    QRegularExpressionMatch &match);

// Reads the lines up to the first empty line or the end of input and joins each, converted,
// to the text.
template <typename Convert>
void readSubtitleBlock(TaroSubtitleLineReader &reader, QString &text, Convert convert)
{
    for (QString line = reader.readLine(); !line.isEmpty(); line = reader.readLine())
        joinSubtitleLine(text, convert(line));
}

// Reads lines until one matches the pattern, whose groups 1 and 2 are digit groups of start and
// end counted in units (unitsPerSecond make a second); false when the input ends first.
bool readCountedEntry(TaroSubtitleLineReader &reader, const QRegularExpression &pattern,
    double unitsPerSecond, QRegularExpressionMatch &match, double &start, double &end);

// The lines up to the first empty line or the end of input, joined as they are.
QString readSubtitleBlock(TaroSubtitleLineReader &reader);

#endif // TAROSUBTITLETEXTRULES_H
