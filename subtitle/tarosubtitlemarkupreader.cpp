/*
 * Cuts markup into tokens on demand: each nextToken call scans on from the current position,
 * gathers text until something ends it, and leaves the position behind what it returned. Start
 * tags go through parseTag, a small state machine that fills the tag name and the attributes. Both
 * stay set while text and comments are read, so a caller can still ask for them after later
 * tokens. unreadToken steps back to the last start tag, whatever was read since.
 */
#include "subtitle/tarosubtitlemarkupreader.h"

#include <QRegularExpression>

namespace {

const QString kCommentOpen = QStringLiteral("!--");
const QString kCommentClose = QStringLiteral("-->");
// "<" + "!--": where a comment's text begins.
const int kCommentOpenLength = 4;

bool isTagBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r')
        || c == QLatin1Char('\n');
}

// A character code of an entity; "?" when its digits do not read.
QString entityCharacter(const QString &digits, int base)
{
    bool ok = false;
    const uint code = digits.toUInt(&ok, base);
    if (!ok)
        return QStringLiteral("?");
    return QString(QChar(ushort(code & 0xFFFF)));
}

} // namespace

QString decodeHtmlEntities(const QString &text, int position, int *length)
{
    // "^" anchors at the start of the whole text, not at the position.
    static const QRegularExpression entity(QStringLiteral("^(&#?[0-9A-Za-z_]+;)"));
    *length = 0;
    const QRegularExpressionMatch match = entity.match(text, position);
    if (!match.hasMatch())
        return QString();
    const QString written = match.captured(1);
    *length = written.size();
    const QString lower = written.toLower();
    if (lower == QLatin1String("&nbsp;"))
        return QString(QChar(0x00A0));
    if (lower == QLatin1String("&amp;"))
        return QStringLiteral("&");
    if (lower == QLatin1String("&lt;"))
        return QStringLiteral("<");
    if (lower == QLatin1String("&gt;"))
        return QStringLiteral(">");
    if (lower == QLatin1String("&apos;"))
        return QStringLiteral("'");
    if (lower == QLatin1String("&quot;"))
        return QStringLiteral("\"");
    // "&#xe9;" leaves "xe9", whose "x" is cut off before reading base 16; "&#233;" leaves "233".
    // The hexadecimal form is tested first because it also starts with "&#".
    const QString digits = lower.mid(2, lower.size() - 3); // between "&#" and ";"
    if (lower.startsWith(QLatin1String("&#x")))
        return entityCharacter(digits.mid(1), 16);
    if (lower.startsWith(QLatin1String("&#")))
        return entityCharacter(digits, 10);
    // An unknown name such as "&copy;" comes back unchanged but with its full length, so the
    // caller steps over it in one go.
    return written;
}

void TaroSubtitleMarkupReader::setText(const QString &text)
{
    m_text = text;
    m_position = 0;
    // This position belongs to the old text; kept, it would turn tags of the new one into plain
    // text.
    m_noCloseFrom = -1;
    m_tokenStart = 0;
    resetToken();
}

void TaroSubtitleMarkupReader::resetToken()
{
    m_tagName.clear();
    m_tokenText.clear();
    m_pendingEnd = false;
    m_attributes.clear();
}

void TaroSubtitleMarkupReader::unreadToken()
{
    // Clearing the token also drops a pending end tag, which would otherwise come out before the
    // start tag is read again.
    m_position = m_tokenStart;
    resetToken();
}

QString TaroSubtitleMarkupReader::attribute(const QString &name, const QString &defaultValue) const
{
    return m_attributes.value(name.toLower(), defaultValue);
}

void TaroSubtitleMarkupReader::addHtmlTag(const QString &name)
{
    m_htmlTags.insert(name.toLower());
}

TaroSubtitleMarkupReader::TokenKind TaroSubtitleMarkupReader::nextToken()
{
    // The end of a self-closing tag takes no characters; name and attributes are still those of
    // its start tag.
    if (m_pendingEnd) {
        m_pendingEnd = false;
        return EndTag;
    }
    m_tokenText.clear();
    QString text;
    const int size = m_text.size();
    while (m_position < size) {
        const QChar c = m_text.at(m_position);
        if (c == QLatin1Char('&')) {
            int length = 0;
            const QString decoded = decodeHtmlEntities(m_text, m_position, &length);
            if (length > 0) {
                text += decoded;
                m_position += length;
            } else {
                // A bare "&" is kept as text: "Fish & chips" gives "Fish &" and then " chips".
                text += c;
                ++m_position;
            }
            // Every "&" ends a text token.
            m_tokenText = text;
            return Text;
        }
        if (c != QLatin1Char('<')) {
            if (c != QLatin1Char('\r'))
                text += c;
            ++m_position;
            continue;
        }
        // In "a < b < c" the search at 2 fails and is remembered, so the "<" at 6 is taken as text
        // without searching. A position before the remembered one is searched afresh.
        const int close = m_noCloseFrom >= 0 && m_position >= m_noCloseFrom
            ? -1
            : m_text.indexOf(QLatin1Char('>'), m_position);
        if (close < 0) {
            if (m_noCloseFrom < 0 || m_position < m_noCloseFrom)
                m_noCloseFrom = m_position;
            text += c;
            ++m_position;
            continue;
        }
        const QString inside = m_text.mid(m_position + 1, close - m_position - 1);
        if (inside.isEmpty()) {
            text += QLatin1String("<>");
            m_position = close + 1;
            continue;
        }
        // Text goes out before the tag is looked at, with the position still on its "<", so the
        // next call reads the tag. With "b" kept, "Hi <b>you</b>" therefore gives the texts "Hi ",
        // "<b>you" and "</b>".
        if (!text.isEmpty()) {
            m_tokenText = text;
            return Text;
        }
        if (inside.startsWith(kCommentOpen)) {
            const int textStart = m_position + kCommentOpenLength;
            // The ">" found above may lie inside the comment, as in "<!-- a > b -->", so the
            // closing mark gets its own search.
            const int end = m_text.indexOf(kCommentClose, m_position);
            if (end < 0) {
                m_tokenText = m_text.mid(textStart);
                m_position = size;
            } else {
                // "<!-->" closes where it opens: a comment without text.
                m_tokenText = end > textStart ? m_text.mid(textStart, end - textStart) : QString();
                m_position = end + kCommentClose.size();
            }
            return Comment;
        }
        if (inside.startsWith(QLatin1Char('/'))) {
            const QString name = inside.mid(1).toLower();
            if (m_htmlTags.contains(name)) {
                text += m_text.midRef(m_position, close - m_position + 1);
                m_position = close + 1;
                continue;
            }
            m_position = close + 1;
            // An end tag that matches the last name keeps the attributes of its start tag; any
            // other name must not inherit them.
            if (name != m_tagName) {
                m_tagName = name;
                m_attributes.clear();
            }
            return EndTag;
        }
        // parseTag overwrites the name and attributes, so they are put back when the tag turns out
        // to be a kept one: to the caller that is only text.
        const QString previousName = m_tagName;
        const QHash<QString, QString> previousAttributes = m_attributes;
        const bool selfClosing = parseTag(inside);
        if (m_htmlTags.contains(m_tagName)) {
            m_tagName = previousName;
            m_attributes = previousAttributes;
            text += m_text.midRef(m_position, close - m_position + 1);
            m_position = close + 1;
            continue;
        }
        // Only returned start tags set this, so unreadToken never lands on a kept tag or a
        // comment.
        m_tokenStart = m_position;
        m_position = close + 1;
        m_pendingEnd = selfClosing;
        return StartTag;
    }
    if (text.isEmpty())
        return End;
    m_tokenText = text;
    return Text;
}

bool TaroSubtitleMarkupReader::parseTag(const QString &inside)
{
    // With font color="red" size=3, the blank ends the tag name, "=" turns the word "color" into
    // the attribute name, the closing quote stores "red", and the end of the input stores "3".
    enum State { TagName, AttributeName, Value };
    m_tagName.clear();
    m_attributes.clear();
    const bool selfClosing = inside.endsWith(QLatin1Char('/'));
    // The closing slash is left out of the scan, or "br/" would be named with it.
    const int end = selfClosing ? inside.size() - 1 : inside.size();
    State state = TagName;
    QChar quote; // null when no quote is open
    QString word;
    QString attributeName;
    for (int i = 0; i < end; ++i) {
        const QChar c = inside.at(i);
        if (isTagBlank(c)) {
            if (!quote.isNull()) {
                word += c;
            } else if (state == TagName) {
                if (!word.isEmpty()) {
                    m_tagName = word.toLower();
                    word.clear();
                    state = AttributeName;
                }
            } else if (state == AttributeName) {
                if (!word.isEmpty()) {
                    // The name is remembered across blanks, so color = "red" still stores its
                    // value when the quote closes.
                    attributeName = word.toLower();
                    word.clear();
                }
            } else {
                // Outside quotes a blank ends the value, and the next word is a name again.
                m_attributes.insert(attributeName, word);
                word.clear();
                attributeName.clear();
                state = AttributeName;
            }
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            if (quote.isNull()) {
                quote = c;
                word.clear();
            } else if (quote == c) {
                m_attributes.insert(attributeName, word);
                word.clear();
                quote = QChar();
                // No blank is needed after a closing quote: a="1"b="2" gives both attributes.
                state = AttributeName;
            } else {
                // The other kind of quote belongs to the value, like the apostrophe in "it's".
                word += c;
            }
        } else if (c == QLatin1Char('&')) {
            if (state == Value) {
                int length = 0;
                const QString decoded = decodeHtmlEntities(inside, i, &length);
                if (length > 0) {
                    word += decoded;
                    i += length - 1;
                } else {
                    word += c;
                }
            }
        } else if (c == QLatin1Char('=')) {
            if (!quote.isNull()) {
                word += c;
            } else if (state == AttributeName && !word.isEmpty()) {
                attributeName = word.toLower();
                word.clear();
                state = Value;
            }
        } else {
            word += c;
        }
    }
    // The last word has no blank behind it to end it: the whole name in "b", or a final unquoted
    // value. A word still waiting for its "=" is dropped.
    if (!word.isEmpty()) {
        if (state == TagName)
            m_tagName = word.toLower();
        else if (state == Value)
            m_attributes.insert(attributeName, word);
    }
    return selfClosing;
}
