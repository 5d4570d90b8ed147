/*
 * Generates small VobSub subtitle files for tests, byte by byte. makePair() encodes pictures into
 * sub-picture units, cuts these into 2048-byte MPEG packs for the .sub data, and writes the .idx
 * text that points at them. The picture's show time goes into the index, while delays, colours and
 * area go into the unit's control sequences. ifoWithPalette() makes a separate .ifo that carries
 * just a palette, and writePair() puts the results on disk under one base name.
 */
#include "support/tarovobsubfixture.h"

#include <QFile>
#include <QStringList>

#include <cmath>

namespace TaroVobSubFixture {

namespace {

// Packs are filled up to this size, and the .ifo's sector offsets count in the same unit.
const int kPackSize = 2048;
const int kHeaderData = 5; // a PTS and nothing else

// High byte first, as the 16-bit fields of these formats are stored.
void put16(QByteArray &bytes, int value)
{
    bytes.append(char((value >> 8) & 0xFF));
    bytes.append(char(value & 0xFF));
}

void set16(QByteArray &bytes, int at, int value)
{
    bytes[at] = char((value >> 8) & 0xFF);
    bytes[at + 1] = char(value & 0xFF);
}

// Delays count in units of 1024 ticks of a 90 kHz clock, about 11.4 ms: 2 seconds is 175.78,
// rounded to 176.
int ticks(double seconds)
{
    return int(std::lround(seconds * 90000.0 / 1024.0));
}

QString timestamp(double seconds)
{
    // Rounded to whole milliseconds before splitting, so a carry reaches the seconds. 3661.5 gives
    // 01:01:01:500.
    const qint64 ms = std::llround(seconds * 1000.0);
    return QString::asprintf(
        "%02lld:%02lld:%02lld:%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

} // namespace

// Lays the unit out as a 4-byte header, the top field's rows, the bottom field's rows, then one or
// two control sequences. Offsets inside it count from the unit's first byte. A negative stopDelay
// leaves out the second sequence, so the unit holds no stop command.
QByteArray subPictureUnit(const Picture &picture)
{
    // The display area holds y2 - y1 rows; each row is one "to the end" code of value 1.
    const int rows = picture.area.height() - 1;
    QByteArray field;
    // The top field takes the odd row out: 9 rows give 5 here and 4 in the bottom field. The
    // length is passed because the code starts with a zero byte, which would end a C string.
    for (int y = 0; y < (rows + 1) / 2; ++y)
        field.append("\x00\x01", 2);
    QByteArray bottom;
    for (int y = 0; y < rows / 2; ++y)
        bottom.append("\x00\x01", 2);

    // Room for the unit's size and the offset of its control sequences, both filled in at the end.
    QByteArray unit(4, '\0');
    const int topOffset = unit.size();
    unit += field;
    const int bottomOffset = unit.size();
    unit += bottom;
    const int first = unit.size();
    const bool stops = picture.stopDelay >= 0.0;
    // First sequence: start, colours, contrasts, area, field offsets.
    QByteArray sequence;
    put16(sequence, ticks(picture.startDelay));
    // Length of the first sequence, needed before it is written: time and link 4, start 1, colours
    // 3, contrasts 3, area 7, field offsets 5, end 1, together 24. A command added below must be
    // counted here too.
    const int second = first + 4 + 1 + 3 + 3 + 7 + 5 + 1;
    // A sequence that links to itself is the last one.
    put16(sequence, stops ? second : first);
    sequence.append(char(0x01));
    sequence.append(char(0x03));
    sequence.append(char(0x00)); // values 3 and 2: entry 0
    sequence.append(char(((picture.colourIndex & 15) << 4) | 0)); // value 1, value 0: entry 0
    sequence.append(char(0x04));
    sequence.append(char(0x00));
    // Value 1 gets the picture's contrast and the other values get 0, which makes them
    // transparent. A contrast of 15 gives F0.
    sequence.append(char(((picture.contrast & 15) << 4) | 0));
    const int x1 = picture.area.left();
    const int x2 = picture.area.right();
    const int y1 = picture.area.top();
    const int y2 = picture.area.bottom();
    sequence.append(char(0x05));
    // Two 12-bit coordinates share three bytes, so they must lie in 0 to 4095. With x1 = 16 and x2
    // = 703 (2BF in hex) the bytes are 01 02 BF.
    sequence.append(char(x1 >> 4));
    sequence.append(char(((x1 & 15) << 4) | (x2 >> 8)));
    sequence.append(char(x2 & 0xFF));
    sequence.append(char(y1 >> 4));
    sequence.append(char(((y1 & 15) << 4) | (y2 >> 8)));
    sequence.append(char(y2 & 0xFF));
    sequence.append(char(0x06));
    put16(sequence, topOffset);
    put16(sequence, bottomOffset);
    sequence.append(char(0xFF));
    unit += sequence;
    if (stops) {
        QByteArray last;
        put16(last, ticks(picture.stopDelay));
        put16(last, second);
        last.append(char(0x02));
        last.append(char(0xFF));
        unit += last;
    }
    // Both fields have 16 bits, so the unit must stay below 65536 bytes.
    set16(unit, 0, unit.size());
    set16(unit, 2, first);
    return unit;
}

// Splits the unit over as many packs as it needs, padding the result to a multiple of 2048 bytes.
// An empty unit gives no packs.
QByteArray packs(const QByteArray &unit, int stream)
{
    QByteArray result;
    int offset = 0;
    while (offset < unit.size()) {
        QByteArray pack;
        pack.append("\x00\x00\x01\xBA", 4);
        pack.append("\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 10);
        // What is left after the pack header (14), the packet header (9), its time stamp and the
        // stream byte: 2019 bytes.
        const int room = kPackSize - 14 - 9 - kHeaderData - 1;
        const int n = qMin(room, unit.size() - offset);
        int stuffing = 0;
        const int leftover = room - n;
        // A padding packet needs at least 6 bytes, so a smaller gap is closed by stuffing the
        // packet header. A 2016-byte unit leaves 3, which become stuffing.
        if (leftover > 0 && leftover < 6)
            stuffing = leftover;
        pack.append("\x00\x00\x01\xBD", 4);
        // Counts what follows the length field itself. A full pack has 3 + 5 + 0 + 1 + 2019 =
        // 2028, and with the 20 bytes before it that makes 2048.
        put16(pack, 3 + kHeaderData + stuffing + 1 + n);
        pack.append(char(0x81));
        pack.append(char(0x80)); // a time stamp follows
        pack.append(char(kHeaderData + stuffing));
        pack.append("\x21\x00\x01\x00\x01", 5);
        pack.append(QByteArray(stuffing, char(0xFF)));
        // Sub-picture streams are numbered from 0x20, with room for 0 to 31.
        pack.append(char(0x20 + stream));
        pack.append(unit.mid(offset, n));
        offset += n;
        const int rest = kPackSize - pack.size();
        // Thanks to the stuffing, rest is 0 or at least 6 here, so the length below can't turn
        // negative.
        if (rest > 0) {
            pack.append("\x00\x00\x01\xBE", 4);
            put16(pack, rest - 6);
            pack.append(QByteArray(rest - 6, char(0xFF)));
        }
        result += pack;
    }
    return result;
}

// Entries 1 to 3 are white, red and green, so a test can tell by colour which index a picture
// used.
QString paletteLine()
{
    return QStringLiteral("palette: 000000, ffffff, ff0000, 00ff00, 808080, 808080, 808080, "
                          "808080, 808080, 808080, 808080, 808080, 808080, 808080, 808080, "
                          "808080");
}

Pair makePair(const QList<Picture> &pictures, int version, int width, int height,
    const QStringList &languages, bool withPalette)
{
    Pair pair;
    QStringList lines;
    lines << QStringLiteral("# VobSub index file, v%1 (do not modify this line!)").arg(version);
    lines << QStringLiteral("size: %1x%2").arg(width).arg(height);
    lines << QStringLiteral("org: 0, 0") << QStringLiteral("scale: 100%, 100%")
          << QStringLiteral("alpha: 100%");
    if (withPalette)
        lines << paletteLine();
    lines << QStringLiteral("custom colors: OFF, tridx: 0000, colors: 000000, 000000, 000000, "
                            "000000");
    lines << QStringLiteral("langidx: 0");
    QList<QStringList> perStream;
    for (int i = 0; i < languages.size(); ++i)
        perStream << QStringList();
    for (const Picture &picture : pictures) {
        // Taken before the packs are appended, so it is where this picture starts. A second
        // picture after a single pack gets filepos 000000800.
        const qint64 position = pair.sub.size();
        pair.sub += packs(subPictureUnit(picture), picture.stream);
        // A picture whose stream has no language still goes into the .sub data but gets no line in
        // the index.
        if (picture.stream < perStream.size())
            perStream[picture.stream] << QStringLiteral("timestamp: %1, filepos: %2")
                                             .arg(timestamp(picture.time))
                                             .arg(position, 9, 16, QLatin1Char('0'));
    }
    // A language's place in the list is its stream number, and its pictures must follow its id
    // line.
    for (int i = 0; i < languages.size(); ++i) {
        lines << QString() << QStringLiteral("id: %1, index: %2").arg(languages.at(i)).arg(i);
        lines << perStream.at(i);
    }
    pair.idx = lines.join(QLatin1Char('\n')).toUtf8() + '\n';
    return pair;
}

QByteArray ifoWithPalette(const QList<QList<int>> &yCrCb)
{
    // The program chain table at sector 1, its first chain 16 bytes in.
    QByteArray ifo(2 * kPackSize, '\0');
    // Two 16-bit halves make one 32-bit big-endian number, here sector 1; the chain's offset of 16
    // below is written the same way.
    set16(ifo, 204, 0);
    set16(ifo, 206, 1);
    const int table = kPackSize;
    set16(ifo, table + 12, 0);
    set16(ifo, table + 14, 16);
    // The palette lies 164 bytes into the chain, at byte 2228 of the file. Its entries take four
    // bytes, the first left at zero. Values missing from a colour become 0, and colours past the
    // sixteenth are ignored.
    const int palette = table + 16 + 164;
    for (int i = 0; i < yCrCb.size() && i < 16; ++i) {
        ifo[palette + 4 * i + 1] = char(yCrCb.at(i).value(0));
        ifo[palette + 4 * i + 2] = char(yCrCb.at(i).value(1));
        ifo[palette + 4 * i + 3] = char(yCrCb.at(i).value(2));
    }
    return ifo;
}

// Stops at the first file that can't be written in full. An empty ifo means no .ifo is written;
// one already there is left alone.
bool writePair(const QString &base, const Pair &pair, const QByteArray &ifo)
{
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(bytes) == bytes.size();
    };
    return write(base + QStringLiteral(".idx"), pair.idx)
        && write(base + QStringLiteral(".sub"), pair.sub)
        && (ifo.isEmpty() || write(base + QStringLiteral(".ifo"), ifo));
}

} // namespace TaroVobSubFixture
