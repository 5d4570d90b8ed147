#include "subtitle/tarossaoverride.h"

#include "subtitle/tarosubtitleitem.h"

#include <QPoint>
#include <QRegularExpression>
#include <QStringList>

namespace {

const uint kOpaque = 0xFF000000u;
const QString kCloseFont = QStringLiteral("</font>");
const QString kResetPart = QStringLiteral("r");

// Compiled once, on first use, then only read.
struct Patterns
{
    QRegularExpression block { QStringLiteral("\\{([^}]+)\\}") };
    QRegularExpression style { QStringLiteral("^([bBiIuUsS])(\\d+)$") };
    QRegularExpression colour { QStringLiteral("^(\\d?)[cC]&[hH]([0-9a-fA-F]{1,8})&?$") };
    QRegularExpression colourReset { QStringLiteral("^(\\d?)[cC]$") };
    QRegularExpression alignment { QStringLiteral("^a(n?)(\\d{1,2})$") };
    QRegularExpression scaleX { QStringLiteral("^fscx(\\d+)$") };
    QRegularExpression scaleY { QStringLiteral("^fscy(\\d+)$") };
    QRegularExpression position { QStringLiteral("^pos\\((\\d+),(\\d+)\\)$") };
    QRegularExpression brokenLine { QStringLiteral("<[Bb][Rr]/?>\\r?\\n") };
};

const Patterns &patterns()
{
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
bool isPositive(const QString &digits)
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

void removeNewest(QStringList &pending, const QString &closing)
{
    const int at = pending.indexOf(closing);
    if (at >= 0)
        pending.removeAt(at);
}

} // namespace

int ssaAlignmentToQt(int value, bool numpad)
{
    int row;
    int column;
    if (numpad) {
        row = (value - 1) / 3;
        column = (value - 1) % 3 + 1;
    } else {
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

        int at = 0;
        while (at < text.size()) {
            const QRegularExpressionMatch block = re.block.match(text, at);
            if (!block.hasMatch()) {
                out += text.midRef(at);
                break;
            }
            out += text.midRef(at, block.capturedStart() - at);
            at = block.capturedEnd();
            const QStringList parts
                = block.captured(1).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
            for (const QString &part : parts) {
                QRegularExpressionMatch m;
                if ((m = re.style.match(part)).hasMatch()) {
                    const QString tag = m.captured(1).toLower();
                    const QString closing = QStringLiteral("</%1>").arg(tag);
                    if (isPositive(m.captured(2))) {
                        pending.prepend(closing);
                        out += QStringLiteral("<%1>").arg(tag);
                    } else {
                        removeNewest(pending, closing);
                        out += closing;
                    }
                } else if ((m = re.colour.match(part)).hasMatch()) {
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
        if (!out.contains(QLatin1Char('<')))
            out.replace(QLatin1String("&lt;"), QLatin1String("<"));
        if (!out.contains(QLatin1Char('>')))
            out.replace(QLatin1String("&gt;"), QLatin1String(">"));
    } else if (out.contains(QLatin1Char('\\'))) {
        out.replace(QLatin1String("\\n"), QLatin1String("\n"));
        out.replace(QLatin1String("\\N"), QLatin1String("\n"));
        out.replace(QLatin1String("\\h"), QString(QChar(0x00A0)));
    }
    if (out.contains(QLatin1Char('\n')))
        out.replace(re.brokenLine, QStringLiteral("<br>"));
    return out;
}
