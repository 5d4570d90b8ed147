/*
 * Converts between the text of an INI settings file in Qt's dialect and a map of typed values.
 * Reading takes two passes: the text is first cut into lines, kept as positions and grouped by
 * section, then the key and value of each kept line are unescaped and marks such as "@Rect("
 * become typed values. On the way it notes by line number what was left out, read only in part or
 * not valid UTF-8. Writing runs the other way, so what the writer escapes or marks, the reader
 * must undo: a change to one side needs its match on the other.
 */
#include "core/taroinitext.h"

#include <QDataStream>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTextCodec>

#include <algorithm>
#include <functional>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";
const char kByteOrderMark[] = "\xEF\xBB\xBF";
const char kGeneralSection[] = "General";
// Why a line is read as nothing.
const char kHandComment[] = "a comment";
const char kSectionCut[] = "a section name without ']' : read as [%1]";
const char kNoEquals[] = "no '=' in it";
const char kSetAgain[] = "%1 is set again on line %2";
// Why a line whose key is kept is read only in part.
const char kQuoteOpen[] = "a quote is left open : its value ends with the line";
const char kBackslashAtEnd[] = "it ends in '\\' : the next line is read on its own";

// Typed values, as Qt marks them in the text.
const char kByteArrayMark[] = "@ByteArray(";
const char kStringMark[] = "@String(";
const char kVariantMark[] = "@Variant(";
const char kDateTimeMark[] = "@DateTime(";
const char kRectMark[] = "@Rect(";
const char kSizeMark[] = "@Size(";
const char kPointMark[] = "@Point(";
const char kInvalidMark[] = "@Invalid()";

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// One line of the text, as an editor shows it: it ends at LF, CR or CRLF, and nothing in it
// goes on to the next one. What follows a ";" outside quotes is a comment, left out of `end`.
struct LogicalLine
{
    int number = 0;
    int start = 0;
    int end = 0;
    // Index of the first '=' that is neither quoted nor escaped, -1 when there is none. Like
    // `start` and `end` it counts from the beginning of the whole data, not of the line.
    int equals = -1;
    // The line ends inside quotes, or in a "\" with nothing left to escape.
    bool quoteOpen = false;
    bool backslashAtEnd = false;
};

// The line at `*pos` (its number `number`); `*pos` moves past its line end. False at the end.
bool nextLine(const QByteArray &data, int *pos, int number, LogicalLine *line)
{
    const int size = data.size();
    if (*pos >= size)
        return false;
    int lineEnd = *pos;
    while (lineEnd < size && !isLineEnd(data.at(lineEnd)))
        ++lineEnd;
    int start = *pos;
    while (start < lineEnd && isBlank(data.at(start)))
        ++start;
    *line = LogicalLine();
    line->number = number;
    line->start = start;
    line->end = lineEnd;
    bool inQuotes = false;
    for (int i = start; i < lineEnd; ++i) {
        const char ch = data.at(i);
        if (ch == '=') {
            if (!inQuotes && line->equals == -1)
                line->equals = i;
        } else if (ch == '\\') {
            // The escaped character is skipped unseen, so `\"` does not switch quoting, `\;`
            // starts no comment and `\=` does not end the key.
            if (i + 1 < lineEnd)
                ++i;
            else
                line->backslashAtEnd = true;
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (ch == ';' && !inQuotes) {
            // In `a="x;y";note` the ';' at index 4 is quoted and passed over, and the one at index
            // 7 becomes the end.
            line->end = i;
            break;
        }
    }
    line->quoteOpen = inQuotes;
    *pos = lineEnd;
    if (*pos < size) {
        // CRLF is one line end; any other CR or LF is one of its own.
        if (data.at(*pos) == '\r' && *pos + 1 < size && data.at(*pos + 1) == '\n')
            ++*pos;
        ++*pos;
    }
    return true;
}

// Keys and section names are read byte by byte: "\" is "/", "%XX" and "%UXXXX" a character.
QString unescapedKey(const QByteArray &key, int from, int to)
{
    QString result;
    int i = from;
    while (i < to) {
        const char16_t ch = uchar(key.at(i));
        if (ch == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        if (ch != '%' || i == to - 1) {
            result += QChar(ch);
            ++i;
            continue;
        }
        int digits = 2;
        int first = i + 1;
        if (key.at(i + 1) == 'U') {
            ++first;
            digits = 4;
        }
        // Too few characters are left for the digits, as in "%2": the '%' stands for itself and
        // what follows is read as plain text. Digits that are not hexadecimal are treated the same
        // way below.
        if (first + digits > to) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        bool ok = false;
        const ushort code = key.mid(first, digits).toUShort(&ok, 16);
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(code);
        i = first + digits;
    }
    return result;
}

// Cuts blanks off the end of `text` but leaves its first `limit` characters alone, which protects
// blanks that came from an escape. "a" and two spaces become "a" with limit 1; with limit 3
// nothing is cut.
void chopTrailingSpaces(QString *text, int limit)
{
    int n = text->size() - 1;
    while (n >= limit && (text->at(n) == QLatin1Char(' ') || text->at(n) == QLatin1Char('\t')))
        text->truncate(n--);
}

// The value of `c` as a digit of `base` (8 or 16), -1 when it is none.
int digitValue(char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

using Decoder = std::function<QString(const char *, int)>;

// The value text from `from` to `to`: escapes, quotes, and "," between the items of a list.
// True when it is a list, given in `list`; else the text is in `text`. Blanks around an item
// that is not quoted are dropped, back to the last escape.
bool unescapedValue(const QByteArray &data, int from, int to, const Decoder &decode, QString *text,
    QStringList *list)
{
    static const char escapes[][2] = { { 'a', '\a' }, { 'b', '\b' }, { 'f', '\f' }, { 'n', '\n' },
        { 'r', '\r' }, { 't', '\t' }, { 'v', '\v' }, { '"', '"' }, { '?', '?' }, { '\'', '\'' },
        { '\\', '\\' } };
    bool isList = false;
    bool inQuotes = false;
    bool quoted = false;
    int i = from;
    // Length of `text` up to which blanks are kept when the end of the item is chopped.
    int chopLimit = 0;
    const auto skipSpaces = [&] {
        while (i < to && (data.at(i) == ' ' || data.at(i) == '\t'))
            ++i;
        chopLimit = text->size();
    };
    skipSpaces();
    // A value that ends in an escape keeps the blanks before it.
    bool chopAtEnd = true;
    while (i < to) {
        const char ch = data.at(i);
        if (ch == '\\') {
            if (++i >= to) {
                chopAtEnd = false;
                break;
            }
            const char escaped = data.at(i++);
            const auto simple = std::find_if(std::begin(escapes), std::end(escapes),
                [escaped](const char(&code)[2]) { return code[0] == escaped; });
            if (simple != std::end(escapes)) {
                *text += QLatin1Char((*simple)[1]);
                // In `a\t ` the tab made by the escape moves the limit to 2, so only the raw space
                // after it is chopped.
                chopLimit = text->size();
                continue;
            }
            const bool octal = escaped >= '0' && escaped <= '7';
            if (escaped == 'x' && i >= to) {
                chopAtEnd = false;
                break;
            }
            if (octal || (escaped == 'x' && digitValue(data.at(i), 16) >= 0)) {
                const int base = octal ? 8 : 16;
                // An octal escape has already used up its first digit, a hex one only the 'x'.
                // `\101` runs through 1, 8 and 65 and gives 'A'. Digits are taken for as long as
                // they follow, which is why appendEscapedString must guard the character after a
                // numeric escape.
                char16_t code = octal ? char16_t(escaped - '0') : 0;
                for (int digit; i < to && (digit = digitValue(data.at(i), base)) >= 0; ++i)
                    code = char16_t(code * base + digit);
                *text += QChar(code);
                // The escape ends the value before chopLimit is moved, so chopAtEnd has to protect
                // its result: `a\x20` reads as "a" and a space.
                if (i >= to) {
                    chopAtEnd = false;
                    break;
                }
            } else if ((escaped == '\n' || escaped == '\r') && i < to) {
                const char after = data.at(i);
                // "\n", "\r", "\r\n" and "\n\r" each end a line.
                if ((after == '\n' || after == '\r') && after != escaped)
                    ++i;
            }
            // Any other escaped character is dropped.
            chopLimit = text->size();
            continue;
        }
        if (ch == '"') {
            ++i;
            // Holds for the whole item up to the next ',': once it has a quote anywhere, its
            // trailing blanks are not chopped.
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipSpaces();
            continue;
        }
        if (ch == ',' && !inQuotes) {
            if (!quoted)
                chopTrailingSpaces(text, chopLimit);
            // The first ',' turns the value into a list. `a, b` gives two items, and `a,` gives
            // "a" and an empty one, since the last item is appended after the loop.
            if (!isList) {
                isList = true;
                list->clear();
            }
            list->append(*text);
            text->clear();
            quoted = false;
            ++i;
            skipSpaces();
            continue;
        }
        // Starts one past `i` because a quoted ',' arrives here as plain text and must be taken,
        // or the loop would stand still. The run is decoded in one go, so the bytes of one UTF-8
        // character stay together.
        int j = i + 1;
        while (j < to && data.at(j) != '\\' && data.at(j) != '"' && data.at(j) != ',')
            ++j;
        *text += decode(data.constData() + i, j - i);
        i = j;
    }
    if (chopAtEnd && !quoted)
        chopTrailingSpaces(text, chopLimit);
    if (isList)
        list->append(*text);
    return isList;
}

// The items between the parentheses of "@Rect(1 2 3 4)" and its kind.
QStringList splitArgs(const QString &text, int open)
{
    // Each space ends an item, so two spaces between the numbers yield an extra empty one;
    // toVariant checks the count and then returns the text as it stands.
    QStringList result;
    QString item;
    for (int i = open + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(')')) {
            result.append(item);
        } else if (c == QLatin1Char(' ')) {
            result.append(item);
            item.clear();
        } else {
            item.append(c);
        }
    }
    return result;
}

// Reads a value back from binary data kept as one character per byte. The closing ')' is still at
// the end of `bytes`, where the stream leaves it unread. `version` must be the one toText wrote
// the same mark with, or the bytes are taken apart wrongly.
QVariant streamedValue(const QString &text, int offset, QDataStream::Version version)
{
    QByteArray bytes = text.midRef(offset).toLatin1();
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    stream.setVersion(version);
    QVariant result;
    stream >> result;
    return result;
}

// Turns one unescaped item into a value according to its mark. Numbers carry no mark and stay
// texts: "42" comes back as a QString.
QVariant toVariant(const QString &text)
{
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.endsWith(QLatin1Char(')'))) {
        // The offset is the length of the mark, and the size is reduced by that length plus one
        // for the ')'. "@ByteArray(" has 11 characters, so "@ByteArray()", 12 long, gives an empty
        // array.
        if (text.startsWith(QLatin1String(kByteArrayMark)))
            return text.midRef(11, text.size() - 12).toLatin1();
        if (text.startsWith(QLatin1String(kStringMark)))
            return text.mid(8, text.size() - 9);
        if (text.startsWith(QLatin1String(kVariantMark)))
            return streamedValue(text, 9, QDataStream::Qt_4_0);
        if (text.startsWith(QLatin1String(kDateTimeMark)))
            return streamedValue(text, 10, QDataStream::Qt_5_6);
        if (text.startsWith(QLatin1String(kRectMark))) {
            const QStringList args = splitArgs(text, 5);
            if (args.size() == 4)
                return QRect(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt());
        } else if (text.startsWith(QLatin1String(kSizeMark))) {
            const QStringList args = splitArgs(text, 5);
            if (args.size() == 2)
                return QSize(args[0].toInt(), args[1].toInt());
        } else if (text.startsWith(QLatin1String(kPointMark))) {
            const QStringList args = splitArgs(text, 6);
            if (args.size() == 2)
                return QPoint(args[0].toInt(), args[1].toInt());
        } else if (text == QLatin1String(kInvalidMark)) {
            return QVariant();
        }
    }
    // toText doubles the leading '@' of a plain text and one is taken off here, so "@@Rect(1 2 3
    // 4)" is a text and not a rectangle.
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    return text;
}

// A list holding a typed item is a list of values; else of texts, "@@" read as "@".
QVariant listToVariant(const QStringList &items)
{
    QStringList texts = items;
    for (int i = 0; i < texts.size(); ++i) {
        if (!texts.at(i).startsWith(QLatin1Char('@')))
            continue;
        if (texts.at(i).size() >= 2 && texts.at(i).at(1) == QLatin1Char('@')) {
            texts[i].remove(0, 1);
            continue;
        }
        // Built from the untouched `items`: an earlier "@@Size(1 2)" has already lost an '@' in
        // `texts` and would now be taken for a size.
        QVariantList values;
        values.reserve(items.size());
        for (const QString &item : items)
            values.append(toVariant(item));
        return values;
    }
    return texts;
}

// Windows-1252's characters for 0x80 to 0x9F; the five it leaves unset stay C1 controls, as
// Windows reads them.
const char16_t kWindows1252High[32] = { 0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020,
    0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019,
    0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E,
    0x0178 };

// Latin-1 gives each byte the character of the same number, so only 0x80 to 0x9F need replacing:
// 0x80 takes entry 0, the euro sign U+20AC.
QString windows1252(const char *bytes, int size)
{
    QString text = QString::fromLatin1(bytes, size);
    for (QChar &c : text) {
        if (c.unicode() >= 0x80 && c.unicode() <= 0x9F)
            c = QChar(kWindows1252High[c.unicode() - 0x80]);
    }
    return text;
}

// The state counts invalid sequences and, apart from them, bytes of a character cut off at the
// end; both must be zero. Plain ASCII and empty input pass.
bool isUtf8(const char *bytes, int size)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes, size, &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// The counterpart of unescapedKey. A space becomes "%20" and '%' itself "%25", so no character of
// a key can be mistaken for an escape, the '=' or a comment.
void appendEscapedKey(const QString &key, QByteArray *result)
{
    for (const QChar c : key) {
        uint ch = c.unicode();
        if (ch == '/') {
            *result += '\\';
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')
            || ch == '_' || ch == '-' || ch == '.') {
            *result += char(ch);
        } else if (ch <= 0xFF) {
            *result += '%';
            *result += kHexDigits[ch / 16];
            *result += kHexDigits[ch % 16];
        } else {
            QByteArray code;
            for (int i = 0; i < 4; ++i) {
                code.prepend(kHexDigits[ch % 16]);
                ch >>= 4;
            }
            *result += "%U" + code;
        }
    }
}

bool isHexDigit(uint ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Control characters as escapes, "\" and '"' escaped, the rest in UTF-8; quoted when it holds
// ';', ',' or '=' or starts or ends with a space. Binary data ("@ByteArray(", "@Variant(") keeps
// to ASCII: its bytes from 0x7F up as "\x" escapes.
void appendEscapedString(const QString &text, QByteArray *result)
{
    // "@DateTime(" data is not held to ASCII: its upper bytes go out as UTF-8 characters, and
    // streamedValue gets the same bytes back once the text is decoded.
    const bool utf8 = !text.startsWith(QLatin1String(kByteArrayMark))
        && !text.startsWith(QLatin1String(kVariantMark));
    const int startPos = result->size();
    bool needsQuotes = false;
    bool escapeNextIfDigit = false;
    for (int i = 0; i < text.size(); ++i) {
        const uint ch = text.at(i).unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        // "\x1" followed by "a" would read as "\x1a".
        if (escapeNextIfDigit && isHexDigit(ch)) {
            *result += "\\x" + QByteArray::number(ch, 16);
            // The flag stays set, since the escape just written would swallow the next digit too:
            // U+0001 followed by "ab" becomes `\x1\x61\x62`.
            continue;
        }
        escapeNextIfDigit = false;
        switch (ch) {
        case '\0':
            *result += "\\0";
            escapeNextIfDigit = true;
            break;
        case '\a':
            *result += "\\a";
            break;
        case '\b':
            *result += "\\b";
            break;
        case '\f':
            *result += "\\f";
            break;
        case '\n':
            *result += "\\n";
            break;
        case '\r':
            *result += "\\r";
            break;
        case '\t':
            *result += "\\t";
            break;
        case '\v':
            *result += "\\v";
            break;
        case '"':
        case '\\':
            *result += '\\';
            *result += char(ch);
            break;
        default:
            if (ch <= 0x1F || (ch >= 0x7F && !utf8)) {
                *result += "\\x" + QByteArray::number(ch, 16);
                escapeNextIfDigit = true;
            } else if (ch >= 0x7F) {
                // A character outside the first plane is written whole, its two halves together.
                const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size()
                    && text.at(i + 1).isLowSurrogate();
                *result += text.mid(i, pair ? 2 : 1).toUtf8();
                if (pair)
                    ++i;
            } else {
                *result += char(ch);
            }
        }
    }
    // Unquoted, a ';' would start a comment, a ',' would split the value into a list and outer
    // spaces would be dropped on reading. Tabs need no check, as they are written as `\t`. The
    // size test keeps an empty text from being indexed. Only what was added since startPos is
    // looked at and quoted.
    if (needsQuotes
        || (startPos < result->size()
            && (result->at(startPos) == ' ' || result->at(result->size() - 1) == ' '))) {
        result->insert(startPos, '"');
        *result += '"';
    }
}

// Gives the text of one value before escaping, with a mark where toVariant must find the type
// again. Numbers and booleans get none and are read back as texts.
QString toText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return QLatin1String(kInvalidMark);
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return QLatin1String(kByteArrayMark) + QLatin1String(bytes.constData(), bytes.size())
            + QLatin1Char(')');
    }
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Double:
    case QMetaType::QKeySequence: {
        QString text = value.toString();
        if (text.contains(QChar::Null))
            return QLatin1String(kStringMark) + text + QLatin1Char(')');
        // Without the doubling, a text such as "@Invalid()" would be read back as an invalid
        // value.
        if (text.startsWith(QLatin1Char('@')))
            text.prepend(QLatin1Char('@'));
        return text;
    }
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        return QString::asprintf("@Rect(%d %d %d %d)", r.x(), r.y(), r.width(), r.height());
    }
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return QString::asprintf("@Size(%d %d)", s.width(), s.height());
    }
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return QString::asprintf("@Point(%d %d)", p.x(), p.y());
    }
    default: {
        const bool dateTime = value.userType() == QMetaType::QDateTime;
        QByteArray bytes;
        {
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            stream << value;
        }
        return QLatin1String(dateTime ? kDateTimeMark : kVariantMark)
            + QLatin1String(bytes.constData(), bytes.size()) + QLatin1Char(')');
    }
    }
}

void appendValue(const QVariant &value, QByteArray *result)
{
    // A one-item list is no list in the text: it is written as one typed value.
    const bool list = value.userType() == QMetaType::QStringList
        || (value.userType() == QMetaType::QVariantList && value.toList().size() != 1);
    if (!list) {
        appendEscapedString(toText(value), result);
        return;
    }
    // A QStringList with one item comes this way too; it is written without a ',' and so read back
    // as a single text.
    const QVariantList items = value.toList();
    if (items.isEmpty()) {
        *result += kInvalidMark;
        return;
    }
    for (int i = 0; i < items.size(); ++i) {
        if (i != 0)
            *result += ", ";
        // Each item is escaped and quoted by itself, so a ',' inside it does not split the list;
        // the space after the separator is dropped by the reader.
        appendEscapedString(toText(items.at(i)), result);
    }
}

} // namespace

TaroIniText::Reading TaroIniText::read(const QByteArray &text)
{
    Reading reading;
    // sizeof counts the terminating NUL, so 4 - 1 skips the three bytes of the mark, which would
    // otherwise become part of the first line. The positions kept below point into `data`, so it
    // must not change between the passes.
    const QByteArray data
        = text.startsWith(kByteOrderMark) ? text.mid(int(sizeof(kByteOrderMark)) - 1) : text;

    // Sections are taken in the order of their names, each whole, a later key replacing an
    // earlier one: a section written twice reads as one.
    QMap<QString, QVector<LogicalLine>> sections;
    QString section;
    sections[section];
    int pos = 0;
    LogicalLine line;
    int lines = 0;
    for (int number = 1; nextLine(data, &pos, number, &line); ++number) {
        lines = number;
        if (line.start == line.end)
            continue; // blank, or a ";" comment of Qt's own
        const char first = data.at(line.start);
        if (first == '[') {
            // The search runs on past this line, so a ']' found further down or behind a ';'
            // counts as missing: `[a;b]` is cut and read as "a".
            const int close = data.indexOf(']', line.start);
            QByteArray name;
            const bool cut = close < 0 || close >= line.end;
            if (cut)
                name = data.mid(line.start + 1, line.end - line.start - 1);
            else
                name = data.mid(line.start + 1, close - line.start - 1);
            name = name.trimmed();
            // Read as the name it holds, as Qt reads it: the keys below it stay together, where
            // those of the section before would take them in and mix two lists.
            if (cut)
                reading.readInPart << qMakePair(
                    number, QString::fromLatin1(kSectionCut).arg(QString::fromUtf8(name)));
            if (name.compare(kGeneralSection, Qt::CaseInsensitive) == 0) {
                section.clear();
            } else {
                // "%General" stands for a section really called General, whose keys do get a
                // prefix; write produces it for keys such as "General/x".
                if (name.compare(QByteArray("%") + kGeneralSection, Qt::CaseInsensitive) == 0)
                    section = QString::fromLatin1(name.mid(1));
                else
                    section = unescapedKey(name, 0, name.size());
                section += QLatin1Char('/');
            }
            sections[section];
            continue;
        }
        if (first == '#') {
            reading.leftOut << qMakePair(number, QString::fromLatin1(kHandComment));
            continue;
        }
        if (line.equals < 0) {
            reading.leftOut << qMakePair(number, QString::fromLatin1(kNoEquals));
            continue;
        }
        // `a="b\` sets both flags, and only the open quote is reported.
        if (line.quoteOpen)
            reading.readInPart << qMakePair(number, QString::fromLatin1(kQuoteOpen));
        else if (line.backslashAtEnd)
            reading.readInPart << qMakePair(number, QString::fromLatin1(kBackslashAtEnd));
        sections[section] << line;
    }

    // The unnamed section sorts first. If it holds `a\b=1` and section [a] holds `b=2`, both are
    // the key "a/b" and 2 wins, even when [a] stands higher in the file.
    for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
        for (const LogicalLine &entry : it.value()) {
            int keyEnd = entry.equals;
            while (keyEnd > entry.start && isBlank(data.at(keyEnd - 1)))
                --keyEnd;
            const QString key = it.key() + unescapedKey(data, entry.start, keyEnd);
            const int from = entry.equals + 1;
            const int to = entry.end;
            Decoder decode
                = [](const char *bytes, int size) { return QString::fromUtf8(bytes, size); };
            // Decided on the whole value rather than on each run, so all of it is decoded the same
            // way. Bytes in a comment after ';' have no say.
            if (!isUtf8(data.constData() + from, to - from)) {
                reading.latin1Lines << entry.number;
                decode = windows1252;
            }
            QString value;
            QStringList list;
            const bool isList = unescapedValue(data, from, to, decode, &value, &list);
            // Must be looked up before the insert below replaces the line number. The note goes to
            // the overridden line and names the overriding one.
            const auto earlier = reading.keyLines.constFind(key);
            if (earlier != reading.keyLines.cend())
                reading.leftOut << qMakePair(
                    earlier.value(), QString::fromLatin1(kSetAgain).arg(key).arg(entry.number));
            reading.keys.insert(key, isList ? listToVariant(list) : toVariant(value));
            reading.keyLines.insert(key, entry.number);
            // Counts lines, so a key set twice counts twice while `keys` holds it once.
            ++reading.keyCount;
        }
    }
    if (!data.isEmpty() && !isLineEnd(data.at(data.size() - 1)))
        reading.unendedLine = lines;
    const auto byLine = [](const QPair<int, QString> &a, const QPair<int, QString> &b) {
        return a.first < b.first;
    };
    // Notes from the second pass arrive in section order, behind those from the first. Sorting
    // brings them into line order, and a stable sort keeps several notes on one line as they were
    // made.
    std::stable_sort(reading.leftOut.begin(), reading.leftOut.end(), byLine);
    std::stable_sort(reading.readInPart.begin(), reading.readInPart.end(), byLine);
    std::sort(reading.latin1Lines.begin(), reading.latin1Lines.end());
    return reading;
}

QByteArray TaroIniText::write(const QSettings::SettingsMap &map)
{
    // The first part of a key names its section; keys without one are in "General".
    QMap<QString, QList<QPair<QString, QVariant>>> sections;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Only the first '/' counts: "a/b/c" goes to section "a" as "b/c", written `b\c`. Without
        // a slash the index is -1 and mid(0) below takes the whole key.
        const int slash = it.key().indexOf(QLatin1Char('/'));
        const QString section = slash < 0 ? QString() : it.key().left(slash);
        sections[section] << qMakePair(it.key().mid(slash + 1), it.value());
    }
    QByteArray text;
    for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
        QByteArray name;
        appendEscapedKey(it.key(), &name);
        // Plain [General] is kept for keys without a section, so a real section of that name gets
        // a '%', which read takes off again.
        if (name.isEmpty())
            name = QByteArray("[") + kGeneralSection + ']';
        else if (name.compare(kGeneralSection, Qt::CaseInsensitive) == 0)
            name = QByteArray("[%") + kGeneralSection + ']';
        else
            name = '[' + name + ']';
        if (it != sections.cbegin())
            text += '\n';
        text += name + '\n';
        for (const auto &entry : it.value()) {
            appendEscapedKey(entry.first, &text);
            text += '=';
            appendValue(entry.second, &text);
            text += '\n';
        }
    }
    return text;
}
