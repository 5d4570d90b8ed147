#ifndef TAROSUBTITLEMARKUPREADER_H
#define TAROSUBTITLEMARKUPREADER_H

#include <QHash>
#include <QSet>
#include <QString>

// A tolerant tokenizer of HTML-like subtitle markup (SAMI, RealText): start tags with their
// attributes, end tags, text and comments. Tags it is told to keep stay inside the text as raw
// markup. Never fails: a "<" without a ">" is text, an unclosed comment runs to the end. A plain
// value owned by its format; no locks.
class TaroSubtitleMarkupReader
{
public:
    enum TokenKind { End = 0, StartTag = 1, EndTag = 2, Text = 3, Comment = 4 };

    // Starts over on the text; the kept tags stay.
    void setText(const QString &text);
    TokenKind nextToken();
    // The last start tag is read again by the next nextToken.
    void unreadToken();

    QString attribute(const QString &name, const QString &defaultValue = QString()) const;
    QString tokenText() const { return m_tokenText; }
    // Lower case name of the last start or end tag.
    QString tagName() const { return m_tagName; }
    QHash<QString, QString> attributes() const { return m_attributes; }
    // A tag of this name stays in text tokens as written.
    void addHtmlTag(const QString &name);

    // Reads the inside of a start tag (between "<" and ">") into the tag name and attributes;
    // true when it is self-closing (ends with "/"). Attributes without a value are dropped.
    bool parseTag(const QString &inside);

    int position() const { return m_position; }
    bool atEnd() const { return m_position >= m_text.size(); }

private:
    void resetToken();

    QString m_text;
    int m_position = 0;
    // No ">" follows this position (-1: not known yet); a text of many "<" and no ">" is then
    // read in one pass, not searched to its end at every "<".
    int m_noCloseFrom = -1;
    int m_tokenStart = 0; // the "<" of the last start tag returned
    QString m_tagName;
    bool m_pendingEnd = false; // the last start tag closed itself: its end tag comes next
    QString m_tokenText;
    QHash<QString, QString> m_attributes; // names in lower case, values as written
    QSet<QString> m_htmlTags; // lower case
};

// The character of the HTML entity at the position ("&amp;", "&#233;", "&#xE9;") and the number
// of characters it takes in length; 0 and an empty text when there is none. The entity pattern
// is anchored at the start of the whole text, so only an entity that opens the text is found:
// everywhere else entities stay in the text for the HTML conversion.
QString decodeHtmlEntities(const QString &text, int position, int *length);

#endif // TAROSUBTITLEMARKUPREADER_H
