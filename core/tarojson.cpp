/*
 * Converts QVariant trees to compact JSON text and back, over a QIODevice. Writing starts at one
 * switch on the value's type, which recurses through the object and array templates; an unwritable
 * value makes the whole answer false while the rest is still written. Reading is recursive
 * descent: one peeked byte picks the reader, and each reader consumes its own text and puts back a
 * byte that belongs to what follows. The readers share one success flag by reference, and once an
 * inner value clears it the enclosing loops stop and return what they have collected.
 */
#include "core/tarojson.h"

#include <QBuffer>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <QTime>
#include <QUrl>

#include <cmath>

namespace {

// The two-character escapes, shared by the writer and the reader: the character and the
// letter that follows the backslash.
struct Escape
{
    ushort character;
    char letter;
};
constexpr Escape kEscapes[] = {
    { 0x22, '"' },
    { 0x5C, '\\' },
    { 0x2F, '/' },
    { 0x08, 'b' },
    { 0x0C, 'f' },
    { 0x0A, 'n' },
    { 0x0D, 'r' },
    { 0x09, 't' },
};

// The escape whose `field` holds `value`, or null.
template <typename Field> const Escape *findEscape(Field Escape::*field, Field value)
{
    for (const Escape &escape : kEscapes) {
        if (escape.*field == value)
            return &escape;
    }
    return nullptr;
}

// Appends the literal body of `text` (no quotes) with the writer's escape table.
void appendEscaped(QString &out, const QString &text)
{
    for (const QChar ch : text) {
        if (const Escape *escape = findEscape(&Escape::character, ch.unicode())) {
            out += QLatin1Char('\\');
            out += QLatin1Char(escape->letter);
        } else if (ch.unicode() > 31 && ch.isPrint()) {
            out += ch;
        } else {
            out += QStringLiteral("\\u%1").arg(ch.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
}

// Byte strings are written as their Latin-1 characters, NUL bytes included.
QString latin1Characters(const QByteArray &bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        text[i] = QChar(uchar(bytes.at(i)));
    return text;
}

QByteArray doubleText(double value)
{
    // nan and inf are not JSON; clients choke on them.
    if (!std::isfinite(value))
        return QByteArrayLiteral("null");
    // Keeps six significant digits, so 1234567.0 gives 1.23457e+06. A whole value such as 2.0
    // gives 2, without a point, and reads back as an int.
    return QByteArray::number(value, 'g', 6);
}

QString urlText(const QUrl &url)
{
    const QByteArray encoded = url.toEncoded(QUrl::FullyEncoded);
    return QString::fromLatin1(
        encoded.constData(), int(qstrnlen(encoded.constData(), uint(encoded.size()))));
}

// Decodes the pending raw bytes of a string up to their first NUL and empties them.
void flushRaw(QString &text, QByteArray &raw)
{
    if (raw.isEmpty())
        return;
    text += QString::fromUtf8(raw.constData(), int(qstrnlen(raw.constData(), uint(raw.size()))));
    raw.clear();
}

bool isSpaceByte(char c)
{
    // 0x85 and 0xA0 are the Latin-1 next line and no-break space. String contents are not tested
    // here, so the same bytes inside a UTF-8 character stay untouched.
    const uchar u = uchar(c);
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0;
}

bool isNumberByte(char c)
{
    // Order is not checked: a sequence like 1-2 is gathered whole and then refused by the
    // conversion.
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

QVariant readValue(QIODevice *device, bool &ok, int depth);

// The next byte inside an array or object, after white space; false, with `ok` cleared, when
// the input ends first or an inner value failed.
bool nextInnerByte(QIODevice *device, bool &ok, char &c)
{
    TaroJson::skipSpaces(device);
    // The loops come back here after each inner value, so testing ok is what lets a nested failure
    // end every enclosing array and object.
    if (device->atEnd() || !ok || !device->getChar(&c)) {
        ok = false;
        return false;
    }
    return true;
}

// One of the literal names; its value is answered even when the bytes differ.
QVariant readWord(QIODevice *device, bool &ok, const QByteArray &word, const QVariant &value)
{
    // Consumes as many bytes as the word has, so trux yields true with ok cleared.
    if (device->read(word.size()) != word)
        ok = false;
    return value;
}

QVariant readNumber(QIODevice *device, bool &ok)
{
    QByteArray text;
    char c;
    while (device->getChar(&c)) {
        if (!isNumberByte(c)) {
            device->ungetChar(c);
            break;
        }
        text += c;
    }
    bool converted = false;
    // A point or an exponent makes a double, even for 1e3. Otherwise the first type that fits
    // wins: 7 is an int, 3000000000 is above 2147483647 and becomes a qlonglong, and a number
    // beyond 64 bits clears ok.
    if (text.contains('.') || text.contains('e') || text.contains('E')) {
        const double value = text.toDouble(&converted);
        if (!converted)
            ok = false;
        return value;
    }
    const int small = text.toInt(&converted, 10);
    if (converted)
        return small;
    const qlonglong large = text.toLongLong(&converted, 10);
    if (!converted)
        ok = false;
    return large;
}

QVariant readList(QIODevice *device, bool &ok, int depth)
{
    QVariantList list;
    char c;
    device->getChar(&c); // the opening bracket
    while (nextInnerByte(device, ok, c)) {
        // Commas are skipped wherever they stand, so [1 2] and [1,,2] both give two items.
        if (c == ',')
            continue;
        if (c == ']')
            break;
        device->ungetChar(c);
        list.append(readValue(device, ok, depth + 1));
    }
    return list;
}

QVariant readMap(QIODevice *device, bool &ok, int depth)
{
    QVariantMap map;
    QString name;
    // Together with the name this is the state between bytes: before a colon a string is taken as
    // the name, after it whatever comes is read as the value.
    bool valueExpected = false;
    char c;
    device->getChar(&c); // the opening brace
    while (nextInnerByte(device, ok, c)) {
        if (c == ':') {
            valueExpected = true;
        } else if (c == '}') {
            break;
        } else if (c == ',') {
            // Starts the next pair; without this reset the next name would be read as another
            // value of the previous one.
            name = QString();
            valueExpected = false;
        } else {
            device->ungetChar(c);
            if (!valueExpected) {
                if (c == '"') {
                    name = TaroJson::readString(device, &ok);
                } else {
                    // The misplaced value is read before ok is cleared, because readValue sets ok
                    // to true when it starts and would undo an earlier failure.
                    readValue(device, ok, depth + 1);
                    ok = false;
                }
            } else if (name.isEmpty()) {
                // An empty name is refused, whether it is missing or written as an empty literal;
                // its value is consumed but not stored.
                readValue(device, ok, depth + 1);
                ok = false;
            } else {
                // When a name comes twice, the later value replaces the earlier one.
                map.insert(name, readValue(device, ok, depth + 1));
            }
        }
    }
    return map;
}

QVariant readValue(QIODevice *device, bool &ok, int depth)
{
    TaroJson::skipSpaces(device);
    // Each value starts with a clean flag, which readString relies on. Input that is empty or only
    // white space therefore gives an invalid QVariant with ok still true.
    ok = true;
    char c;
    if (device->atEnd() || device->peek(&c, 1) != 1)
        return QVariant();

    switch (c) {
    case '[':
    case '{':
        // The outermost value has depth 0, so 256 nested brackets pass (depths 0 to 255) and the
        // 257th fails.
        if (depth >= TaroJson::kMaxDepth) {
            ok = false;
            return QVariant();
        }
        return c == '[' ? readList(device, ok, depth) : readMap(device, ok, depth);
    case '"':
        return TaroJson::readString(device, &ok);
    case 't':
        return readWord(device, ok, QByteArrayLiteral("true"), true);
    case 'f':
        return readWord(device, ok, QByteArrayLiteral("false"), false);
    case 'n':
        return readWord(device, ok, QByteArrayLiteral("null"), QVariant());
    default:
        if ((c >= '0' && c <= '9') || c == '-')
            return readNumber(device, ok);
        ok = false;
        return QVariant();
    }
}

// Maps and hashes are written alike: keys in the container's own order.
template <typename Container> bool writeObject(QIODevice *device, const Container &object)
{
    bool ok = true;
    device->write("{");
    for (auto it = object.cbegin(); it != object.cend(); ++it) {
        if (it != object.cbegin())
            device->write(",");
        TaroJson::writeString(device, it.key());
        device->write(":");
        // The write stands left of && so that an earlier failure does not skip later values. A
        // value with no JSON form leaves nothing after its colon, so the text is complete only
        // when the answer is true.
        ok = TaroJson::write(device, it.value()) && ok;
    }
    device->write("}");
    return ok;
}

bool writeItem(QIODevice *device, const QVariant &value)
{
    return TaroJson::write(device, value);
}

bool writeItem(QIODevice *device, const QString &text)
{
    TaroJson::writeString(device, text);
    return true;
}

// Variant lists and string lists are written alike; string items stay strings even when null.
template <typename List> bool writeArray(QIODevice *device, const List &list)
{
    bool ok = true;
    device->write("[");
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            device->write(",");
        ok = writeItem(device, list.at(i)) && ok;
    }
    device->write("]");
    return ok;
}

} // namespace

QByteArray TaroJson::toJson(const QVariant &value, bool *ok)
{
    QByteArray text;
    QBuffer buffer(&text);
    buffer.open(QIODevice::WriteOnly);
    const bool written = write(&buffer, value);
    buffer.close();
    if (ok)
        *ok = written;
    return text;
}

QVariant TaroJson::fromJson(const QByteArray &text, bool *ok)
{
    // QBuffer wants a non-const array; the copy shares its data with the original and is only
    // read.
    QByteArray copy(text);
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return read(&buffer, ok);
}

bool TaroJson::write(QIODevice *device, const QVariant &value)
{
    // Must come before the switch, where an invalid variant would fall to the default and count as
    // unwritable.
    if (value.isNull()) {
        device->write("null");
        return true;
    }

    switch (value.userType()) {
    case QMetaType::Bool:
        device->write(value.toBool() ? "true" : "false");
        return true;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        device->write(QByteArray::number(value.toLongLong()));
        return true;
    // Kept apart from the signed types, since values above 9223372036854775807 do not fit a
    // qlonglong.
    case QMetaType::ULongLong:
        device->write(QByteArray::number(value.toULongLong()));
        return true;
    case QMetaType::Double:
        device->write(doubleText(value.toDouble()));
        return true;
    case QMetaType::QVariantMap:
        return writeObject(device, value.toMap());
    case QMetaType::QVariantHash:
        return writeObject(device, value.toHash());
    case QMetaType::QVariantList:
        return writeArray(device, value.toList());
    case QMetaType::QStringList:
        return writeArray(device, value.toStringList());
    case QMetaType::QString:
        writeString(device, value.toString());
        return true;
    case QMetaType::QChar:
        writeString(device, QString(value.toChar()));
        return true;
    // The C locale makes the text independent of the user's settings. Dates, times and the types
    // below have no JSON form of their own and read back as plain strings.
    case QMetaType::QDate:
        writeString(device, QLocale::c().toString(value.toDate(), QLocale::ShortFormat));
        return true;
    case QMetaType::QTime:
        writeString(device, QLocale::c().toString(value.toTime(), QLocale::ShortFormat));
        return true;
    case QMetaType::QDateTime:
        writeString(device, QLocale::c().toString(value.toDateTime(), QLocale::ShortFormat));
        return true;
    case QMetaType::QUrl:
        writeString(device, urlText(value.toUrl()));
        return true;
    case QMetaType::QLocale:
        writeString(device, value.toLocale().name());
        return true;
    case QMetaType::QByteArray:
        writeString(device, latin1Characters(value.toByteArray()));
        return true;
    default:
        return false;
    }
}

void TaroJson::writeString(QIODevice *device, const QString &text)
{
    QString literal;
    literal.reserve(text.size() + 2);
    literal += QLatin1Char('"');
    appendEscaped(literal, text);
    literal += QLatin1Char('"');
    device->write(literal.toUtf8());
}

QVariant TaroJson::read(QIODevice *device, bool *ok)
{
    bool good = true;
    // Stops right after the value, so another call can read the next one from the same device.
    const QVariant value = readValue(device, good, 0);
    if (ok)
        *ok = good;
    return value;
}

QString TaroJson::readString(QIODevice *device, bool *ok)
{
    bool local = true;
    // The flag is only ever cleared here, so a caller must pass it in as true; with false, reading
    // stops right after the opening quote.
    bool &good = ok ? *ok : local;
    char c;
    if (!device->getChar(&c) || c != '"') {
        good = false;
        return QString();
    }

    QString text(QLatin1String(""));
    QByteArray raw;
    for (;;) {
        if (device->atEnd()) {
            good = false;
            break;
        }
        if (!good)
            break;
        if (!device->getChar(&c)) {
            flushRaw(text, raw);
            good = false;
            break;
        }
        if (c == '"') {
            flushRaw(text, raw);
            break;
        }
        if (c != '\\') {
            raw += c;
            continue;
        }
        // The bytes gathered before the backslash go in first, or the escaped character would land
        // ahead of them.
        flushRaw(text, raw);
        if (!device->getChar(&c)) {
            good = false;
            continue;
        }
        if (const Escape *escape = findEscape(&Escape::letter, c)) {
            text += QChar(escape->character);
        } else if (c == 'u') {
            bool converted = false;
            const int unit = device->read(4).toInt(&converted, 16);
            if (converted)
                text += QChar(ushort(unit));
            else
                good = false;
        } else {
            // An unknown escape stands for the character itself: \q reads as q.
            text += QChar(uchar(c));
        }
    }
    return text;
}

void TaroJson::skipSpaces(QIODevice *device)
{
    char c;
    while (device->getChar(&c)) {
        if (!isSpaceByte(c)) {
            device->ungetChar(c);
            break;
        }
    }
}
