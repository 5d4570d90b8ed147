#include "subtitle/tarosubtitletextrules.h"

QString unquote(const QString &text)
{
    const QString trimmed = text.trimmed();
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
    if (!text.isEmpty())
        text += QLatin1Char('\n');
    text += line;
}

int subtitleDigits(const QStringRef &digits)
{
    bool ok = false;
    const int value = digits.toInt(&ok, 10);
    return ok ? value : 0;
}

double subtitleClock(const QStringRef &hours, const QStringRef &minutes, const QStringRef &seconds,
    const QStringRef &fraction)
{
    double time
        = subtitleDigits(hours) * 3600.0 + subtitleDigits(minutes) * 60.0 + subtitleDigits(seconds);
    if (!fraction.isEmpty()) {
        QString decimal = QStringLiteral(".");
        decimal.append(fraction);
        time += decimal.toDouble();
    }
    return time;
}
