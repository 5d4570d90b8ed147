#ifndef TAROAVPICTUREHEADERS_H
#define TAROAVPICTUREHEADERS_H

#include <QSize>
#include <QtGlobal>

#include <array>

// Reads the picture size a packet's own headers give, for codecs whose FFmpeg parser tells no
// size: VP9 (the uncompressed frame header, references followed), Motion JPEG (the start of
// frame), PNG (IHDR) and ProRes (the frame header). Each packet holds whole pictures, as
// demuxers give them. One thread, the decoder's.
class TaroAvPictureHeaders
{
public:
    explicit TaroAvPictureHeaders(int codecId);

    // Whether the codec's headers are read here.
    static bool reads(int codecId);

    // The largest picture of the packet (a VP9 superframe holds several); an invalid size when
    // the headers don't tell it (a picture shown again, a size from a reference not seen,
    // a header cut short).
    QSize sizeOf(const quint8 *data, int size);
    // The stream starts over somewhere else: the references seen so far no longer hold.
    void reset();

private:
    QSize vp9Superframe(const quint8 *data, int size);
    QSize vp9Frame(const quint8 *data, int size);

    const int m_codecId;
    // VP9's eight reference slots: the size of the picture each holds; invalid when unknown.
    std::array<QSize, 8> m_references;
};

#endif // TAROAVPICTUREHEADERS_H
