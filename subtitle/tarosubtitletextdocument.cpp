/*
 * Reduces subtitle HTML to a small set of tags before the text document lays it out. One pass from
 * left to right copies text, rewrites kept tags from their names, drops other tags and comments
 * but not the text between them, and turns a "<" that opens nothing into "&lt;". The same pass
 * puts break opportunities into long words. Resource requests are answered with nothing, so layout
 * loads no outside content.
 */
#include "subtitle/tarosubtitletextdocument.h"

#include "subtitle/tarosubtitlelimits.h"

#include <QRegularExpression>
#include <QSet>
#include <QVariant>

namespace {

// What the subtitle formats write; nothing among them names a resource.
bool isKeptTag(const QString &name)
{
    // Lower-case names only; the caller lowers the tag name before asking.
    static const QSet<QString> kept { QStringLiteral("b"), QStringLiteral("i"), QStringLiteral("u"),
        QStringLiteral("s"), QStringLiteral("font"), QStringLiteral("br"), QStringLiteral("sub"),
        QStringLiteral("sup"), QStringLiteral("tt"), QStringLiteral("q") };
    return kept.contains(name);
}

// A break opportunity of no width: a long word wraps there instead of being searched for one.
const QChar kZeroWidthSpace(0x200B);
// Longer than any named or numbered character entity.
const int kLongestEntity = 32;

bool isKeptFontAttribute(const QString &name)
{
    return name == QLatin1String("color") || name == QLatin1String("face")
        || name == QLatin1String("size");
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// The index of the ">" that closes the tag opened at `from`, quoted values skipped; -1 when the
// tag never closes.
int tagEnd(const QString &html, int from)
{
    // A null character means outside quotes. In <font face="a>b"> the first ">" is skipped, and a
    // quote left open runs to the end and gives -1.
    QChar quote;
    for (int i = from + 1; i < html.size(); ++i) {
        const QChar c = html.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
        } else if (c == QLatin1Char('>')) {
            return i;
        }
    }
    return -1;
}

QString quotedValue(const QString &value)
{
    QString escaped = value;
    // A value taken from single quotes may hold a double quote, which would end the rewritten
    // value early. "&" is left alone, so entities already in the value are not escaped twice.
    escaped.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    escaped.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    escaped.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// The kept attributes of a font tag, each written again with a quoted value.
QString fontAttributes(const QString &attributes)
{
    // Groups 2, 3 and 4 are the double-quoted, single-quoted and bare value, of which at most one
    // takes part in a match; an attribute without a value is written with an empty one.
    static const QRegularExpression attribute(QStringLiteral(
        "([A-Za-z_:][-A-Za-z0-9_:.]*)(?:\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+)))?"));
    QString kept;
    auto matches = attribute.globalMatch(attributes);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString name = match.captured(1).toLower();
        if (!isKeptFontAttribute(name))
            continue;
        QString value = match.captured(2);
        if (value.isNull())
            value = match.captured(3);
        if (value.isNull())
            value = match.captured(4);
        kept += QLatin1Char(' ') + name + QLatin1Char('=') + quotedValue(value);
    }
    return kept;
}

} // namespace

TaroSubtitleTextDocument::TaroSubtitleTextDocument() = default;

void TaroSubtitleTextDocument::setSubtitleHtml(const QString &html)
{
    // Text must enter through here; calling setHtml directly would skip the filter.
    setHtml(safeSubtitleHtml(html));
}

QString TaroSubtitleTextDocument::safeSubtitleHtml(const QString &html)
{
    static const QString kLessThan = QStringLiteral("&lt;");
    static const QString kCommentOpen = QStringLiteral("<!--");
    static const QString kCommentClose = QStringLiteral("-->");
    QString safe;
    safe.reserve(html.size());
    // Tags do not reset the count, so a word split by <b> is still measured as one. Entities count
    // by their written characters: "&amp;" adds 5.
    int run = 0; // text characters since the last place a line may break
    int entity = 0; // characters of an entity ("&amp;") read so far; none is broken
    int i = 0;
    while (i < html.size()) {
        const QChar c = html.at(i);
        if (c != QLatin1Char('<')) {
            // A break must not fall before a low surrogate, which would split a character in two,
            // nor inside an entity, whose closing ";" is still covered because the counter is
            // reset after this test.
            if (entity == 0 && run >= kSubtitleUnbrokenRun && !c.isSpace() && !c.isLowSurrogate()) {
                safe += kZeroWidthSpace;
                run = 0;
            }
            safe += c;
            run = c.isSpace() ? 0 : run + 1;
            if (c == QLatin1Char('&') && entity == 0)
                entity = 1;
            else if (entity > 0 && entity < kLongestEntity
                && (c.isLetterOrNumber() || c == QLatin1Char('#')))
                ++entity;
            else
                entity = 0;
            ++i;
            continue;
        }
        const QChar next = i + 1 < html.size() ? html.at(i + 1) : QChar();
        // Must come before the test for "!": a comment may contain ">", and tagEnd would stop at
        // the first one outside quotes. When unclosed, only the "<" is escaped and the rest is
        // scanned as text.
        if (html.midRef(i).startsWith(kCommentOpen)) {
            const int close = html.indexOf(kCommentClose, i + kCommentOpen.size());
            if (close < 0) {
                safe += kLessThan;
                ++i;
            } else {
                i = close + kCommentClose.size();
            }
            continue;
        }
        if (next == QLatin1Char('!') || next == QLatin1Char('?')) {
            const int end = tagEnd(html, i);
            if (end < 0) {
                safe += kLessThan;
                ++i;
            } else {
                i = end + 1;
            }
            continue;
        }
        int nameStart = i + 1;
        const bool closing = next == QLatin1Char('/');
        if (closing)
            ++nameStart;
        // A letter must follow directly, so "a < b" and "<3" keep their "<" as text.
        const int end
            = nameStart < html.size() && isAsciiLetter(html.at(nameStart)) ? tagEnd(html, i) : -1;
        if (end < 0) {
            safe += kLessThan;
            ++i;
            continue;
        }
        int nameEnd = nameStart;
        while (nameEnd < end && (isAsciiLetter(html.at(nameEnd)) || html.at(nameEnd).isDigit()))
            ++nameEnd;
        const QString name = html.mid(nameStart, nameEnd - nameStart).toLower();
        // Without this check "<b:x>" would pass as "b", since the name scan stops at the colon.
        const bool nameEnds
            = nameEnd == end || html.at(nameEnd).isSpace() || html.at(nameEnd) == QLatin1Char('/');
        if (nameEnds && isKeptTag(name)) {
            safe += QLatin1Char('<');
            if (closing)
                safe += QLatin1Char('/');
            // Writing the name afresh loses all attributes except those kept for an opening font
            // tag; "<br/>" becomes "<br>".
            safe += name;
            if (!closing && name == QLatin1String("font"))
                safe += fontAttributes(html.mid(nameEnd, end - nameEnd));
            safe += QLatin1Char('>');
        }
        // Reached for dropped tags too: <a href="x">hi</a> leaves "hi".
        i = end + 1;
    }
    return safe;
}

// QTextDocument asks here for images and style sheets; the invalid variant means nothing is read
// from disk or network, whatever markup gets this far.
QVariant TaroSubtitleTextDocument::loadResource(int, const QUrl &)
{
    return QVariant();
}
