#include "subtitle/tarosubtitlevobsub.h"

#include "av/taroavlanguages.h"
#include "core/tarologger.h"
#include "subtitle/tarosubtitlelimits.h"
#include "subtitle/tarosubtitlelinereader.h"
#include "subtitle/tarosubtitletrack.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

const char TaroSubtitleVobSub::kName[] = "vobsub";

namespace {

const QByteArray kTag("subtitle");
// Sub-pictures are kept decoded for the whole film: a DVD's few thousand, cropped to their
// text, hold well under this many pixels (bytes).
const qint64 kVobSubPixelBudget = 128 * 1000 * 1000;
const QString kIdxSuffix = QStringLiteral("idx");
const QString kIfoSuffix = QStringLiteral("ifo");
const QString kSubSuffix = QStringLiteral("sub");
const QString kIndexMark = QStringLiteral("VobSub index file, v");
const int kMaxVersion = 7;
// Versions up to this one keep their palette in the DVD's ".ifo" file only.
const int kIfoPaletteVersion = 5;
// No sub-picture stays up longer than this, nor past the next one of its stream.
const double kMaxDuration = 3.0;
// Sub-picture control delays count in units of 1024 ticks of the 90 kHz clock.
const double kDelayUnit = 1024.0 / 90000.0;
const int kIfoPaletteColours = 16;
// Offsets of the pack and packet headers inside one pack.
const int kPesStart = 14;
const int kPesFlags = 21;
const int kPesHeaderLength = 22;
const int kPesPayload = 23;
// The payload of a pack: a pack is 2048 bytes, 24 of them headers before the header data.
const int kPackPayload = 2024;
const int kMinUnitSize = 10;

quint16 bigEndian16(const uchar *p)
{
    return quint16((p[0] << 8) | p[1]);
}

quint32 bigEndian32(const uchar *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
}

int clampByte(double value)
{
    return std::clamp(int(value), 0, 255);
}

// h:m:s:f with f read as the digits after a decimal point.
double indexTime(const QRegularExpressionMatch &match, int first)
{
    return match.captured(first).toDouble() * 3600 + match.captured(first + 1).toDouble() * 60
        + match.captured(first + 2).toDouble()
        + (QStringLiteral("0.") + match.captured(first + 3)).toDouble();
}

quint32 paletteColour(const QString &part)
{
    bool ok = false;
    const uint value = part.trimmed().toUInt(&ok, 16);
    return 0xFF000000u | (ok ? value : 0u);
}

void appendColours(const QString &list, QList<quint32> &colours)
{
    for (const QString &part : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        colours << paletteColour(part);
}

// A file's bytes mapped read-only for as long as the object lives; a file of 0 bytes maps to
// nothing but still counts as read.
class MappedFile
{
public:
    explicit MappedFile(const QString &path)
        : m_file(path)
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return;
        m_size = m_file.size();
        m_open = true;
        if (m_size > 0) {
            m_data = m_file.map(0, m_size);
            if (!m_data) {
                taroLog(kTag, TaroLogWarning,
                    QStringLiteral("can't map %1: %2").arg(path, m_file.errorString()));
                m_open = false;
            }
        }
    }
    bool isOpen() const { return m_open; }
    const uchar *data() const { return m_data; }
    qint64 size() const { return m_data ? m_size : 0; }

private:
    QFile m_file; // unmaps when closed
    uchar *m_data = nullptr;
    qint64 m_size = 0;
    bool m_open = false;
};

} // namespace

int decodeRleField(uchar *pixels, int stride, int width, int rows, const uchar *data, int length)
{
    if (!pixels || !data || width <= 0 || rows <= 0 || length <= 0)
        return -1;
    const qint64 nibbles = qint64(length) * 2;
    qint64 next = 0; // nibble index
    int x = 0;
    int row = 0;
    uchar *line = pixels;
    while (true) {
        uint code = 0;
        int count = 0;
        while (true) {
            if (next >= nibbles)
                return -1; // a code cut by the end is dropped
            const uchar byte = data[next / 2];
            const uint nibble = (next % 2 == 0) ? byte >> 4 : byte & 0x0F;
            ++next;
            code = (code << 4) | nibble;
            ++count;
            if ((count == 1 && code >= 0x4) || (count == 2 && code >= 0x10)
                || (count == 3 && code >= 0x40) || count == 4)
                break;
        }
        const uchar colour = uchar(code & 3);
        int run = code >= 4 ? int(code >> 2) : width - x;
        run = std::min(run, width - x);
        std::memset(line + x, colour, size_t(run));
        x += run;
        if (x >= width) {
            next = (next + 1) / 2 * 2; // each row starts on a byte
            x = 0;
            line += stride;
            if (++row >= rows)
                return 0;
        }
    }
}

int readSubPicturePacket(
    const uchar *data, qint64 size, qint64 position, int stream, QByteArray &unit)
{
    unit.clear();
    if (!data || position < 0 || position > size || size - position < TaroSubtitleVobSub::kPackSize)
        return -1;
    const uchar *pack = data + position;
    static const uchar packStart[] = { 0x00, 0x00, 0x01, 0xBA };
    static const uchar privateStream1[] = { 0x00, 0x00, 0x01, 0xBD };
    if (std::memcmp(pack, packStart, 4) != 0
        || std::memcmp(pack + kPesStart, privateStream1, 4) != 0 || !(pack[kPesFlags] & 0x80)
        || (pack[kPesPayload] >> 4) != 2)
        return 0;
    const uchar subStream = uchar(0x20 + stream);
    int headerLength = pack[kPesHeaderLength];
    if (stream < 0 || stream > 0x1F || pack[kPesPayload + headerLength] != subStream)
        return 0;
    int remaining = bigEndian16(pack + kPesPayload + 1 + headerLength);
    int n = std::min(remaining, kPackPayload - headerLength);
    unit.append(reinterpret_cast<const char *>(pack + kPesPayload + 1 + headerLength), n);
    remaining -= n;
    qint64 at = position;
    while (remaining > 0) {
        at += TaroSubtitleVobSub::kPackSize;
        if (size - at < TaroSubtitleVobSub::kPackSize)
            break;
        const uchar *following = data + at;
        headerLength = following[kPesHeaderLength];
        if (following[kPesPayload + headerLength] != subStream)
            continue;
        n = std::min(remaining, kPackPayload - headerLength);
        unit.append(reinterpret_cast<const char *>(following + kPesPayload + 1 + headerLength), n);
        remaining -= n;
    }
    return remaining == 0 ? 1 : 0;
}

TaroSubtitleVobSub::TaroSubtitleVobSub(TaroSubtitleTrack *track)
    : TaroSubtitleFormat(track)
{
}

TaroSubtitleVobSub::~TaroSubtitleVobSub() = default;

QString TaroSubtitleVobSub::name() const
{
    return QLatin1String(kName);
}

QStringList TaroSubtitleVobSub::languages() const
{
    return m_languageStreams.keys();
}

void TaroSubtitleVobSub::selectLanguage(const QString &language)
{
    int stream = m_languageStreams.value(language, -1);
    if (stream < 0)
        stream = m_languageStreams.value(languageCode(language, QString()), -1);
    if (stream >= 0) {
        m_selectedItems = m_streamItems.value(stream);
        if (!m_selectedItems.isEmpty())
            return;
    }
    if (!m_streamItems.isEmpty())
        m_selectedItems = m_streamItems.first();
}

bool TaroSubtitleVobSub::readHeader(TaroSubtitleLineReader &)
{
    return true;
}

bool TaroSubtitleVobSub::readItem(TaroSubtitleLineReader &, int index, TaroSubtitleItem &item)
{
    if (index < 0 || index >= m_selectedItems.size())
        return false;
    item = m_selectedItems.at(index);
    return true;
}

bool TaroSubtitleVobSub::load(const QString &path)
{
    const QString base = path.left(path.size() - 3);
    QFile index(base + kIdxSuffix);
    if (!index.open(QIODevice::ReadOnly)) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("can't open %1: %2").arg(index.fileName(), index.errorString()));
        return false;
    }
    if (!parseIndex(index.readAll())) {
        taroLog(
            kTag, TaroLogWarning, QStringLiteral("%1 is no VobSub index").arg(index.fileName()));
        return false;
    }
    if (m_version <= kIfoPaletteVersion) {
        const MappedFile ifo(base + kIfoSuffix);
        if (!ifo.isOpen() || !readIfoPalette(ifo.data(), ifo.size())) {
            taroLog(
                kTag, TaroLogWarning, QStringLiteral("no palette in %1").arg(base + kIfoSuffix));
            return false;
        }
    }
    const MappedFile sub(base + kSubSuffix);
    if (!sub.isOpen()) {
        taroLog(kTag, TaroLogWarning, QStringLiteral("can't open %1").arg(base + kSubSuffix));
        return false;
    }
    return readPackets(sub.data(), sub.size(), base + kSubSuffix);
}

bool TaroSubtitleVobSub::parseIndex(const QByteArray &bytes)
{
    TaroSubtitleLineReader reader;
    reader.setText(track()->decodeText(bytes, true));

    m_scaleX = m_scaleY = m_alpha = 1.0;
    m_originX = m_originY = m_tridx = 0;
    m_palette.clear();
    m_customColors.clear();
    m_languageStreams.clear();
    m_streamItems.clear();
    m_selectedItems.clear();
    m_entries.clear();
    int stream = 0;
    double delay = 0.0;
    int indexWidth = track()->videoWidth();
    int indexHeight = track()->videoHeight();

    const QString first = reader.readLine();
    const int mark = first.indexOf(kIndexMark);
    if (mark < 0)
        return false;
    const int at = mark + kIndexMark.size();
    const QChar digit = at < first.size() ? first.at(at) : QChar();
    if (digit < QLatin1Char('1') || digit > QLatin1Char('0' + kMaxVersion))
        return false;
    m_version = digit.digitValue();

    const auto pattern = [](const char *text) {
        return QRegularExpression(QLatin1String(text), QRegularExpression::CaseInsensitiveOption);
    };
    static const QRegularExpression timestamp
        = pattern("^timestamp:\\s*(\\d+):(\\d+):(\\d+):(\\d+)\\s*,\\s*filepos:\\s*([0-9a-f]+)");
    static const QRegularExpression delayLine
        = pattern("^delay:\\s*([+-]?)(\\d+):(\\d+):(\\d+):(\\d+)");
    static const QRegularExpression size = pattern("^size:\\s*(\\d+)x(\\d+)");
    static const QRegularExpression origin = pattern("^org:\\s*(\\d+),\\s*(\\d+)");
    static const QRegularExpression scale = pattern("^scale:\\s*(\\d+)%,\\s*(\\d+)%");
    static const QRegularExpression alpha = pattern("^alpha:\\s*(\\d+)%");
    static const QRegularExpression align = pattern("^align:\\s*(\\S+)\\s+at\\s+(\\S+)\\s+(\\S+)");
    static const QRegularExpression custom
        = pattern("^custom colors:\\s*(\\S+),\\s*tridx:\\s*([0-9a-f]+),\\s*colors:");
    static const QRegularExpression langidx = pattern("^langidx:\\s(\\d+)");
    static const QRegularExpression id = pattern("^id:\\s*([^,\\s]+),\\s*index:\\s*(\\d+)");

    for (QString line = reader.readLine(); !line.isNull(); line = reader.readLine()) {
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        QRegularExpressionMatch match;
        if ((match = timestamp.match(line)).hasMatch()) {
            double time = indexTime(match, 1) + delay;
            bool ok = false;
            const qulonglong position = match.captured(5).toULongLong(&ok, 16);
            if (delay < 0.0) {
                for (int i = m_entries.size() - 1; i >= 0; --i) {
                    if (m_entries.at(i).stream != stream)
                        continue;
                    const double previous = m_entries.at(i).time;
                    if (previous > time) {
                        delay += previous - time;
                        time = previous;
                    }
                    break;
                }
            }
            TaroVobSubEntry entry;
            entry.stream = stream;
            entry.time = time;
            // A position past what a file offset can hold is skipped when the packs are read.
            entry.filePosition = ok && position <= qulonglong(std::numeric_limits<qint64>::max())
                ? qint64(position)
                : -1;
            m_entries << entry;
        } else if ((match = delayLine.match(line)).hasMatch()) {
            const double value = indexTime(match, 2);
            delay += match.captured(1) == QLatin1String("-") ? -value : value;
        } else if ((match = size.match(line)).hasMatch()) {
            indexWidth = match.captured(1).toInt();
            indexHeight = match.captured(2).toInt();
        } else if ((match = origin.match(line)).hasMatch()) {
            m_originX = match.captured(1).toInt();
            m_originY = match.captured(2).toInt();
        } else if ((match = scale.match(line)).hasMatch()) {
            m_scaleX = match.captured(1).toInt() / 100.0;
            m_scaleY = match.captured(2).toInt() / 100.0;
        } else if ((match = alpha.match(line)).hasMatch()) {
            m_alpha = match.captured(1).toInt() / 100.0;
        } else if (align.match(line).hasMatch()) {
            // placement hints the pictures' own positions already carry
        } else if (line.startsWith(QLatin1String("palette:"))) {
            appendColours(line.mid(8), m_palette);
        } else if ((match = custom.match(line)).hasMatch()) {
            const QString state = match.captured(1).toLower();
            if (state == QLatin1String("on") || state == QLatin1String("1")) {
                m_tridx = match.captured(2).toInt(nullptr, 16);
                appendColours(line.mid(match.capturedEnd(0)), m_customColors);
            }
        } else if ((match = langidx.match(line)).hasMatch()) {
            stream = match.captured(1).toInt();
        } else if ((match = id.match(line)).hasMatch()) {
            const QString tag = match.captured(1);
            stream = match.captured(2).toInt();
            m_languageStreams.insert(languageCode(tag, QStringLiteral("#") + tag), stream);
            delay = 0.0;
        }
    }

    const bool videoSize = track()->videoWidth() != 0 && track()->videoHeight() != 0;
    const int targetWidth = videoSize ? track()->videoWidth() : indexWidth;
    const int targetHeight = videoSize ? track()->videoHeight() : indexHeight;
    if (indexWidth != 0 && indexHeight != 0) {
        m_scaleX = targetWidth * m_scaleX / indexWidth;
        m_originX = int(qint64(targetWidth) * m_originX / indexWidth);
        m_scaleY = targetHeight * m_scaleY / indexHeight;
        m_originY = int(qint64(targetHeight) * m_originY / indexHeight);
    }
    return !m_entries.isEmpty();
}

bool TaroSubtitleVobSub::readIfoPalette(const uchar *data, qint64 size)
{
    const qint64 kTableAt = 204;
    const qint64 kProgramChainAt = 12;
    const qint64 kPaletteAt = 164;
    const qint64 kPaletteEnd = kPaletteAt + kIfoPaletteColours * 4 - 1;
    if (!data || size < kTableAt + 4)
        return false;
    const qint64 table = qint64(bigEndian32(data + kTableAt)) * 2048;
    if (table + 15 >= size)
        return false;
    const qint64 chain = table + qint64(bigEndian32(data + table + kProgramChainAt));
    if (chain + kPaletteEnd >= size)
        return false;
    const uchar *entry = data + chain + kPaletteAt;
    for (int i = 0; i < kIfoPaletteColours; ++i, entry += 4) {
        const int y = std::clamp((entry[1] * 255 - 4080) / 219, 0, 255);
        const int cr = entry[2] - 128;
        const int cb = entry[3] - 128;
        const int r = clampByte(y + 1.4022 * cr);
        const int g = clampByte(y - 0.3456 * cb - 0.7145 * cr);
        const int b = clampByte(y + 1.771 * cb);
        m_palette << (0xFF000000u | quint32(r) << 16 | quint32(g) << 8 | quint32(b));
    }
    return true;
}

bool TaroSubtitleVobSub::readPackets(const uchar *data, qint64 size, const QString &name)
{
    QMap<int, double> latestTime; // per stream, the time of its latest entry so far
    QByteArray unit;
    int read = 0;
    qint64 pixels = 0;
    for (const TaroVobSubEntry &entry : qAsConst(m_entries)) {
        if (read >= kSubtitleItemLimit || pixels > kVobSubPixelBudget) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("%1: more than %2 sub-pictures or %3 megapixels of them, the rest "
                               "were not read")
                    .arg(name)
                    .arg(kSubtitleItemLimit)
                    .arg(kVobSubPixelBudget / 1000000));
            break;
        }
        const auto latest = latestTime.constFind(entry.stream);
        const double cap = latest == latestTime.cend()
            ? kMaxDuration
            : std::min(kMaxDuration, entry.time - latest.value());
        latestTime.insert(entry.stream, entry.time);
        // A pack past the end is one broken entry, not the end of the file's other entries.
        if (readSubPicturePacket(data, size, entry.filePosition, entry.stream, unit) != 1)
            continue;
        double start = 0.0;
        double stop = 0.0;
        QImage image;
        if (!parseControlSequence(unit, start, stop, image) || image.isNull())
            continue;
        ++read;
        pixels += qint64(image.width()) * image.height();
        QList<TaroSubtitleItem> &items = m_streamItems[entry.stream];
        const double duration = stop > 0.0 ? std::min(cap, stop - start) : cap;
        items << TaroSubtitleItem::fromImage(entry.time + start, duration, items.size(), image,
            QVariantMap { { TaroSubtitleProperty::isolate, true } });
    }
    return true;
}

bool TaroSubtitleVobSub::parseControlSequence(
    const QByteArray &unit, double &start, double &stop, QImage &image) const
{
    const int size = unit.size();
    if (size < kMinUnitSize)
        return false;
    const auto *u = reinterpret_cast<const uchar *>(unit.constData());
    int c = bigEndian16(u + 2);
    if (c == 0)
        return true;
    int colours[4] = { 0, 0, 0, 0 };
    int contrasts[4] = { 0, 0, 0, 0 };
    while (c < size - 4) {
        const double t = bigEndian16(u + c) * kDelayUnit;
        const int next = bigEndian16(u + c + 2);
        int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        int top = -1;
        int bottom = -1;
        bool ended = false;
        for (int p = c + 4; p < size && !ended;) {
            const uchar command = u[p++];
            int operands = 0;
            switch (command) {
            case 0x00:
            case 0x01:
            case 0x02:
                break;
            case 0x03:
            case 0x04:
                operands = 2;
                break;
            case 0x05:
                operands = 6;
                break;
            case 0x06:
                operands = 4;
                break;
            default:
                ended = true;
                continue;
            }
            if (p + operands > size)
                return false;
            const uchar *o = u + p;
            switch (command) {
            case 0x01:
                start = t;
                break;
            case 0x02:
                stop = t;
                break;
            case 0x03:
            case 0x04: {
                int *target = command == 0x03 ? colours : contrasts;
                target[3] = o[0] >> 4;
                target[2] = o[0] & 15;
                target[1] = o[1] >> 4;
                target[0] = o[1] & 15;
                break;
            }
            case 0x05:
                x1 = (o[0] << 4) | (o[1] >> 4);
                x2 = ((o[1] & 15) << 8) | o[2];
                y1 = (o[3] << 4) | (o[4] >> 4);
                y2 = ((o[4] & 15) << 8) | o[5];
                break;
            case 0x06:
                top = bigEndian16(o);
                bottom = bigEndian16(o + 2);
                break;
            default:
                break;
            }
            p += operands;
        }
        if (top >= 0)
            image = decodeImage(unit, top, bottom, x1, y1, x2, y2, colours, contrasts);
        if (next <= c)
            break;
        c = next;
    }
    return true;
}

QImage TaroSubtitleVobSub::decodeImage(const QByteArray &unit, int topOffset, int bottomOffset,
    int x1, int y1, int x2, int y2, const int colours[4], const int contrasts[4]) const
{
    const int height = y2 - y1; // one row fewer than the inclusive range, as DVD players draw
    const int width = std::max(0, x2 - x1 + 1);
    if (height <= 0 || width == 0)
        return QImage();
    QByteArray buffer(width * height, '\0');
    auto *pixels = reinterpret_cast<uchar *>(buffer.data());
    const auto *data = reinterpret_cast<const uchar *>(unit.constData());
    const int size = unit.size();
    if (topOffset >= 0 && topOffset < size)
        decodeRleField(
            pixels, 2 * width, width, (height + 1) / 2, data + topOffset, size - topOffset);
    if (bottomOffset >= 0 && bottomOffset < size && height / 2 > 0)
        decodeRleField(
            pixels + width, 2 * width, width, height / 2, data + bottomOffset, size - bottomOffset);

    QVector<QRgb> table(4);
    bool visible[4];
    for (int i = 0; i < 4; ++i) {
        int a = std::clamp(int(contrasts[i] * 17 * m_alpha), 0, 255);
        quint32 rgb = 0;
        if (m_customColors.isEmpty()) {
            // An index past the palette (a v7 index without one) has no colour: transparent.
            if (colours[i] < m_palette.size())
                rgb = m_palette.at(colours[i]) & 0xFFFFFF;
            else
                a = 0;
        } else {
            if ((m_tridx >> (12 - 4 * i)) & 15)
                a = 0;
            if (i < m_customColors.size())
                rgb = m_customColors.at(i) & 0xFFFFFF;
            else
                a = 0;
        }
        visible[i] = a != 0;
        table[i] = a == 0 ? 0u : (quint32(a) << 24 | rgb);
    }

    int left = width;
    int right = -1;
    for (int y = 0; y < height; ++y) {
        const uchar *row = pixels + qptrdiff(y) * width;
        for (int x = 0; x < width; ++x) {
            if (visible[row[x]]) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    if (right < 0)
        return QImage();
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        const uchar *row = pixels + qptrdiff(y) * width;
        for (int x = left; x <= right; ++x) {
            if (visible[row[x]]) {
                if (top < 0)
                    top = y;
                bottom = y;
                break;
            }
        }
    }
    const int w = right - left + 1;
    const int h = bottom - top + 1;
    QImage image(w, h, QImage::Format_Indexed8);
    if (image.isNull())
        return QImage();
    image.setColorTable(table);
    for (int y = 0; y < h; ++y)
        std::memcpy(image.scanLine(y), pixels + qptrdiff(top + y) * width + left, size_t(w));

    const int x0 = int(m_scaleX * (x1 + left) + m_originX);
    const int y0 = int(m_scaleY * (y1 + top) + m_originY);
    if (m_scaleX == 1.0 && m_scaleY == 1.0) {
        image.setOffset(QPoint(x0, y0));
        return image;
    }
    // A picture that would grow keeps its size, centred where the larger one would be; one
    // that shrinks shrinks by the larger factor only.
    const double v = std::min(std::max(m_scaleX, m_scaleY), 1.0);
    if (!qFuzzyCompare(v, 1.0))
        image
            = image.scaled(int(v * w), int(v * h), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    image.setOffset(QPoint(int(x0 + (m_scaleX - v) * w * 0.5), int(y0 + (m_scaleY - v) * h * 0.5)));
    return image;
}
