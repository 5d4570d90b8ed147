/*
 * Rewrites subtitle text in one left-to-right scan: findBlock locates each override block, plain
 * text between blocks is copied, and every part of a block either emits tags or updates local
 * state. Opened tags put their closing tag at the front of a pending list, which resets use up.
 * Outline and back colours, scales and position are gathered over the whole text and stored as
 * properties only after the scan, while alignment is stored at once. Entities or backslash escapes
 * are converted last, once the blocks and their own backslashes are gone.
 */
#include "subtitle/tarossaoverride.h"

#include "subtitle/tarosubtitleitem.h"

#include <QPoint>
#include <QRegularExpression>
#include <QStringList>

#include <cstring>

namespace {

// Besides setting the alpha byte, this makes every parsed colour non-zero, so even black
// (0xFF000000) occupies a Colour for good.
const uint kOpaque = 0xFF000000u;
const QString kCloseFont = QStringLiteral("</font>");
// Compared with the whole part, so an r followed by a style name is not taken as a reset.
const QString kResetPart = QStringLiteral("r");

// Compiled once, on first use, then only read. A part is the whole tag: \z, as a "$" would also
// let a part end in a line feed.
struct Patterns
{
    QRegularExpression colour { QStringLiteral("^(\\d?)[cC]&[hH]([0-9a-fA-F]{1,8})&?\\z") };
    QRegularExpression colourReset { QStringLiteral("^(\\d?)[cC]\\z") };
    QRegularExpression alignment { QStringLiteral("^a(n?)(\\d{1,2})\\z") };
    QRegularExpression scaleX { QStringLiteral("^fscx(\\d+)\\z") };
    QRegularExpression scaleY { QStringLiteral("^fscy(\\d+)\\z") };
    QRegularExpression position { QStringLiteral("^pos\\((\\d+),(\\d+)\\)\\z") };
    QRegularExpression brokenLine { QStringLiteral("<[Bb][Rr]/?>\\r?\\n") };
};

const Patterns &patterns()
{
    // The language lets one thread build a function-local static while others wait, which the
    // re-entrancy of ssaTextToHtml relies on.
    static const Patterns compiled;
    return compiled;
}

// The digit of a colour tag; none counts as 0, and only ASCII digits name a colour.
int colourDigit(const QString &captured)
{
    if (captured.isEmpty())
        return 0;
    const QChar digit = captured.at(0);
    return digit >= QLatin1Char('0') && digit <= QLatin1Char('9') ? digit.unicode() - '0' : -1;
}

// Whether a digit group is at least 1, however long it is.
bool isPositive(const QStringRef &digits)
{
    for (const QChar digit : digits) {
        if (digit != QLatin1Char('0'))
            return true;
    }
    return false;
}

// Numbers too long for an int read as 0, as a malformed number should.
int number(const QString &digits)
{
    bool ok = false;
    const int value = digits.toInt(&ok);
    return ok ? value : 0;
}

// One style-wide colour gathered over the text. After a reset set is false but value stays
// non-zero, so no property is written and no later tag can bring one back.
struct Colour
{
    uint value = 0;
    bool set = false;

    // Only the first colour of the text can count: a reset keeps the value, so a later tag
    // finds it non-zero.
    void take(uint colour)
    {
        if (!set && value == 0) {
            value = colour;
            set = true;
        }
    }
};

// The next override block at or after from: a "{", at least one character that is not "}", and
// the "}" after them. Found by hand, as the pattern \{([^}]+)\} would find it; false when none.
bool findBlock(const QString &text, int from, int &open, int &close)
{
    for (open = text.indexOf(QLatin1Char('{'), from); open >= 0;
         open = text.indexOf(QLatin1Char('{'), open + 1)) {
        close = text.indexOf(QLatin1Char('}'), open + 1);
        // Without a "}" after this "{", a later "{" cannot have one either, so the search ends.
        if (close < 0)
            return false;
        // An empty "{}" is no block: the scan moves to the next "{" and the pair stays in the
        // text.
        if (close > open + 1)
            return true;
    }
    return false;
}

// A style part (b, i, u or s and only ASCII digits, as ^([bBiIuUsS])(\d+)$): its lower-case
// letter, or a null char.
QChar styleLetter(const QStringRef &part)
{
    if (part.size() < 2)
        return QChar();
    const char16_t first = part.at(0).unicode();
    // strchr also finds the terminating null of its string, so a null character has to be ruled
    // out separately.
    if (first >= 0x80 || !std::strchr("bBiIuUsS", char(first)) || first == 0)
        return QChar();
    const QChar letter = QLatin1Char(char(first | 0x20)); // ASCII lower case
    for (int i = 1; i < part.size(); ++i) {
        if (part.at(i) < QLatin1Char('0') || part.at(i) > QLatin1Char('9'))
            return QChar();
    }
    return letter;
}

// Drops one pending closing tag. As new ones are prepended, the first match is the most recently
// opened; without a match nothing changes.
void removeNewest(QStringList &pending, const QString &closing)
{
    const int at = pending.indexOf(closing);
    if (at >= 0)
        pending.removeAt(at);
}

} // namespace

// Rows count from the bottom: 0 bottom, 1 middle, 2 top. Numpad 8 gives row 7 / 3 = 2 and column 7
// % 3 + 1 = 2, so 0x24, top centre. A 0 from an unreadable number ends at 0x44, bottom centre.
int ssaAlignmentToQt(int value, bool numpad)
{
    int row;
    int column;
    if (numpad) {
        row = (value - 1) / 3;
        column = (value - 1) % 3 + 1;
    } else {
        // The legacy number is a bit field: the low two bits are the column, 4 means top and 8
        // middle. So 10 is column 2 in the middle row, 0x84.
        column = value & 3;
        row = (value & 4) ? 2 : (value >> 3) & 1;
    }
    const int horizontal = column == 1 ? 0x1 : column == 3 ? 0x2 : 0x4;
    const int vertical = row == 2 ? 0x20 : row == 1 ? 0x80 : 0x40;
    return horizontal | vertical;
}

QString ssaTextToHtml(const QString &text, QVariantMap &properties, bool htmlInput)
{
    const Patterns &re = patterns();
    QString out;
    // Most lines hold no block at all; they skip the scan.
    if (!text.contains(QLatin1Char('{'))) {
        out = text;
    } else {
        QStringList pending; // closing tags, newest first
        Colour outline;
        Colour back;
        int scaleXCount = 0;
        int scaleYCount = 0;
        int positionCount = 0;
        int scaleX = 0;
        int scaleY = 0;
        QPoint position;

        out.reserve(text.size() + 16);
        int at = 0;
        while (at < text.size()) {
            // findBlock fills both, but close is only meaningful when it returns true.
            int open;
            int close;
            if (!findBlock(text, at, open, close)) {
                out += text.midRef(at);
                break;
            }
            out += text.midRef(at, open - at);
            at = close + 1;
            // The parts are views into text, not copies. Anything before the first backslash is a
            // part as well and disappears with the block unless it matches a tag.
            const QVector<QStringRef> parts = text.midRef(open + 1, close - open - 1)
                                                  .split(QLatin1Char('\\'), Qt::SkipEmptyParts);
            for (const QStringRef &partRef : parts) {
                // Style parts are by far the most common: they skip the patterns.
                const QChar letter = styleLetter(partRef);
                if (!letter.isNull()) {
                    const QString closing = QLatin1String("</") + letter + QLatin1Char('>');
                    // Any non-zero number opens the tag, so b700 acts like b1, and b0 closes it.
                    if (isPositive(partRef.mid(1))) {
                        pending.prepend(closing);
                        out += QLatin1Char('<');
                        out += letter;
                        out += QLatin1Char('>');
                    } else {
                        removeNewest(pending, closing);
                        out += closing;
                    }
                    continue;
                }
                const QString part = partRef.toString();
                QRegularExpressionMatch m;
                if ((m = re.colour.match(part)).hasMatch()) {
                    // The digits run alpha, blue, green, red, and leading zeros may be missing.
                    // 00FFFF is padded to 0000FFFF, so blue is 00, green FF and red FF, written as
                    // #FFFF00.
                    const QString hex = m.captured(2).rightJustified(8, QLatin1Char('0'));
                    const QStringRef blue = hex.midRef(2, 2);
                    const QStringRef green = hex.midRef(4, 2);
                    const QStringRef red = hex.midRef(6, 2);
                    const uint rgb = kOpaque | (red.toUInt(nullptr, 16) << 16)
                        | (green.toUInt(nullptr, 16) << 8) | blue.toUInt(nullptr, 16);
                    switch (colourDigit(m.captured(1))) {
                    case 0:
                    case 1:
                        pending.prepend(kCloseFont);
                        out += QStringLiteral("<font color=\"#%1%2%3\">").arg(red, green, blue);
                        break;
                    case 3:
                        outline.take(rgb);
                        break;
                    case 4:
                        back.take(rgb);
                        break;
                    default:
                        break;
                    }
                } else if ((m = re.colourReset.match(part)).hasMatch()) {
                    switch (colourDigit(m.captured(1))) {
                    case 0:
                    case 1:
                        removeNewest(pending, kCloseFont);
                        out += kCloseFont;
                        break;
                    case 3:
                        outline.set = false;
                        break;
                    case 4:
                        back.set = false;
                        break;
                    default:
                        break;
                    }
                } else if ((m = re.alignment.match(part)).hasMatch()) {
                    // Written immediately, so the last alignment in the text wins and a reset does
                    // not undo it.
                    properties[TaroSubtitleProperty::alignment]
                        = uint(ssaAlignmentToQt(number(m.captured(2)), !m.captured(1).isEmpty()));
                } else if ((m = re.scaleX.match(part)).hasMatch()) {
                    ++scaleXCount;
                    scaleX = number(m.captured(1));
                } else if ((m = re.scaleY.match(part)).hasMatch()) {
                    ++scaleYCount;
                    scaleY = number(m.captured(1));
                } else if ((m = re.position.match(part)).hasMatch()) {
                    ++positionCount;
                    position = QPoint(number(m.captured(1)), number(m.captured(2)));
                } else if (part == kResetPart) {
                    // Newest first keeps the nesting right: b1 then i1 closes as </i></b>.
                    for (const QString &closing : qAsConst(pending))
                        out += closing;
                    pending.clear();
                    outline.set = false;
                    back.set = false;
                }
            }
        }

        if (outline.set)
            properties[TaroSubtitleProperty::outlineColour] = outline.value;
        if (back.set)
            properties[TaroSubtitleProperty::backColour] = back.value;
        // Scales and position apply to the whole item, so a value is stored only if its tag occurs
        // exactly once; with two, the property is left untouched.
        if (scaleXCount == 1)
            properties[TaroSubtitleProperty::scaleX] = scaleX;
        if (scaleYCount == 1)
            properties[TaroSubtitleProperty::scaleY] = scaleY;
        if (positionCount == 1)
            properties[TaroSubtitleProperty::position] = position;
    }

    if (htmlInput) {
        out.replace(QLatin1String("&nbsp;"), QString(QChar(0x00A0)));
        out.replace(QLatin1String("&amp;"), QLatin1String("&"));
        // Once the text holds a "<", which may belong to a real tag, &lt; stays an entity so that
        // it still shows as a character.
        if (!out.contains(QLatin1Char('<')))
            out.replace(QLatin1String("&lt;"), QLatin1String("<"));
        if (!out.contains(QLatin1Char('>')))
            out.replace(QLatin1String("&gt;"), QLatin1String(">"));
    } else if (out.contains(QLatin1Char('\\'))) {
        out.replace(QLatin1String("\\n"), QLatin1String("\n"));
        out.replace(QLatin1String("\\N"), QLatin1String("\n"));
        out.replace(QLatin1String("\\h"), QString(QChar(0x00A0)));
    }
    // Joins a break tag and the line feed after it into one <br>, which would otherwise count as
    // two breaks. This runs after the escapes, as they may have just produced that line feed.
    if (out.contains(QLatin1Char('\n')))
        out.replace(re.brokenLine, QStringLiteral("<br>"));
    return out;
}
