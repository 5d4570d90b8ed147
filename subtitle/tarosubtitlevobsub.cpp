/*
 * Loads DVD-style picture subtitles from a text index of times and byte positions and a file of
 * 2048-byte packs holding run-length coded pictures. load parses the index, takes older versions'
 * palette from the .ifo file, then lets readPackets keep, per stream, an item for each entry whose
 * picture would show a pixel. Items carry a key into a shared TaroVobSubPictures, which reads and
 * decodes the picture again when asked. The load-time check and the decoder share parseUnit,
 * colourTable, walkRleField and placedSize, so both must keep agreeing on what is visible.
 * selectLanguage must follow load, which empties the selection readItem serves from.
 */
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
const QString kIdxSuffix = QStringLiteral("idx");
const QString kIfoSuffix = QStringLiteral("ifo");
const QString kSubSuffix = QStringLiteral("sub");
const QString kIndexMark = QStringLiteral("VobSub index file, v");
// parseIndex compares the version as one character, '0' plus this number, so it must stay a single
// digit.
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
// Like the other offsets, counted from the start of the pack: the packet begins at 14 and this
// flag byte lies 7 further on.
const int kPesFlags = 21;
const int kPesHeaderLength = 22;
// Where the packet's variable header data begins. The sub-stream byte follows that data, so it
// sits at 23 plus the length read from kPesHeaderLength.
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
    // Captures 01, 02, 03 and 25 give 3600 + 120 + 3 + 0.25 = 3723.25 seconds. The last group is a
    // fraction and not a count, so "5" means half a second.
    return match.captured(first).toDouble() * 3600 + match.captured(first + 1).toDouble() * 60
        + match.captured(first + 2).toDouble()
        + (QStringLiteral("0.") + match.captured(first + 3)).toDouble();
}

quint32 paletteColour(const QString &part)
{
    bool ok = false;
    const uint value = part.trimmed().toUInt(&ok, 16);
    // Text that is no hex number becomes opaque black instead of being dropped, so the colours
    // after it keep their palette index.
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
        // An empty file skips the mapping and stays open with null data, so a caller must check
        // the pointer as well as isOpen, as readIfoPalette does.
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
    // Follows the mapping and not the file, so a null data() goes with a size of 0.
    qint64 size() const { return m_data ? m_size : 0; }

private:
    QFile m_file; // unmaps when closed
    uchar *m_data = nullptr;
    qint64 m_size = 0;
    bool m_open = false;
};

// The last control sequence of a unit that set the field offsets: what its image is made of.
struct UnitPicture
{
    // Set by parseUnit once a sequence gives the field offsets (command 0x06). While it is false
    // there is nothing to decode.
    bool set = false;
    // Byte offsets of the two fields' run-length data, counted from the start of the unit.
    int top = -1;
    int bottom = -1;
    int x1 = 0;
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;
    // Both arrays are indexed by pixel value 0 to 3. The entries are 4-bit numbers: an index into
    // the palette here, an opacity step from 0 to 15 in contrasts.
    int colours[4] = { 0, 0, 0, 0 };
    int contrasts[4] = { 0, 0, 0, 0 };
};

// The start and stop delays and the picture of a unit's control sequences, without decoding
// it; false when a command's operands are cut.
bool parseUnit(const QByteArray &unit, double &start, double &stop, UnitPicture &picture)
{
    const int size = unit.size();
    if (size < kMinUnitSize)
        return false;
    const auto *u = reinterpret_cast<const uchar *>(unit.constData());
    // Bytes 2 and 3 give the offset of the first control sequence. An offset of 0 counts as
    // success without a picture. start and stop are written only when their commands occur, so
    // callers set them to 0 first.
    int c = bigEndian16(u + 2);
    if (c == 0)
        return true;
    // Kept outside the loop so that a later sequence which sets no colours or contrasts inherits
    // the earlier ones. The rectangle and the field offsets start afresh in each sequence.
    int colours[4] = { 0, 0, 0, 0 };
    int contrasts[4] = { 0, 0, 0, 0 };
    while (c < size - 4) {
        // A delay of 100 gives 100 * 1024 / 90000, about 1.138 seconds, which readPackets counts
        // from the time of the index entry.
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
                // The length of an unknown command can't be known, so the rest of this sequence is
                // left alone. The continue belongs to the for loop, whose condition then ends it,
                // and the next sequence is still read through its link.
                ended = true;
                continue;
            }
            // Checked before the operands are touched, since the second switch reads up to six
            // bytes without a test of its own.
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
                // The first nibble belongs to pixel value 3 and the last to 0: the bytes 0x32 0x10
                // give target[3] = 3, target[2] = 2, target[1] = 1 and target[0] = 0.
                target[3] = o[0] >> 4;
                target[2] = o[0] & 15;
                target[1] = o[1] >> 4;
                target[0] = o[1] & 15;
                break;
            }
            case 0x05:
                // Two 12-bit numbers share three bytes: 0x00 0x02 0xCF gives x1 = 0 and x2 = 0x2CF
                // = 719, an inclusive range of 720 columns.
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
        // A later sequence's picture replaces an earlier one.
        if (top >= 0) {
            picture.set = true;
            picture.top = top;
            picture.bottom = bottom;
            picture.x1 = x1;
            picture.y1 = y1;
            picture.x2 = x2;
            picture.y2 = y2;
            std::copy(colours, colours + 4, picture.colours);
            std::copy(contrasts, contrasts + 4, picture.contrasts);
        }
        // A sequence that links to itself or backwards is the last one. Following only links that
        // move forward also makes sure the loop ends on damaged data.
        if (next <= c)
            break;
        c = next;
    }
    return true;
}

// The colour of each pixel value, and whether it shows at all.
void colourTable(const TaroVobSubStyle &style, const int colours[4], const int contrasts[4],
    QVector<QRgb> &table, bool visible[4])
{
    table.resize(4);
    for (int i = 0; i < 4; ++i) {
        // Contrast 15 becomes 15 * 17 = 255. With an alpha of 0.5 it becomes 127, and an alpha
        // above 1 is held at 255.
        int a = std::clamp(int(contrasts[i] * 17 * style.alpha), 0, 255);
        quint32 rgb = 0;
        if (style.customColors.isEmpty()) {
            // An index past the palette (a v7 index without one) has no colour: transparent.
            if (colours[i] < style.palette.size())
                rgb = style.palette.at(colours[i]) & 0xFFFFFF;
            else
                a = 0;
        } else {
            // One hex digit per pixel value, the highest for value 0: a tridx of 0x1000 makes
            // value 0 transparent and leaves 1 to 3 showing.
            if ((style.tridx >> (12 - 4 * i)) & 15)
                a = 0;
            if (i < style.customColors.size())
                rgb = style.customColors.at(i) & 0xFFFFFF;
            else
                a = 0;
        }
        // Whatever ends with alpha 0 is both marked invisible and stored as 0, so trimming and
        // drawing agree on which pixels exist.
        visible[i] = a != 0;
        table[i] = a == 0 ? 0u : (quint32(a) << 24 | rgb);
    }
}

// The size a trimmed picture of width x height is drawn at: one that would grow keeps its
// size, one that shrinks shrinks by the larger factor only.
QSize placedSize(const TaroVobSubStyle &style, int width, int height, double *factor)
{
    *factor = 1.0;
    if (style.scaleX == 1.0 && style.scaleY == 1.0)
        return QSize(width, height);
    // Scales of 0.25 and 0.5 give 0.5, so 100 x 50 is drawn as 50 x 25. Scales of 2.0 and 0.5 give
    // 1.0 and the size stays. One factor for both sides keeps the picture's proportions.
    const double v = std::min(std::max(style.scaleX, style.scaleY), 1.0);
    *factor = v;
    if (qFuzzyCompare(v, 1.0))
        return QSize(width, height);
    // The cut to whole pixels can leave a side at 0, which showsSomething takes as nothing to
    // show.
    return QSize(int(v * width), int(v * height));
}

// Reads one field's codes as DVD players do, handing each run to run(row, x, length, colour),
// cut at its row's end: 0 when every row was filled, -1 when the data ended first, with row and
// x where it stopped.
template <typename Run>
int walkRleField(int width, int rows, const uchar *data, int length, Run &&run, int &row, int &x)
{
    // Set before the first return, so a caller that gets -1 for missing data finds row 0 and
    // column 0: nothing was filled.
    row = 0;
    x = 0;
    if (!data || width <= 0 || rows <= 0 || length <= 0)
        return -1;
    const qint64 nibbles = qint64(length) * 2;
    qint64 next = 0; // nibble index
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
            // A code takes one to four nibbles, and its leading zeros tell how many. The nibble 5
            // stands alone: a run of 1 in colour 1. The nibbles 1 and B make 0x1B, a run of 6 in
            // colour 3.
            if ((count == 1 && code >= 0x4) || (count == 2 && code >= 0x10)
                || (count == 3 && code >= 0x40) || count == 4)
                break;
        }
        const int colour = int(code & 3);
        // A code below 4, possible only after four nibbles, carries no run length and fills the
        // rest of the row. Longer runs are cut at the row's end, so run never gets a column
        // outside the picture.
        const int length = std::min(code >= 4 ? int(code >> 2) : width - x, width - x);
        run(row, x, length, colour);
        x += length;
        if (x >= width) {
            // Rounds an odd nibble index up: after 5 nibbles the next row starts at nibble 6, the
            // first of byte 3.
            next = (next + 1) / 2 * 2; // each row starts on a byte
            x = 0;
            if (++row >= rows)
                return 0;
        }
    }
}

// Where the visible pixels of a picture lie, in its rows and columns.
struct PixelBounds
{
    // Both edges are inclusive. The starting values lose to the first run added, and right stays
    // at -1 until then, which is what isEmpty tests.
    int left = std::numeric_limits<int>::max();
    int right = -1;
    int top = std::numeric_limits<int>::max();
    int bottom = -1;

    void add(int y, int fromX, int toX)
    {
        left = std::min(left, fromX);
        right = std::max(right, toX);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    bool isEmpty() const { return right < 0; }
};

// The visible pixels of one field (rows firstRow, firstRow + 2 ...) from its runs alone; data
// null when the field decodes nothing. What the codes never reach keeps pixel value 0.
void addFieldBounds(const uchar *data, int length, int width, int rows, int firstRow,
    const bool visible[4], PixelBounds &bounds)
{
    // A picture one row high has no second field. Without this return the code below would take it
    // for an unfinished field and add rows that don't exist.
    if (rows <= 0)
        return;
    int row = 0;
    int x = 0;
    const int filled = walkRleField(
        width, rows, data, length,
        [&](int at, int from, int count, int colour) {
            if (visible[colour])
                bounds.add(firstRow + 2 * at, from, from + count - 1);
        },
        row, x);
    // Pixels the codes never reached keep value 0, so they matter only when the data ended early
    // and value 0 is visible.
    if (filled == 0 || !visible[0])
        return;
    // The rest of the row where the data stopped, then the last row in full width, are enough: the
    // rows between them can't widen the box any further.
    bounds.add(firstRow + 2 * row, x, width - 1);
    if (row + 1 < rows)
        bounds.add(firstRow + 2 * (rows - 1), 0, width - 1);
}

// Whether the picture's image would have a pixel, read from its runs without decoding it: a
// load looks at every sub-picture of a film and keeps none.
bool showsSomething(const TaroVobSubStyle &style, const QByteArray &unit, const UnitPicture &p)
{
    // The size rules are those of decodeVobSubImage. If they differed, an item could be kept whose
    // image later comes out null, which image() reports as a changed file.
    const int height = p.y2 - p.y1;
    const int width = std::max(0, p.x2 - p.x1 + 1);
    if (height <= 0 || width == 0)
        return false;
    QVector<QRgb> table;
    bool visible[4];
    colourTable(style, p.colours, p.contrasts, table, visible);
    const auto *data = reinterpret_cast<const uchar *>(unit.constData());
    const int size = unit.size();
    PixelBounds bounds;
    // An offset outside the unit turns into null data, so the whole field counts as value 0, just
    // as the decoder leaves its zero-filled buffer untouched.
    const bool topRead = p.top >= 0 && p.top < size;
    addFieldBounds(topRead ? data + p.top : nullptr, topRead ? size - p.top : 0, width,
        (height + 1) / 2, 0, visible, bounds);
    const bool bottomRead = p.bottom >= 0 && p.bottom < size;
    addFieldBounds(bottomRead ? data + p.bottom : nullptr, bottomRead ? size - p.bottom : 0, width,
        height / 2, 1, visible, bounds);
    if (bounds.isEmpty())
        return false;
    double factor = 1.0;
    return !placedSize(
        style, bounds.right - bounds.left + 1, bounds.bottom - bounds.top + 1, &factor)
                .isEmpty();
}

QImage decodeVobSubImage(const TaroVobSubStyle &style, const QByteArray &unit, int topOffset,
    int bottomOffset, int x1, int y1, int x2, int y2, const int colours[4], const int contrasts[4])
{
    const int height = y2 - y1; // one row fewer than the inclusive range, as DVD players draw
    const int width = std::max(0, x2 - x1 + 1);
    if (height <= 0 || width == 0)
        return QImage();
    // Filled with zeros because a field that ends early or can't be read leaves its remaining
    // pixels at value 0.
    QByteArray buffer(width * height, '\0');
    auto *pixels = reinterpret_cast<uchar *>(buffer.data());
    const auto *data = reinterpret_cast<const uchar *>(unit.constData());
    const int size = unit.size();
    // The picture is interlaced: this field fills rows 0, 2, 4 and the other rows 1, 3, 5, hence
    // the stride of two widths. A height of 5 means 3 rows here and 2 there. The results are
    // ignored, so a cut field still shows the rows it has.
    if (topOffset >= 0 && topOffset < size)
        decodeRleField(
            pixels, 2 * width, width, (height + 1) / 2, data + topOffset, size - topOffset);
    if (bottomOffset >= 0 && bottomOffset < size && height / 2 > 0)
        decodeRleField(
            pixels + width, 2 * width, width, height / 2, data + bottomOffset, size - bottomOffset);

    QVector<QRgb> table;
    bool visible[4];
    colourTable(style, colours, contrasts, table, visible);

    // Finds the outermost visible columns first, so that the search for the top and bottom rows
    // can stay within them. No visible column means no image.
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
                // Moves down with each row that has a visible pixel, so it ends on the last one.
                // At least one such row exists, because right was found above.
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

    // The trimmed edge counts in the position: x1 + left = 10 with a scale of 2 and an origin of 5
    // lands at 25.
    const int x0 = int(style.scaleX * (x1 + left) + style.originX);
    const int y0 = int(style.scaleY * (y1 + top) + style.originY);
    if (style.scaleX == 1.0 && style.scaleY == 1.0) {
        image.setOffset(QPoint(x0, y0));
        return image;
    }
    // A picture that would grow keeps its size, centred where the larger one would be; one
    // that shrinks shrinks by the larger factor only.
    double v = 1.0;
    const QSize placed = placedSize(style, w, h, &v);
    if (placed != image.size())
        image = image.scaled(placed, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // With a scale of 2 and v = 1, a picture 100 wide moves right by (2 - 1) * 100 * 0.5 = 50, the
    // middle of the 200 columns the enlarged one would cover.
    image.setOffset(
        QPoint(int(x0 + (style.scaleX - v) * w * 0.5), int(y0 + (style.scaleY - v) * h * 0.5)));
    return image;
}

QImage decodePicture(const TaroVobSubStyle &style, const QByteArray &unit, const UnitPicture &p)
{
    return decodeVobSubImage(
        style, unit, p.top, p.bottom, p.x1, p.y1, p.x2, p.y2, p.colours, p.contrasts);
}

// Gathers the unit that starts in the pack at position from that pack and the following packs
// of its stream. packAt(offset) gives the 2048 bytes at offset, or null when no whole pack lies
// there; each pointer is used before the next call. walked grows by the bytes looked at.
template <typename PackAt>
int gatherUnit(PackAt &&packAt, qint64 position, int stream, QByteArray &unit, qint64 *walked)
{
    unit.clear();
    const uchar *pack = packAt(position);
    if (!pack)
        return -1;
    if (walked)
        *walked += TaroSubtitleVobSub::kPackSize;
    static const uchar packStart[] = { 0x00, 0x00, 0x01, 0xBA };
    static const uchar privateStream1[] = { 0x00, 0x00, 0x01, 0xBD };
    // A unit may start only in a pack with a private stream 1 packet whose header data begins with
    // a time stamp. Anything else gives 0: the pack is there, but no unit begins in it.
    if (std::memcmp(pack, packStart, 4) != 0
        || std::memcmp(pack + kPesStart, privateStream1, 4) != 0 || !(pack[kPesFlags] & 0x80)
        || (pack[kPesPayload] >> 4) != 2)
        return 0;
    const uchar subStream = uchar(0x20 + stream);
    int headerLength = pack[kPesHeaderLength];
    // Streams 0 to 31 map to the sub-stream bytes 0x20 to 0x3F. The range test keeps a larger
    // number, which the cast to a byte would wrap, from matching a foreign stream.
    if (stream < 0 || stream > 0x1F || pack[kPesPayload + headerLength] != subStream)
        return 0;
    // The unit begins with its own total size in two bytes. They are copied as part of the unit,
    // so the offsets parseUnit reads count from them.
    int remaining = bigEndian16(pack + kPesPayload + 1 + headerLength);
    // Keeps the copy inside the pack: 24 bytes, the header data and at most 2024 - headerLength
    // bytes add up to 2048.
    int n = std::min(remaining, kPackPayload - headerLength);
    unit.append(reinterpret_cast<const char *>(pack + kPesPayload + 1 + headerLength), n);
    remaining -= n;
    qint64 at = position;
    int skipped = 0;
    while (remaining > 0) {
        at += TaroSubtitleVobSub::kPackSize;
        const uchar *following = packAt(at);
        if (!following)
            break;
        if (walked)
            *walked += TaroSubtitleVobSub::kPackSize;
        headerLength = following[kPesHeaderLength];
        if (following[kPesPayload + headerLength] != subStream) {
            // Counts the foreign packs over the whole unit and not in a row, which bounds how far
            // a unit with a missing end makes the search run.
            if (++skipped > kVobSubUnitSkipLimit)
                break;
            continue;
        }
        n = std::min(remaining, kPackPayload - headerLength);
        unit.append(reinterpret_cast<const char *>(following + kPesPayload + 1 + headerLength), n);
        remaining -= n;
    }
    // 1 for a complete unit, 0 for one that is cut or doesn't start here, -1 above when there is
    // no pack at the position. After a 0, unit may hold a part, so callers use it only after a 1.
    return remaining == 0 ? 1 : 0;
}

} // namespace

// Writes one byte, 0 to 3, per pixel. stride is the distance between two rows of this field, twice
// the width when the other field's rows lie between them. Returns 0 once every row is filled and
// -1 if the data ends first or pixels is null; what was written until then stays.
int decodeRleField(uchar *pixels, int stride, int width, int rows, const uchar *data, int length)
{
    if (!pixels)
        return -1;
    int row = 0;
    int x = 0;
    return walkRleField(
        width, rows, data, length,
        [&](int at, int from, int count, int colour) {
            std::memset(pixels + qptrdiff(at) * stride + from, colour, size_t(count));
        },
        row, x);
}

int readSubPicturePacket(
    const uchar *data, qint64 size, qint64 position, int stream, QByteArray &unit)
{
    return gatherUnit(
        [data, size](qint64 at) -> const uchar * {
            // Subtracting from size, once at is known not to exceed it, avoids the overflow that
            // at + kPackSize could cause for a huge position.
            if (!data || at < 0 || at > size || size - at < TaroSubtitleVobSub::kPackSize)
                return nullptr;
            return data + at;
        },
        position, stream, unit, nullptr);
}

TaroVobSubPictures::TaroVobSubPictures(const QString &path, const TaroVobSubStyle &style)
    : m_path(path)
    , m_style(style)
    , m_file(path)
    , m_pack(TaroSubtitleVobSub::kPackSize, '\0')
{
}

TaroVobSubPictures::~TaroVobSubPictures() = default;

bool TaroVobSubPictures::open()
{
    QMutexLocker locker(&m_mutex);
    if (m_file.open(QIODevice::ReadOnly))
        return true;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("can't open %1: %2").arg(m_path, m_file.errorString()));
    return false;
}

int TaroVobSubPictures::readUnit(
    qint64 position, int stream, QByteArray &unit, qint64 *walked) const
{
    // Held for the whole unit, since the file position and the single pack buffer are shared:
    // another read in between would overwrite the bytes gatherUnit is copying from.
    QMutexLocker locker(&m_mutex);
    return gatherUnit(
        [this](qint64 at) -> const uchar * {
            // A position past the end is never sought: QFile warns of it.
            if (at < 0 || !m_file.isOpen() || at > m_file.size() - TaroSubtitleVobSub::kPackSize
                || !m_file.seek(at)
                || m_file.read(m_pack.data(), TaroSubtitleVobSub::kPackSize)
                    != TaroSubtitleVobSub::kPackSize)
                return nullptr;
            return reinterpret_cast<const uchar *>(m_pack.constData());
        },
        position, stream, unit, walked);
}

// The key is the place's index in the list, so places may only be appended while items still hold
// keys.
int TaroVobSubPictures::addPlace(qint64 position, int stream)
{
    m_places.append(Place { position, stream });
    return m_places.size() - 1;
}

// Reads the unit from the file again on each call and keeps no decoded picture. An unknown key
// gives a null image without a log entry.
QImage TaroVobSubPictures::image(int key) const
{
    if (key < 0 || key >= m_places.size())
        return QImage();
    const Place place = m_places.at(key);
    QByteArray unit;
    double start = 0.0;
    double stop = 0.0;
    UnitPicture picture;
    QImage image;
    if (readUnit(place.position, place.stream, unit) == 1 && parseUnit(unit, start, stop, picture)
        && picture.set)
        image = decodePicture(m_style, unit, picture);
    if (image.isNull()) {
        // It showed something when it was loaded: the file changed since.
        QMutexLocker locker(&m_mutex);
        // Guarded by the mutex, which readUnit has released by now, so that the warning appears
        // once per object however many pictures fail.
        if (!m_changeTold) {
            m_changeTold = true;
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("%1 changed while it was played: its sub-picture at byte %2 "
                               "can't be read")
                    .arg(m_path)
                    .arg(place.position));
        }
    }
    return image;
}

qint64 TaroVobSubPictures::keptBytes() const
{
    // Counts capacity and not size, since a grown list holds more memory than its places need.
    return qint64(m_places.capacity()) * qint64(sizeof(Place)) + m_pack.capacity();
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

// Tries the name as it is given, then its language code. A stream that is unknown or has no items
// falls back to the lowest-numbered stream with items, so a wrong preference still shows
// subtitles.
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

// Nothing is left to read here: load has taken everything from its own files, so the track's line
// reader goes unused.
bool TaroSubtitleVobSub::readHeader(TaroSubtitleLineReader &)
{
    return true;
}

bool TaroSubtitleVobSub::readItem(TaroSubtitleLineReader &, int index, TaroSubtitleItem &item)
{
    // The selected list is served by index, and false past its end tells the caller there are no
    // more items. Before selectLanguage the list is empty.
    if (index < 0 || index >= m_selectedItems.size())
        return false;
    item = m_selectedItems.at(index);
    return true;
}

bool TaroSubtitleVobSub::load(const QString &path)
{
    // Cuts the last three characters, so the path must end in a three-letter extension: "film.sub"
    // leaves "film.", to which each suffix is added. Either file of the pair can be named.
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
    // style() copies the palette and the scaled geometry, so the pictures may be created only
    // after parseIndex and readIfoPalette have filled them.
    const auto pictures = QSharedPointer<TaroVobSubPictures>::create(base + kSubSuffix, style());
    if (!pictures->open())
        return false;
    if (!readPackets(pictures))
        return false;
    m_pictures = pictures;
    return true;
}

bool TaroSubtitleVobSub::parseIndex(const QByteArray &bytes)
{
    TaroSubtitleLineReader reader;
    reader.setText(track()->decodeText(bytes, true));

    // Everything from an earlier index goes before the first check, so a rejected index leaves no
    // items, entries or pictures behind.
    m_scaleX = m_scaleY = m_alpha = 1.0;
    m_originX = m_originY = m_tridx = 0;
    m_palette.clear();
    m_customColors.clear();
    m_languageStreams.clear();
    m_streamItems.clear();
    m_selectedItems.clear();
    m_entries.clear();
    m_pictures.reset();
    int stream = 0;
    double delay = 0.0;
    // Without a size line the index counts as made for the video's size, which leaves the scale at
    // the end unchanged.
    int indexWidth = track()->videoWidth();
    int indexHeight = track()->videoHeight();

    const QString first = reader.readLine();
    const int mark = first.indexOf(kIndexMark);
    if (mark < 0)
        return false;
    const int at = mark + kIndexMark.size();
    const QChar digit = at < first.size() ? first.at(at) : QChar();
    // A line that ends right after the mark gives a null character, which is below '1' and so is
    // rejected too.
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
            // A negative delay must not put an entry before the previous one of its stream. With a
            // delay of -2, a previous time of 10 and a line at 11, the result 9 becomes 10 and the
            // delay -1, which the following lines then use as well.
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
            // Delays add up: +1 second followed by another +1 shifts the later entries by 2, until
            // an id line starts again from 0.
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
            // When custom colours are off the list stays empty, and that is how colourTable knows
            // to use the palette.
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
    // Converts from the index's picture size to the video's: 720 wide on a video of 1440 doubles
    // the scale and moves an origin of 10 to 20. A size of 0, which toInt also returns for a
    // number too large, skips this and avoids dividing by zero.
    if (indexWidth != 0 && indexHeight != 0) {
        m_scaleX = targetWidth * m_scaleX / indexWidth;
        // Multiplied in 64 bits, since a large origin times the width could overflow an int.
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
    // The field counts sectors of 2048 bytes. Each of the two offsets followed here comes from the
    // file, so the last byte to be read is checked against the size before each step: table + 15
    // for the chain offset, chain + 227 for the palette.
    const qint64 table = qint64(bigEndian32(data + kTableAt)) * 2048;
    if (table + 15 >= size)
        return false;
    const qint64 chain = table + qint64(bigEndian32(data + table + kProgramChainAt));
    if (chain + kPaletteEnd >= size)
        return false;
    const uchar *entry = data + chain + kPaletteAt;
    for (int i = 0; i < kIfoPaletteColours; ++i, entry += 4) {
        // Stretches luma from 16..235 to 0..255, 4080 being 16 * 255: 16 gives 0 and 235 gives
        // (59925 - 4080) / 219 = 255. The chroma bytes that follow are centred on 128.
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

bool TaroSubtitleVobSub::readPackets(const QSharedPointer<TaroVobSubPictures> &pictures)
{
    if (!pictures)
        return false;
    const TaroVobSubStyle &style = pictures->style();
    const QVariantMap properties { { TaroSubtitleProperty::isolate, true } };
    QMap<int, double> latestTime; // per stream, the time of its latest entry so far
    QByteArray unit;
    int read = 0;
    qint64 walked = 0;
    for (const TaroVobSubEntry &entry : qAsConst(m_entries)) {
        // Both limits hold for all streams together. They are tested before an entry is read, so
        // the last unit may go past the byte limit, and reaching a limit still lets load succeed
        // with the items found so far.
        if (read >= kSubtitleItemLimit || walked > kVobSubReadLimit) {
            taroLog(kTag, TaroLogWarning,
                QStringLiteral("%1: more than %2 sub-pictures or %3 MiB of packs, the rest were "
                               "not read")
                    .arg(pictures->path())
                    .arg(kSubtitleItemLimit)
                    .arg(kVobSubReadLimit / (1024 * 1024)));
            break;
        }
        const auto latest = latestTime.constFind(entry.stream);
        const double cap = latest == latestTime.cend()
            ? kMaxDuration
            : std::min(kMaxDuration, entry.time - latest.value());
        latestTime.insert(entry.stream, entry.time);
        // A pack past the end is one broken entry, not the end of the file's other entries.
        if (pictures->readUnit(entry.filePosition, entry.stream, unit, &walked) != 1)
            continue;
        double start = 0.0;
        double stop = 0.0;
        UnitPicture picture;
        // Units that can't be parsed or would draw nothing get no item, and a stream with only
        // such units gets no list, so selectLanguage never falls back to it.
        if (!parseUnit(unit, start, stop, picture) || !picture.set
            || !showsSomething(style, unit, picture))
            continue;
        ++read;
        QList<TaroSubtitleItem> &items = m_streamItems[entry.stream];
        // stop is still 0 when the unit has no stop command, and then the cap alone sets the
        // duration.
        const double duration = stop > 0.0 ? std::min(cap, stop - start) : cap;
        // The item gets the shared picture source and a key instead of pixels, so a whole film's
        // sub-pictures cost a few bytes each until they are drawn.
        items << TaroSubtitleItem::fromImageSource(entry.time + start, duration, items.size(),
            pictures, pictures->addPlace(entry.filePosition, entry.stream), properties);
    }
    return true;
}

// Parses and decodes in one call with the current style. image stays as the caller passed it when
// the unit has no picture, and false means the unit is too short or a command is cut.
bool TaroSubtitleVobSub::parseControlSequence(
    const QByteArray &unit, double &start, double &stop, QImage &image) const
{
    UnitPicture picture;
    if (!parseUnit(unit, start, stop, picture))
        return false;
    if (picture.set)
        image = decodePicture(style(), unit, picture);
    return true;
}

QImage TaroSubtitleVobSub::decodeImage(const QByteArray &unit, int topOffset, int bottomOffset,
    int x1, int y1, int x2, int y2, const int colours[4], const int contrasts[4]) const
{
    return decodeVobSubImage(
        style(), unit, topOffset, bottomOffset, x1, y1, x2, y2, colours, contrasts);
}

qint64 TaroSubtitleVobSub::keptBytes() const
{
    // Before a successful load there is no picture source, which counts as 0.
    return m_pictures ? m_pictures->keptBytes() : 0;
}

// Returned by value, so the style describes the index as parsed at the time of the call and a
// later parse doesn't change a copy already handed out.
TaroVobSubStyle TaroSubtitleVobSub::style() const
{
    TaroVobSubStyle style;
    style.originX = m_originX;
    style.originY = m_originY;
    style.scaleX = m_scaleX;
    style.scaleY = m_scaleY;
    style.alpha = m_alpha;
    style.palette = m_palette;
    style.customColors = m_customColors;
    style.tridx = m_tridx;
    return style;
}
