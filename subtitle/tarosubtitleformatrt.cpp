/*
 * Turns RealText markup into timed items by gathering text and cutting it at time tags. readHeader
 * moves the whole input into the markup reader and resets the state, so it must run before
 * readItem, which ignores its own line reader. readItem walks the tokens, keeps the text and the
 * open colours and styles up to date, and returns when a time tag with a start or a closing window
 * tag calls for emitItem. An item is thus complete only once the time that ends it is known.
 */
#include "subtitle/tarosubtitleformatrt.h"

#include "subtitle/tarosubtitlelinereader.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// Text without a time to end it, and text at the window's end, lasts this long.
const double kDefaultDuration = 4.0;
// Each colon-separated field counts sixty of the next.
const double kClockBase = 60.0;

bool isOneOf(const QString &name, std::initializer_list<const char *> names)
{
    // The match is exact, case included.
    return std::any_of(names.begin(), names.end(),
        [&name](const char *candidate) { return name == QLatin1String(candidate); });
}

} // namespace

const char TaroSubtitleFormatRT::kName[] = "rt";

QString TaroSubtitleFormatRT::formatName()
{
    return QString::fromLatin1(kName);
}

QString TaroSubtitleFormatRT::name() const
{
    return formatName();
}

bool TaroSubtitleFormatRT::readHeader(TaroSubtitleLineReader &reader)
{
    const QByteArray rest = reader.readAll();
    // The text ends at the first zero byte, if there is one.
    m_reader.setText(
        QString::fromUtf8(rest.constData(), int(qstrnlen(rest.constData(), uint(rest.size())))));
    m_begin = 0.0;
    m_duration = 0.0;
    m_text.clear();
    m_colours.clear();
    m_styles.clear();
    return true;
}

bool TaroSubtitleFormatRT::readItem(TaroSubtitleLineReader &, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression outerBlanks(QStringLiteral("(^[ \\t]+|[ \\t\\r\\n]+$)"));
    // At the end the text goes: it would only take memory from now on.
    if (m_reader.atEnd()) {
        m_reader.setText(QString());
        return false;
    }
    while (!m_reader.atEnd()) {
        const TaroSubtitleMarkupReader::TokenKind kind = m_reader.nextToken();
        const QString tag = m_reader.tagName();
        switch (kind) {
        case TaroSubtitleMarkupReader::End:
            m_reader.setText(QString());
            return false;
        case TaroSubtitleMarkupReader::StartTag:
            if (tag == QLatin1String("time")) {
                const QString start = m_reader.attribute(QStringLiteral("start"));
                const QString end = m_reader.attribute(QStringLiteral("end"));
                // The new start ends the text gathered before it. emitItem resets m_duration, so
                // this tag's own end has to be stored after the call: start 5 and end 8 leave a
                // begin of 5 s and a duration of 3 s.
                if (!start.isEmpty())
                    item = emitItem(index, parseSubtitleTime(start));
                // Measured from the new start when this tag has one.
                if (!end.isEmpty())
                    m_duration = parseSubtitleTime(end) - m_begin;
                if (!start.isEmpty())
                    return true;
            } else if (isOneOf(tag, { "clear", "br", "hr", "ol", "ul", "li" })) {
                // Only the text goes; colours and styles stay open across a clearing tag.
                m_text.clear();
            } else if (isOneOf(tag, { "font", "tl", "tu" })) {
                // Pushed even when the tag names no colour, so that its closing tag has an entry
                // to take off.
                m_colours << m_reader.attribute(QStringLiteral("color"));
            } else if (isOneOf(tag, { "b", "i", "s", "u" })) {
                m_styles << tag;
            }
            break;
        case TaroSubtitleMarkupReader::EndTag:
            if (isOneOf(tag, { "font", "tl", "tu" })) {
                if (!m_colours.isEmpty())
                    m_colours.removeLast();
            } else if (isOneOf(tag, { "b", "i", "s", "u" })) {
                if (!m_styles.isEmpty())
                    m_styles.removeLast();
            } else if (tag == QLatin1String("window")) {
                item = emitItem(index, m_begin + kDefaultDuration);
                return true;
            }
            break;
        case TaroSubtitleMarkupReader::Text:
            // Blanks at the ends shrink to one rather than none, which keeps the words of
            // neighbouring tokens apart.
            m_text += m_reader.tokenText().replace(outerBlanks, QStringLiteral(" "));
            break;
        case TaroSubtitleMarkupReader::Comment:
            break;
        }
    }
    // The markup ran out with no item made: the caller's item is left as it was, and the next call
    // answers false.
    return true;
}

TaroSubtitleItem TaroSubtitleFormatRT::emitItem(int index, double time)
{
    const double start = m_begin;
    // With a begin of 5 s, an end at 8 s and the next time tag at 12 s, the item lasts 3 s;
    // without that end it lasts 4 s of the 7.
    const double limit = m_duration == 0.0 ? kDefaultDuration : m_duration;
    const double duration = std::min(limit, time - m_begin);
    QString html = m_text;
    if (!m_text.isEmpty()) {
        // From the newest tag to the oldest, so b and then i gives "<b><i>text</i></b>". Both
        // arguments go in at once, which keeps a "%1" in the text itself from being replaced.
        for (int i = m_styles.size() - 1; i >= 0; --i)
            html = QStringLiteral("<%1>%2</%1>").arg(m_styles.at(i), html);
        // Only the newest open tag that names a colour counts, and it goes round the styles.
        for (int i = m_colours.size() - 1; i >= 0; --i) {
            if (!m_colours.at(i).isEmpty()) {
                html = QStringLiteral("<font color=\"%1\">%2</font>").arg(m_colours.at(i), html);
                break;
            }
        }
    }
    m_begin = time;
    m_duration = 0.0;
    return TaroSubtitleItem::fromText(start, duration, index, html, QVariantMap());
}

double parseSubtitleTime(const QString &text)
{
    static const QRegularExpression clock(QStringLiteral("^(\\d+):?(\\d*):?(\\d*)(\\.?\\d*)$"));
    const QRegularExpressionMatch match = clock.match(text);
    if (!match.hasMatch())
        return 0.0;
    // Each further field turns what came before into the next smaller unit: "1:02:03.5" goes from
    // 1 to 62 to 3723 and ends as 3723.5, while "90" alone is plain seconds.
    double seconds = match.captured(1).toDouble();
    const QString minutes = match.captured(2);
    if (!minutes.isEmpty())
        seconds = seconds * kClockBase + minutes.toDouble();
    const QString rest = match.captured(3);
    if (!rest.isEmpty())
        seconds = seconds * kClockBase + rest.toDouble();
    const QString fraction = match.captured(4);
    // "." alone reads as nothing.
    bool ok = false;
    const double part = fraction.toDouble(&ok);
    return seconds + (ok ? part : 0.0);
}
