#include "av/taroavpictureheaders.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <limits>

namespace {

// MSB-first bits of a header; reading past its end yields zeros and marks it overrun.
class BitReader
{
public:
    BitReader(const quint8 *data, int size)
        : m_data(data)
        , m_bits(qint64(size) * 8)
    {
    }
    int bits(int count)
    {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            value <<= 1;
            if (m_at < m_bits)
                value |= (m_data[m_at >> 3] >> (7 - (m_at & 7))) & 1;
            else
                m_overrun = true;
            ++m_at;
        }
        return value;
    }
    bool overrun() const { return m_overrun; }

private:
    const quint8 *m_data;
    const qint64 m_bits;
    qint64 m_at = 0;
    bool m_overrun = false;
};

quint32 bigEndian16(const quint8 *p)
{
    return (quint32(p[0]) << 8) | p[1];
}

quint32 bigEndian32(const quint8 *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
}

int clampedSide(quint32 side)
{
    return int(qMin<quint32>(side, quint32(std::numeric_limits<int>::max())));
}

QSize larger(const QSize &a, const QSize &b)
{
    if (!a.isValid())
        return b;
    if (!b.isValid())
        return a;
    return qint64(a.width()) * a.height() >= qint64(b.width()) * b.height() ? a : b;
}

// VP9: the marker of a superframe's index, its last byte and its first.
constexpr quint8 kSuperframeMask = 0xE0;
constexpr quint8 kSuperframeMarker = 0xC0;
constexpr int kVp9FrameMarker = 2;
constexpr int kVp9SyncCode = 0x498342;
constexpr int kVp9ColorSpaceRgb = 7;
constexpr int kVp9References = 8;

bool vp9SyncCode(BitReader &bits)
{
    return bits.bits(24) == kVp9SyncCode;
}

void vp9ColorConfig(BitReader &bits, int profile)
{
    if (profile >= 2)
        bits.bits(1); // ten or twelve bits
    const int colorSpace = bits.bits(3);
    const bool subsampled = profile == 1 || profile == 3;
    if (colorSpace != kVp9ColorSpaceRgb) {
        bits.bits(1); // color range
        if (subsampled)
            bits.bits(3); // subsampling x, y, a reserved bit
    } else if (subsampled) {
        bits.bits(1); // reserved
    }
}

QSize vp9FrameSize(BitReader &bits)
{
    const int width = bits.bits(16) + 1;
    const int height = bits.bits(16) + 1;
    return QSize(width, height);
}

// JPEG start-of-frame markers: the baseline, extended, progressive and lossless kinds with
// Huffman or arithmetic coding, and JPEG-LS. C4 (DHT), C8 and CC (DAC) are no frames.
bool isStartOfFrame(quint8 marker)
{
    return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
        || marker == 0xF7;
}

// Markers without a length: the restart markers, start and end of image, TEM.
bool standsAlone(quint8 marker)
{
    return (marker >= 0xD0 && marker <= 0xD9) || marker == 0x01;
}

QSize jpegSize(const quint8 *data, int size)
{
    int at = 0;
    // Some writers put bytes before the image: its start marker begins the headers.
    while (at + 1 < size && !(data[at] == 0xFF && data[at + 1] == 0xD8))
        ++at;
    while (at + 1 < size) {
        if (data[at] != 0xFF) {
            ++at;
            continue;
        }
        const quint8 marker = data[at + 1];
        if (marker == 0xFF) {
            // Fill bytes before a marker.
            ++at;
            continue;
        }
        if (marker == 0x00 || standsAlone(marker)) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || at + 4 > size)
            return QSize(); // the scan begins with no frame header before it
        if (isStartOfFrame(marker)) {
            // Length, precision, then height and width.
            if (at + 9 > size)
                return QSize();
            return QSize(int(bigEndian16(data + at + 7)), int(bigEndian16(data + at + 5)));
        }
        at += 2 + int(bigEndian16(data + at + 2));
    }
    return QSize();
}

const quint8 kPngSignature[] = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };

QSize pngSize(const quint8 *data, int size)
{
    // The signature, then IHDR first: its length, its type, width and height.
    if (size < 24 || memcmp(data, kPngSignature, sizeof kPngSignature) != 0
        || memcmp(data + 12, "IHDR", 4) != 0)
        return QSize();
    return QSize(clampedSide(bigEndian32(data + 16)), clampedSide(bigEndian32(data + 20)));
}

QSize proresSize(const quint8 *data, int size)
{
    // The frame's size and "icpf", then the frame header: its size, version and maker, then
    // width and height.
    if (size < 20 || memcmp(data + 4, "icpf", 4) != 0)
        return QSize();
    return QSize(int(bigEndian16(data + 16)), int(bigEndian16(data + 18)));
}

} // namespace

TaroAvPictureHeaders::TaroAvPictureHeaders(int codecId)
    : m_codecId(codecId)
{
}

bool TaroAvPictureHeaders::reads(int codecId)
{
    return codecId == AV_CODEC_ID_VP9 || codecId == AV_CODEC_ID_MJPEG || codecId == AV_CODEC_ID_PNG
        || codecId == AV_CODEC_ID_PRORES;
}

void TaroAvPictureHeaders::reset()
{
    m_references.fill(QSize());
}

QSize TaroAvPictureHeaders::sizeOf(const quint8 *data, int size)
{
    if (!data || size <= 0)
        return QSize();
    switch (m_codecId) {
    case AV_CODEC_ID_VP9:
        return vp9Superframe(data, size);
    case AV_CODEC_ID_MJPEG:
        return jpegSize(data, size);
    case AV_CODEC_ID_PNG:
        return pngSize(data, size);
    case AV_CODEC_ID_PRORES:
        return proresSize(data, size);
    default:
        return QSize();
    }
}

QSize TaroAvPictureHeaders::vp9Superframe(const quint8 *data, int size)
{
    // A superframe ends in an index of its frames' sizes, framed by the same marker byte.
    const quint8 last = data[size - 1];
    if ((last & kSuperframeMask) == kSuperframeMarker) {
        const int frames = (last & 7) + 1;
        const int bytesPerSize = ((last >> 3) & 3) + 1;
        const int indexSize = 2 + bytesPerSize * frames;
        if (size >= indexSize && data[size - indexSize] == last) {
            const quint8 *entry = data + size - indexSize + 1;
            int at = 0;
            QSize largest;
            for (int i = 0; i < frames; ++i) {
                qint64 frameSize = 0;
                for (int b = 0; b < bytesPerSize; ++b)
                    frameSize |= qint64(*entry++) << (8 * b);
                if (frameSize <= 0 || at + frameSize > size - indexSize)
                    break;
                largest = larger(largest, vp9Frame(data + at, int(frameSize)));
                at += int(frameSize);
            }
            return largest;
        }
    }
    return vp9Frame(data, size);
}

QSize TaroAvPictureHeaders::vp9Frame(const quint8 *data, int size)
{
    BitReader bits(data, size);
    if (bits.bits(2) != kVp9FrameMarker)
        return QSize();
    int profile = bits.bits(1);
    profile |= bits.bits(1) << 1;
    if (profile == 3)
        bits.bits(1); // reserved
    if (bits.bits(1))
        return QSize(); // shows a picture decoded before, makes none
    const bool keyFrame = bits.bits(1) == 0;
    const bool shown = bits.bits(1);
    const bool errorResilient = bits.bits(1);
    QSize picture;
    int refreshed = 0;
    if (keyFrame) {
        if (!vp9SyncCode(bits))
            return QSize();
        vp9ColorConfig(bits, profile);
        picture = vp9FrameSize(bits);
        refreshed = 0xFF;
    } else {
        const bool intraOnly = shown ? false : bits.bits(1);
        if (!errorResilient)
            bits.bits(2); // reset of the frame context
        if (intraOnly) {
            if (!vp9SyncCode(bits))
                return QSize();
            if (profile > 0)
                vp9ColorConfig(bits, profile);
            refreshed = bits.bits(8);
            picture = vp9FrameSize(bits);
        } else {
            refreshed = bits.bits(8);
            int slots[3];
            for (int &slot : slots) {
                slot = bits.bits(3);
                bits.bits(1); // sign bias
            }
            // The size of the first reference it names, or a size of its own.
            bool fromReference = false;
            for (const int slot : slots) {
                if (bits.bits(1)) {
                    picture = m_references[size_t(slot)];
                    fromReference = true;
                    break;
                }
            }
            if (!fromReference)
                picture = vp9FrameSize(bits);
        }
    }
    if (bits.overrun())
        return QSize();
    // The slots take the size the stream gives, whether or not the decoder gets the picture:
    // what refers to a picture held back is as large as it was.
    for (int i = 0; i < kVp9References; ++i) {
        if (refreshed & (1 << i))
            m_references[size_t(i)] = picture;
    }
    return picture;
}
