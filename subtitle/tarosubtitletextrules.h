#ifndef TAROSUBTITLETEXTRULES_H
#define TAROSUBTITLETEXTRULES_H

#include <QString>
#include <QStringRef>

// Rules the line-based subtitle formats share.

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

#endif // TAROSUBTITLETEXTRULES_H
