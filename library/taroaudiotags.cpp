#include "library/taroaudiotags.h"

#include "core/tarologger.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>
#include <QTextCodec>

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace {

// ID3v1 genres 0 to 79 and the extensions 80 to 147, as tags in the wild use them.
const char *const kGenres[] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz+Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "AlternRock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta",
    "Top 40",
    "Christian Rap",
    "Pop/Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychadelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk-Rock",
    "National Folk",
    "Swing",
    "Fast Fusion",
    "Bebob",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A capella",
    "Euro-House",
    "Dance Hall",
    "Goa",
    "Drum & Bass",
    "Club-House",
    "Hardcore",
    "Terror",
    "Indie",
    "BritPop",
    "Negerpunk",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary Christian",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "JPop",
    "SynthPop",
};
constexpr int kGenreCount = int(sizeof(kGenres) / sizeof(kGenres[0]));
static_assert(kGenreCount == 148, "the genre table holds numbers 0 to 147");

const char kDefaultCodePage[] = "ISO-8859-1";
const char kUnknownGenre[] = "Unknown";

// What inflating the compressed frames of one tag may produce, all frames together. zlib
// inflates a thousand times over, so a tag of a few megabytes could otherwise ask for
// gigabytes; taggers compress a few text frames and seldom a picture, far below this.
constexpr qint64 kTagInflateBudget = 16 * 1024 * 1024;
// Bytes of one text frame (title, artist, album, genre, year, track), its encoding byte
// included: real ones, comments too, stay far below. A longer one is left out, compressed or
// not, as it would only fill replies and the cache.
constexpr qint64 kMaxTextFrameBytes = 64 * 1024;
// The output of one inflation starts this large and doubles as needed, so a frame that
// announces far more than it holds costs no more than what it holds.
constexpr qint64 kInflateFirstRoom = 64 * 1024;

const QByteArray kTag("audio-tags");

const QStringList &coverFileNames()
{
    static const QStringList names { QStringLiteral("cover.jpg"), QStringLiteral("cover.jpeg"),
        QStringLiteral("cover.png"), QStringLiteral("folder.jpg"), QStringLiteral("folder.jpeg"),
        QStringLiteral("folder.png") };
    return names;
}

quint32 be32(const char *p)
{
    const uchar *u = reinterpret_cast<const uchar *>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

quint16 be16(const char *p)
{
    const uchar *u = reinterpret_cast<const uchar *>(p);
    return quint16((u[0] << 8) | u[1]);
}

// A 28-bit number stored as four 7-bit bytes; false when a byte has its top bit set.
bool synchsafe(const char *p, quint32 &value)
{
    const uchar *u = reinterpret_cast<const uchar *>(p);
    if ((u[0] | u[1] | u[2] | u[3]) & 0x80)
        return false;
    value = (quint32(u[0]) << 21) | (quint32(u[1]) << 14) | (quint32(u[2]) << 7) | quint32(u[3]);
    return true;
}

constexpr quint32 fourcc(const char (&s)[5])
{
    return (quint32(uchar(s[0])) << 24) | (quint32(uchar(s[1])) << 16) | (quint32(uchar(s[2])) << 8)
        | quint32(uchar(s[3]));
}

bool readAt(QIODevice *device, qint64 offset, qint64 length, QByteArray &out)
{
    if (offset < 0 || length < 0 || offset > device->size() - length || !device->seek(offset))
        return false;
    out = device->read(length);
    return out.size() == length;
}

// Drops each 0x00 that directly follows a 0xFF (in FF 00 00 only the first 0x00 goes).
void removeUnsynchronisation(QByteArray &data)
{
    char *d = data.data();
    const int n = data.size();
    int out = 0;
    for (int i = 0; i < n; ++i) {
        if (d[i] == 0 && i > 0 && uchar(d[i - 1]) == 0xFF)
            continue;
        d[out++] = d[i];
    }
    data.truncate(out);
}

enum class Inflated { Whole, TooLarge, Broken };

// Inflates the zlib data of a frame into out, never more than `cap` bytes; `spent` grows by
// what was inflated, also when the frame turns out too large or broken. Empty out when the
// announced size is 0.
Inflated inflateFrame(
    quint32 announced, const QByteArray &data, qint64 cap, QByteArray &out, qint64 &spent)
{
    out.clear();
    if (announced == 0 || data.isEmpty())
        return Inflated::Broken;
    if (cap <= 0)
        return Inflated::TooLarge;
    z_stream z {};
    if (inflateInit(&z) != Z_OK)
        return Inflated::Broken;
    // The announced size is only a first guess of the room needed: it may be wrong either way.
    // One byte of room beyond the cap tells a frame that is too large from one that fits.
    const qint64 room = cap + 1;
    out.resize(int(qBound<qint64>(1, qMin<qint64>(announced, kInflateFirstRoom), room)));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    int rc = Z_OK;
    for (;;) {
        if (z.total_out == uLong(out.size())) {
            if (out.size() >= room)
                break;
            out.resize(int(qMin<qint64>(room, qint64(out.size()) * 2)));
        }
        z.next_out = reinterpret_cast<Bytef *>(out.data()) + z.total_out;
        z.avail_out = uInt(out.size() - int(z.total_out));
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK)
            break;
    }
    const qint64 produced = qint64(z.total_out);
    inflateEnd(&z);
    spent += produced;
    if (rc == Z_STREAM_END && produced <= cap) {
        out.truncate(int(produced));
        return Inflated::Whole;
    }
    out.clear();
    return produced > cap ? Inflated::TooLarge : Inflated::Broken;
}

// The body of a 2.3 or 2.4 frame as its format flags leave it: decompressed, without group
// byte, length field and unsynchronisation; empty when it is encrypted or cannot be read.
// Compressed data is inflated up to inflateCap bytes (`inflated` grows by what that took);
// past it the body is empty and tooLarge is set.
QByteArray decodeId3v2FrameBody(int version, uchar format, bool tagUnsynchronised, QByteArray body,
    qint64 inflateCap, qint64 &inflated, bool &tooLarge)
{
    QByteArray out;
    const auto inflateBody = [&](quint32 announced) {
        tooLarge = inflateFrame(announced, body, inflateCap, out, inflated) == Inflated::TooLarge;
        return out;
    };
    if (version == 3) {
        if (format & 0x40)
            return QByteArray();
        int pos = 0;
        quint32 announced = 0;
        const bool compressed = format & 0x80;
        if (compressed) {
            if (body.size() < 4)
                return QByteArray();
            announced = be32(body.constData());
            pos = 4;
        }
        if (format & 0x20)
            ++pos;
        if (pos > body.size())
            return QByteArray();
        body.remove(0, pos);
        return compressed ? inflateBody(announced) : body;
    }
    if (version == 4) {
        if (format & 0x04)
            return QByteArray();
        // In 2.4 every frame is unsynchronised on its own (its size counts the stored bytes),
        // and that is undone before the frame's extra fields and zlib data are read.
        if ((format & 0x02) || tagUnsynchronised)
            removeUnsynchronisation(body);
        int pos = 0;
        if (format & 0x40)
            ++pos;
        quint32 announced = 0;
        const bool hasLength = format & 0x01;
        if (hasLength) {
            if (body.size() < pos + 4 || !synchsafe(body.constData() + pos, announced))
                return QByteArray();
            pos += 4;
        }
        if (pos > body.size())
            return QByteArray();
        body.remove(0, pos);
        if (format & 0x08)
            return hasLength ? inflateBody(announced) : QByteArray();
        return body;
    }
    return body;
}

QString decodeEightBit(const QByteArray &bytes, QTextCodec *codec)
{
    return codec ? codec->toUnicode(bytes) : QString::fromLocal8Bit(bytes);
}

QString withoutByteOrderMark(QString text)
{
    if (text.startsWith(QChar(QChar::ByteOrderMark)))
        text.remove(0, 1);
    return text;
}

// Text of the given ID3v2 encoding from pos up to its terminator; pos moves past it.
QString decodeId3v2Text(int encoding, const QByteArray &bytes, int &pos, QTextCodec *codec)
{
    const int size = bytes.size();
    if (pos >= size)
        return QString();
    QString text;
    if (encoding == 1 || encoding == 2) {
        int end = pos;
        while (end + 1 < size && !(bytes.at(end) == 0 && bytes.at(end + 1) == 0))
            end += 2;
        const bool terminated = end + 1 < size;
        if (!terminated)
            end = size;
        QByteArray raw = bytes.mid(pos, end - pos);
        if (raw.size() % 2)
            raw.append('\0');
        pos = terminated ? end + 2 : size;
        QTextCodec *utf16be = QTextCodec::codecForName("UTF-16BE");
        QTextCodec *c = encoding == 2 ? utf16be : QTextCodec::codecForUtfText(raw, utf16be);
        text = withoutByteOrderMark(c->toUnicode(raw));
    } else {
        int end = bytes.indexOf('\0', pos);
        const bool terminated = end >= 0;
        if (!terminated)
            end = size;
        const QByteArray raw = bytes.mid(pos, end - pos);
        pos = terminated ? end + 1 : size;
        text = encoding == 3 ? QString::fromUtf8(raw) : decodeEightBit(raw, codec);
    }
    return text.trimmed();
}

QString decodeId3v2TextFrame(const QByteArray &body, QTextCodec *codec)
{
    if (body.isEmpty())
        return QString();
    int pos = 1;
    return decodeId3v2Text(uchar(body.at(0)), body, pos, codec);
}

// Unicode text after a byte-order mark, else 8-bit text; up to the first NUL.
QString decodeBomText(const QByteArray &bytes, QTextCodec *codec)
{
    QString text;
    if (QTextCodec *utf = QTextCodec::codecForUtfText(bytes, nullptr)) {
        text = withoutByteOrderMark(utf->toUnicode(bytes));
    } else {
        const int nul = bytes.indexOf('\0');
        text = decodeEightBit(nul < 0 ? bytes : bytes.left(nul), codec);
    }
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    return text.trimmed();
}

QString id3Genre(const QByteArray &body, QTextCodec *codec)
{
    static const QRegularExpression number(QStringLiteral("^\\(?([0-9]+)\\)?"));
    const QString text = decodeId3v2TextFrame(body, codec);
    const QRegularExpressionMatch m = number.match(text);
    if (m.hasMatch()) {
        const int n = m.captured(1).toInt();
        if (n < kGenreCount)
            return QString::fromLatin1(kGenres[n]);
    }
    return text;
}

int id3TrackNumber(const QByteArray &body)
{
    static const QRegularExpression number(
        QStringLiteral("^[^0-9]*([0-9]+)[^0-9]*/?[^0-9]*([0-9]*)[^0-9]*$"));
    const QString text = decodeId3v2TextFrame(body, nullptr);
    const QRegularExpressionMatch m = number.match(text);
    return m.hasMatch() ? m.captured(1).toInt() : text.toInt();
}

// An attached picture of an accepted type and format; fills picture and format on success.
bool parseId3v2Picture(int version, const QByteArray &body, QTextCodec *codec, QByteArray &picture,
    QByteArray &pictureFormat)
{
    if (body.isEmpty())
        return false;
    const int encoding = uchar(body.at(0));
    QByteArray format;
    int pos = 0;
    if (version == 2) {
        // Encoding, three format letters, the picture type: five bytes at least.
        if (body.size() < 5)
            return false;
        format = body.mid(1, 3).toLower();
        pos = 4;
    } else {
        const int nul = body.indexOf('\0', 1);
        if (nul < 0 || nul + 1 >= body.size())
            return false;
        format = body.mid(1, nul - 1).toLower();
        if (format.startsWith("image/"))
            format.remove(0, 6);
        pos = nul + 1;
    }
    const int type = uchar(body.at(pos++));
    if (type != 0 && type != 3 && type != 4 && type != 7)
        return false;
    decodeId3v2Text(encoding, body, pos, codec);
    if (pos >= body.size())
        return false;
    const QByteArray data = body.mid(pos);
    if (format.isEmpty()) {
        static const char png[] = "\x89PNG\r\n\x1a\n";
        if (data.size() >= 9 && data.startsWith(QByteArray::fromRawData(png, 8))) {
            format = "png";
        } else if (data.size() >= 12 && uchar(data.at(0)) == 0xFF && uchar(data.at(1)) == 0xD8
            && (data.mid(6, 4) == "JFIF" || data.mid(6, 4) == "Exif")) {
            format = "jpeg";
        } else {
            return false;
        }
    } else if (format == "jpg") {
        format = "jpeg";
    } else if (format == "tif") {
        format = "tiff";
    }
    if (format != "jpeg" && format != "png" && format != "bmp" && format != "gif"
        && format != "tiff")
        return false;
    picture = data;
    pictureFormat = format.toUpper();
    return true;
}

enum AtomSearch { AtomBroken = -1, AtomNone = 0, AtomFound = 1 };

// The next atom of the range [base, base + end) after the one at pos/size (payload
// position and size, relative to base; both 0 to start at base).
AtomSearch findMp4Atom(QIODevice *device, qint64 base, qint64 end, quint32 wanted, quint32 &type,
    qint64 &pos, qint64 &size)
{
    qint64 cur = pos + size;
    while (end - cur >= 8) {
        QByteArray head;
        if (!readAt(device, base + cur, 8, head))
            return AtomBroken;
        quint64 atomSize = be32(head.constData());
        const quint32 atomType = be32(head.constData() + 4);
        qint64 headLength = 8;
        if (atomSize == 1) {
            QByteArray wide;
            if (end - cur < 16 || !readAt(device, base + cur + 8, 8, wide))
                return AtomBroken;
            atomSize = (quint64(be32(wide.constData())) << 32) | be32(wide.constData() + 4);
            headLength = 16;
        }
        if (atomSize == 0)
            atomSize = quint64(end - cur);
        if (atomSize < quint64(headLength) || atomSize > quint64(end - cur))
            return AtomBroken;
        if (wanted == 0 || atomType == wanted) {
            type = atomType;
            pos = cur + headLength;
            size = qint64(atomSize) - headLength;
            return AtomFound;
        }
        cur += qint64(atomSize);
    }
    return AtomNone;
}

// The next "data" child of an item (code -1 for any); the device is left at its payload.
bool findMp4DataAtom(QIODevice *device, qint64 base, qint64 end, qint64 wanted, quint32 &code,
    qint64 &pos, qint64 &size)
{
    static const quint32 kData = fourcc("data");
    qint64 cur = pos + size;
    while (cur < end) {
        QByteArray head;
        if (end - cur < 16 || !readAt(device, base + cur, 16, head))
            return false;
        const quint32 atomSize = be32(head.constData());
        if (be32(head.constData() + 4) != kData || atomSize < 16 || atomSize > end - cur)
            return false;
        const quint32 atomCode = be32(head.constData() + 8);
        if (wanted < 0 || atomCode == quint32(wanted)) {
            code = atomCode;
            pos = cur + 16;
            size = atomSize - 16;
            return device->seek(base + pos);
        }
        cur += atomSize;
    }
    return false;
}

bool readMp4Text(QIODevice *device, qint64 base, qint64 end, QString &text)
{
    quint32 code = 0;
    qint64 pos = 0;
    qint64 size = 0;
    if (!findMp4DataAtom(device, base, end, 1, code, pos, size))
        return false;
    QByteArray raw = device->read(size);
    if (raw.size() != size)
        return false;
    const int nul = raw.indexOf('\0');
    if (nul >= 0)
        raw.truncate(nul);
    text = QString::fromUtf8(raw).trimmed();
    return true;
}

// Covers end as previews of a screen's size at most; an embedded or folder picture that
// decodes larger than this (a few hundred KB of PNG can hold gigabytes of pixels) is reduced
// while decoding (JPEG) or not decoded.
const qint64 kCoverPixelBudget = 16 * 1000 * 1000;

QImage readCover(QImageReader &reader, const QString &name)
{
    const QSize size = reader.size();
    const qint64 pixels = qint64(size.width()) * size.height();
    if (size.isValid() && !size.isEmpty() && pixels <= kCoverPixelBudget)
        return reader.read();
    const QByteArray format = reader.format().toLower();
    // JPEG reduces by up to 8 per side while decoding.
    if (size.isValid() && !size.isEmpty() && (format == "jpeg" || format == "jpg")
        && reader.supportsOption(QImageIOHandler::ScaledSize) && pixels / 64 <= kCoverPixelBudget) {
        const double factor = std::sqrt(double(kCoverPixelBudget) / pixels);
        reader.setScaledSize(
            QSize(qMax(1, int(size.width() * factor)), qMax(1, int(size.height() * factor))));
        return reader.read();
    }
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("%1: a cover picture of %2 x %3 pixels is larger than %4 megapixels, "
                       "not decoded")
            .arg(name)
            .arg(size.width())
            .arg(size.height())
            .arg(kCoverPixelBudget / 1000000));
    return QImage();
}

} // namespace

TaroAudioTags::TaroAudioTags(const QString &filePath, const QString &codecName)
    : codec(nullptr)
    , track(0)
    , found(false)
{
    if (!codecName.isEmpty())
        codec = QTextCodec::codecForName(codecName.toUtf8());
    if (!codec)
        codec = QTextCodec::codecForName(kDefaultCodePage);
    readFile(filePath);
}

TaroAudioTags::~TaroAudioTags() = default;

bool TaroAudioTags::readFile(const QString &filePath)
{
    QFile file(filePath);
    bool ok = false;
    if (file.open(QIODevice::ReadOnly)) {
        ok = readDevice(&file);
        file.close();
    }
    path = filePath;
    found = ok;
    if (m_framesCut > 0)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("%1: %2 ID3v2 frames (%3) left out, past the tag's budget of %4 MiB "
                           "inflated or the %5 KiB of a text frame")
                .arg(filePath, QString::number(m_framesCut),
                    QString::fromLatin1(m_cutIds.join(", ")),
                    QString::number(kTagInflateBudget / (1024 * 1024)),
                    QString::number(kMaxTextFrameBytes / 1024)));
    return ok;
}

bool TaroAudioTags::readDevice(QIODevice *device)
{
    path.clear();
    m_inflated = 0;
    m_framesCut = 0;
    m_cutIds.clear();
    found = readId3v2(device) || readMp4(device) || readId3v1(device);
    return found;
}

bool TaroAudioTags::readId3v2(QIODevice *device)
{
    QByteArray head;
    if (!readAt(device, 0, 10, head))
        return false;
    if (head.startsWith("ID3"))
        return device->seek(0) && parseId3v2Tag(device);

    // A 2.4 tag may sit at the end with a footer, alone or in front of an ID3v1 block.
    const qint64 fileSize = device->size();
    QByteArray footer;
    qint64 tagEnd = -1;
    if (readAt(device, fileSize - 10, 10, footer) && footer.startsWith("3DI")) {
        tagEnd = fileSize;
    } else {
        QByteArray v1;
        if (readAt(device, fileSize - 128, 3, v1) && v1 == "TAG"
            && readAt(device, fileSize - 138, 10, footer) && footer.startsWith("3DI"))
            tagEnd = fileSize - 128;
    }
    if (tagEnd < 0)
        return false;
    quint32 size = 0;
    if (!synchsafe(footer.constData() + 6, size))
        return false;
    const qint64 start = tagEnd - qint64(size) - 20;
    if (start < 0 || !device->seek(start))
        return false;
    return parseId3v2Tag(device);
}

bool TaroAudioTags::parseId3v2Tag(QIODevice *device)
{
    const QByteArray head = device->read(10);
    if (head.size() != 10 || !head.startsWith("ID3"))
        return false;
    const int version = uchar(head.at(3));
    if (version < 2 || version > 4 || head.at(4) != 0)
        return false;
    quint32 size = 0;
    if (!synchsafe(head.constData() + 6, size))
        return false;
    const uchar flags = uchar(head.at(5));
    if (version == 2 && (flags & 0x40))
        return false;
    if (qint64(size) > device->size() - device->pos())
        return false;
    QByteArray tag = device->read(size);
    if (tag.size() != int(size))
        return false;

    // Up to 2.3 the whole tag is unsynchronised and frame sizes count the restored bytes;
    // 2.4 frames are restored one by one.
    const bool unsynchronised = flags & 0x80;
    if (unsynchronised && version < 4)
        removeUnsynchronisation(tag);

    qint64 offset = 0;
    if (flags & 0x40) {
        if (tag.size() < 4)
            return false;
        if (version == 3) {
            offset = qint64(be32(tag.constData())) + 4;
        } else {
            quint32 length = 0;
            if (!synchsafe(tag.constData(), length))
                return false;
            offset = length;
        }
    }
    while (offset < tag.size()) {
        const bool more = version == 2 ? parseId3v22Frame(tag, offset)
                                       : parseId3v2Frame(version, unsynchronised, tag, offset);
        if (!more)
            break;
    }
    return true;
}

bool TaroAudioTags::parseId3v22Frame(const QByteArray &tag, qint64 &offset)
{
    const qint64 left = tag.size() - offset;
    if (left < 6)
        return false;
    const char *h = tag.constData() + offset;
    if (h[0] == 0 && h[1] == 0 && h[2] == 0)
        return false;
    const qint64 size = (qint64(uchar(h[3])) << 16) | (qint64(uchar(h[4])) << 8) | uchar(h[5]);
    if (size > left - 6)
        return false;
    const QByteArray id(h, 3);
    const qint64 bodyStart = offset + 6;
    offset = bodyStart + size;
    if (size == 0)
        return true;

    QString *text = nullptr;
    if (id == "TT2")
        text = &title;
    else if (id == "TP1")
        text = &artist;
    else if (id == "TAL")
        text = &album;
    else if (id == "TYE")
        text = &year;
    const bool wanted = (text && text->isEmpty()) || (id == "TCO" && genre.isEmpty())
        || (id == "TRK" && track == 0) || (id == "PIC" && picture.isNull());
    if (!wanted)
        return true;
    if (id != "PIC" && size > kMaxTextFrameBytes) {
        leaveOut(id);
        return true;
    }

    const QByteArray body = tag.mid(int(bodyStart), int(size));
    if (text)
        *text = decodeId3v2TextFrame(body, codec);
    else if (id == "TCO")
        genre = id3Genre(body, codec);
    else if (id == "TRK")
        track = id3TrackNumber(body);
    else
        parseId3v2Picture(2, body, codec, picture, pictureFormat);
    return true;
}

bool TaroAudioTags::parseId3v2Frame(
    int version, bool tagUnsynchronised, const QByteArray &tag, qint64 &offset)
{
    const qint64 left = tag.size() - offset;
    if (left < 10)
        return false;
    const char *h = tag.constData() + offset;
    if (h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0)
        return false;
    quint32 size = 0;
    if (version == 4) {
        if (!synchsafe(h + 4, size))
            return false;
    } else {
        size = be32(h + 4);
    }
    if (qint64(size) > left - 10)
        return false;
    const QByteArray id(h, 4);
    const uchar format = uchar(h[9]);
    const qint64 bodyStart = offset + 10;
    offset = bodyStart + size;
    if (size == 0)
        return true;

    QString *text = nullptr;
    if (id == "TIT2")
        text = &title;
    else if (id == "TPE1")
        text = &artist;
    else if (id == "TALB")
        text = &album;
    else if (id == "TYER")
        text = &year;
    const bool wanted = (text && text->isEmpty()) || (id == "TCON" && genre.isEmpty())
        || (id == "TRCK" && track == 0) || (id == "APIC" && picture.isNull());
    if (!wanted)
        return true;

    // A picture may take what the tag's budget has left; its decoding has a budget of its own.
    const bool isPicture = id == "APIC";
    const qint64 budgetLeft = kTagInflateBudget - m_inflated;
    bool tooLarge = false;
    const QByteArray body = decodeId3v2FrameBody(version, format, tagUnsynchronised,
        tag.mid(int(bodyStart), int(size)),
        isPicture ? budgetLeft : qMin(budgetLeft, kMaxTextFrameBytes), m_inflated, tooLarge);
    if (tooLarge || (!isPicture && body.size() > kMaxTextFrameBytes)) {
        leaveOut(id);
        return true;
    }
    if (text)
        *text = decodeId3v2TextFrame(body, codec);
    else if (id == "TCON")
        genre = id3Genre(body, codec);
    else if (id == "TRCK")
        track = id3TrackNumber(body);
    else
        parseId3v2Picture(version, body, codec, picture, pictureFormat);
    return true;
}

bool TaroAudioTags::readMp4(QIODevice *device)
{
    quint32 type = 0;
    qint64 pos = 0;
    qint64 size = 0;
    if (findMp4Atom(device, 0, device->size(), fourcc("moov"), type, pos, size) != AtomFound)
        return false;
    qint64 base = pos;
    qint64 end = size;
    pos = size = 0;
    if (findMp4Atom(device, base, end, fourcc("udta"), type, pos, size) != AtomFound)
        return false;
    base += pos;
    end = size;
    pos = size = 0;
    if (findMp4Atom(device, base, end, fourcc("meta"), type, pos, size) != AtomFound)
        return false;
    const qint64 metaBase = base + pos;
    const qint64 metaSize = size;
    if (metaSize < 4)
        return false;

    // "meta" comes with or without four version and flag bytes; the handler atom tells.
    static const quint32 kHdlr = fourcc("hdlr");
    qint64 handler = -1;
    for (qint64 word = 4; handler < 0 && word + 4 <= metaSize;) {
        QByteArray chunk;
        const qint64 length = qMin<qint64>(4096, (metaSize - word) / 4 * 4);
        if (!readAt(device, metaBase + word, length, chunk))
            return false;
        for (qint64 i = 0; i + 4 <= length; i += 4) {
            if (be32(chunk.constData() + i) == kHdlr) {
                handler = word + i - 4;
                break;
            }
        }
        word += length;
    }
    if (handler < 0)
        return false;
    pos = size = 0;
    if (findMp4Atom(device, metaBase + handler, metaSize - handler, fourcc("ilst"), type, pos, size)
        != AtomFound)
        return false;
    const qint64 listBase = metaBase + handler + pos;
    const qint64 listSize = size;

    qint64 itemPos = 0;
    qint64 itemSize = 0;
    for (;;) {
        quint32 itemType = 0;
        const AtomSearch item
            = findMp4Atom(device, listBase, listSize, 0, itemType, itemPos, itemSize);
        if (item == AtomNone)
            return true;
        if (item == AtomBroken)
            return false;
        const qint64 itemBase = listBase + itemPos;
        quint32 code = 0;
        qint64 dataPos = 0;
        qint64 dataSize = 0;
        QString *text = nullptr;
        switch (itemType) {
        case fourcc("covr"): {
            bool taken = false;
            while (!taken
                && findMp4DataAtom(device, itemBase, itemSize, -1, code, dataPos, dataSize)) {
                if (code != 13 && code != 14)
                    continue;
                const QByteArray data = device->read(dataSize);
                if (data.size() != dataSize)
                    return false;
                picture = data;
                pictureFormat = code == 13 ? QByteArrayLiteral("JPEG") : QByteArrayLiteral("PNG");
                taken = true;
            }
            if (!taken)
                return false;
            break;
        }
        case fourcc("gnre"): {
            if (!findMp4DataAtom(device, itemBase, itemSize, 0, code, dataPos, dataSize)
                || dataSize < 2)
                return false;
            const QByteArray data = device->read(2);
            if (data.size() != 2)
                return false;
            const int n = be16(data.constData());
            if (genre.isEmpty() && n >= 1 && n <= kGenreCount)
                genre = QString::fromLatin1(kGenres[n - 1]);
            break;
        }
        case fourcc("trkn"): {
            if (!findMp4DataAtom(device, itemBase, itemSize, 0, code, dataPos, dataSize)
                || dataSize < 6)
                return false;
            const QByteArray data = device->read(6);
            if (data.size() != 6)
                return false;
            track = be16(data.constData() + 2);
            break;
        }
        case 0xA96E616D: // (c)nam
            text = &title;
            break;
        case 0xA9415254: // (c)ART
        case 0xA9617274: // (c)art
        case 0xA9617574: // (c)aut
            text = &artist;
            break;
        case 0xA9616C62: // (c)alb
            text = &album;
            break;
        case 0xA9646179: // (c)day
            text = &year;
            break;
        case 0xA967656E: // (c)gen
            text = &genre;
            break;
        default:
            break;
        }
        if (text && !readMp4Text(device, itemBase, itemSize, *text))
            return false;
    }
}

bool TaroAudioTags::readId3v1(QIODevice *device)
{
    QByteArray block;
    if (!readAt(device, device->size() - 128, 128, block) || !block.startsWith("TAG"))
        return false;
    title = decodeBomText(block.mid(3, 30), codec);
    artist = decodeBomText(block.mid(33, 30), codec);
    album = decodeBomText(block.mid(63, 30), codec);
    year = decodeBomText(block.mid(93, 4), codec);
    // Byte 126 is a track number only after a NUL at 125 (ID3v1.1); in ID3v1.0 it is comment.
    track = block.at(125) == 0 ? uchar(block.at(126)) : 0;
    const int g = uchar(block.at(127));
    genre = g < kGenreCount ? QString::fromLatin1(kGenres[g]) : QString::fromLatin1(kUnknownGenre);
    cover = QImage();
    return true;
}

void TaroAudioTags::leaveOut(const QByteArray &frameId)
{
    ++m_framesCut;
    if (!m_cutIds.contains(frameId))
        m_cutIds << frameId;
}

QImage TaroAudioTags::coverImage()
{
    if (!cover.isNull())
        return cover;
    if (found && !picture.isEmpty()) {
        // A broken embedded picture is the file's answer; the folder is not searched then.
        QBuffer buffer(&picture);
        if (!buffer.open(QIODevice::ReadOnly))
            return cover;
        QImageReader reader(&buffer, pictureFormat);
        cover = readCover(reader, path);
        return cover;
    }
    if (!path.isEmpty()) {
        const QDir folder = QFileInfo(path).absoluteDir();
        QFileInfoList matches
            = folder.entryInfoList(coverFileNames(), QDir::Files | QDir::Readable, QDir::NoSort);
        // The listing keeps links to a FIFO or a device, whose opening would wait for good.
        matches.erase(std::remove_if(matches.begin(), matches.end(),
                          [](const QFileInfo &match) { return !match.isFile(); }),
            matches.end());
        if (!matches.isEmpty()) {
            QImageReader reader(matches.first().absoluteFilePath());
            cover = readCover(reader, matches.first().absoluteFilePath());
        }
    }
    return cover;
}
