/*
 * Reads JacoSub entries by joining lines that end in a backslash and testing the joined text
 * against a pattern of two clocks and a text. readItem then strips brace comments and the
 * directive word and passes the rest to jacoSubDirectivesToHtml, which rewrites the backslash
 * codes as HTML in one pass from left to right. Nothing is kept between entries.
 */
#include "subtitle/tarosubtitleformatjacosub.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>

const char TaroSubtitleFormatJacoSub::kName[] = "jacosub";

QString TaroSubtitleFormatJacoSub::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatJacoSub::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression entry(
        QStringLiteral("^(\\d+):(\\d+):(\\d+)\\.(\\d+) (\\d+):(\\d+):(\\d+)\\.(\\d+) (.+)$"));
    static const QRegularExpression comment(QStringLiteral("\\{[^}]+\\}"));
    static const QRegularExpression directive(QStringLiteral("^\\S+\\s+(.+)"));
    if (reader.atEnd())
        return false;
    QString text;
    QRegularExpressionMatch m;
    for (;;) {
        const QString line = reader.readLine();
        if (line.isNull())
            return false; // a continuation cut off by the end is lost
        if (!text.isEmpty())
            text += QLatin1Char(' ');
        // The backslash must be the very last character. A line ending in "Hello\" and a next line
        // "world" join as "Hello world".
        if (line.endsWith(QLatin1Char('\\'))) {
            text += line.left(line.size() - 1).trimmed();
            continue;
        }
        text += line.trimmed();
        m = entry.match(text);
        if (m.hasMatch())
            break;
        // No entry, so it is dropped: the pattern is anchored at the start, and leftover text
        // would keep the next line from matching.
        text.clear();
    }
    const double start = subtitleClock(m, 1, true);
    const double end = subtitleClock(m, 5, true);
    QString rest = m.captured(9).remove(comment);
    // The pattern has eaten one blank after the end time, so a second blank means that there is no
    // directive word. Otherwise the first word goes: "D Hello" becomes "Hello", while a lone word
    // has no text after it and stays.
    if (rest.startsWith(QLatin1Char(' ')))
        rest.remove(0, 1);
    else
        rest.replace(directive, QStringLiteral("\\1"));
    item = TaroSubtitleItem::fromText(
        start, end - start, index, jacoSubDirectivesToHtml(rest), QVariantMap());
    return true;
}

QString jacoSubDirectivesToHtml(const QString &text)
{
    const QString trimmed = text.trimmed();
    QString out;
    // The order in which \N closes them, innermost first: "\B\IHi\N" holds "IB" by then and ends
    // in "</I></B>".
    QString open; // style letters, newest first
    for (int i = 0; i < trimmed.size(); ++i) {
        const QChar c = trimmed.at(i);
        if (c == QLatin1Char('~')) {
            out += QChar(0x00A0);
            continue;
        }
        // A backslash at the very end has no letter after it and is kept as text.
        if (c != QLatin1Char('\\') || i + 1 == trimmed.size()) {
            out += c;
            continue;
        }
        const QChar d = trimmed.at(++i);
        switch (d.unicode()) {
        case 'B':
        case 'I':
        case 'U':
            out += QStringLiteral("<%1>").arg(d);
            open.prepend(d);
            break;
        case 'b':
        case 'i':
        case 'u': {
            const QChar upper = d.toUpper();
            const int at = open.indexOf(upper);
            if (at >= 0)
                open.remove(at, 1);
            out += QStringLiteral("</%1>").arg(upper);
            break;
        }
        case 'N':
            for (const QChar letter : qAsConst(open))
                out += QStringLiteral("</%1>").arg(letter);
            open.clear();
            break;
        case 'n':
            out += QLatin1String("<br/>");
            break;
        case 'D':
            // The date of reading, not of showing, in the system's short format.
            out += QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat);
            break;
        case 'T':
            out += QLocale::system().toString(QTime::currentTime(), QLocale::ShortFormat);
            break;
        case 'C':
        case 'F':
            ++i; // the letter and the one character after it
            break;
        default:
            // Any other character stands for itself, so "\~" gives a tilde rather than a hard
            // space.
            out += d;
            break;
        }
    }
    return out;
}
