/*
 * Reads "{start}{end}text" lines counted in video frames and turns their markup into HTML.
 * readItem asks the track for its frame rate at each entry and hands it to readCountedEntry, which
 * answers the times. microDvdTagsToHtml works line by line between the "|" marks: it collects the
 * tags of a line apart from its text and puts them round the whole line once that line ends.
 */
#include "subtitle/tarosubtitleformatmicrodvd.h"

#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletextrules.h"
#include "subtitle/tarosubtitletrack.h"

#include <QRegularExpression>

#include <cmath>

namespace {

// An entry without a usable end lasts this long.
const double kDefaultDuration = 4.0;
// Frames a second when the video names no usable rate.
const double kDefaultFrameRate = 25.0;

} // namespace

const char TaroSubtitleFormatMicroDVD::kName[] = "microdvd";

QString TaroSubtitleFormatMicroDVD::name() const
{
    return QString::fromLatin1(kName);
}

bool TaroSubtitleFormatMicroDVD::readItem(
    TaroSubtitleLineReader &reader, int index, TaroSubtitleItem &item)
{
    static const QRegularExpression entry(QStringLiteral("^\\{(\\d+)\\}\\{(\\d*)\\}(.+)$"));
    double rate = track() ? track()->frameRate() : kDefaultFrameRate;
    // NaN would slip through the comparison with zero, hence the separate finite test.
    if (!std::isfinite(rate) || rate <= 0.0)
        rate = kDefaultFrameRate;
    if (reader.atEnd())
        return false;
    QRegularExpressionMatch m;
    double start;
    double end;
    if (!readCountedEntry(reader, entry, rate, m, start, end))
        return false;
    double duration = end - start;
    // An end at or before the start counts as unusable: 10 s to 10 s is shown for 4 s.
    if (duration <= 0.0)
        duration = kDefaultDuration;
    item = TaroSubtitleItem::fromText(
        start, duration, index, microDvdTagsToHtml(m.captured(3)), QVariantMap());
    return true;
}

QString microDvdTagsToHtml(const QString &text)
{
    static const QRegularExpression style(QStringLiteral("^\\{[yY]:([iIbBuUsS])\\}$"));
    static const QRegularExpression colour(
        QStringLiteral("^\\{[cC]:\\$([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})\\}$"));
    QString out;
    // Tags of the current line only. One anywhere in the line covers all of it: "Hi {y:b}you"
    // becomes "<b>Hi you</b>".
    QString opening;
    QString body;
    QString closing;
    int segmentStart = 0;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A slash means italics only as the first character of a line; elsewhere, even right after
        // a tag, it is text.
        if (c == QLatin1Char('/') && i == segmentStart) {
            opening += QLatin1String("<i>");
            closing += QLatin1String("</i>");
        } else if (c == QLatin1Char('|')) {
            // Written even when the body is empty, so blank lines keep their place.
            out += opening + body + closing + QLatin1String("<br/>");
            opening.clear();
            body.clear();
            closing.clear();
            segmentStart = i + 1;
        } else if (c == QLatin1Char('{') && text.indexOf(QLatin1Char('}'), i + 1) > i) {
            // A brace without a closing partner does not get here and stays text. The whole tag is
            // skipped, so one that neither pattern knows vanishes.
            const int end = text.indexOf(QLatin1Char('}'), i + 1);
            const QString tag = text.mid(i, end - i + 1);
            i = end;
            QRegularExpressionMatch m = style.match(tag);
            if (m.hasMatch()) {
                const QString letter = m.captured(1).toLower();
                opening += QStringLiteral("<%1>").arg(letter);
                closing += QStringLiteral("</%1>").arg(letter);
            } else if ((m = colour.match(tag)).hasMatch()) {
                // The file puts blue first, HTML red: "$FF8000" becomes "#0080FF".
                opening += QStringLiteral("<font color=\"#%3%2%1\">")
                               .arg(m.captured(1), m.captured(2), m.captured(3));
                closing += QLatin1String("</font>");
            }
        } else {
            body += c;
        }
    }
    // A last line without text is left out along with its tags.
    if (!body.isEmpty())
        out += opening + body + closing;
    return out;
}
