#ifndef TAROJSON_H
#define TAROJSON_H

#include <QByteArray>
#include <QString>
#include <QVariant>

class QIODevice;

// The JSON codec of both programs: a compact writer with its own escape table and a forgiving
// reader (optional commas, trailing bytes ignored). Stateless and reentrant.
class TaroJson
{
public:
    // Reading fails past this many nested arrays and objects, so network input cannot
    // exhaust the stack.
    static constexpr int kMaxDepth = 256;

    // Compact UTF-8 JSON of `value`; `ok` receives whether every nested value was writable.
    static QByteArray toJson(const QVariant &value, bool *ok = nullptr);
    // One value read from `text`; `ok` receives whether it was well formed. The value read so
    // far is returned either way.
    static QVariant fromJson(const QByteArray &text, bool *ok = nullptr);

    // Writes one value to an open device; false when some nested value has no JSON form.
    static bool write(QIODevice *device, const QVariant &value);
    // Writes one string literal, quotes included, in a single write.
    static void writeString(QIODevice *device, const QString &text);
    // Skips white space and reads one value.
    static QVariant read(QIODevice *device, bool *ok = nullptr);
    // Reads one string literal, starting at its opening quote.
    static QString readString(QIODevice *device, bool *ok);
    // Consumes white space and leaves the device at the next other byte.
    static void skipSpaces(QIODevice *device);

private:
    TaroJson() = delete;
};

#endif // TAROJSON_H
