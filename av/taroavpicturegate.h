#ifndef TAROAVPICTUREGATE_H
#define TAROAVPICTUREGATE_H

#include "av/taroavpictureheaders.h"

#include <QSize>
#include <QtGlobal>

#include <memory>

struct AVCodecContext;
struct AVCodecParameters;
struct AVCodecParserContext;
struct AVPacket;

// Keeps a video decoder within the picture size its stream was opened with. A stream may change
// size as it goes (its parameter sets travel in the stream), and a decoder makes room for
// whatever size the stream names: a file that opens small and grows to 8192 x 8192 would make
// it hold gigabytes. The gate reads each packet's size from its headers, through the codec's
// parser or, for codecs whose parser tells no size, itself (TaroAvPictureHeaders), and holds
// back the packets of pictures past the limit until the pictures fit again; other codecs rely
// on the decoder's own pixel limit (see `limit`). One thread, the decoder's.
class TaroAvPictureGate
{
public:
    explicit TaroAvPictureGate(const AVCodecParameters *stream);
    ~TaroAvPictureGate();

    // The most pixels a picture of a stream opened at width x height may have: some growth
    // (a crop that changes, a wider scene), and whatever the size, up to full HD, which
    // recordings of broadcasts and of adaptive streams switch to mid-stream.
    static qint64 pictureLimit(int width, int height);
    // The bytes of the largest picture a decoder of the stream may hold (the limit at the
    // stream's pixel format, or at 8-bit 4:2:0 when that is smaller or unknown, with the
    // alignment FFmpeg's buffers add).
    static qint64 pictureBytes(const AVCodecParameters *stream);

    qint64 limit() const { return m_limit; }
    // False when the packet belongs to pictures larger than the limit: it must not reach the
    // decoder. Packets whose size the headers don't tell pass.
    bool admits(const AVPacket *packet);
    // The size of the pictures the last refused packet belongs to.
    QSize refusedSize() const { return m_refused; }
    // The stream starts over somewhere else (a seek): what its packets said so far no longer
    // holds.
    void reset();

private:
    struct ParserDeleter
    {
        void operator()(AVCodecParserContext *parser) const;
    };
    struct ContextDeleter
    {
        void operator()(AVCodecContext *context) const;
    };

    Q_DISABLE_COPY(TaroAvPictureGate)

    const qint64 m_limit;
    const int m_codecId;
    // The parser reads the stream's own parameter sets (avcC, hvcC) from this context.
    std::unique_ptr<AVCodecContext, ContextDeleter> m_context;
    std::unique_ptr<AVCodecParserContext, ParserDeleter> m_parser;
    // Of the codecs whose headers are read here; null for the others.
    std::unique_ptr<TaroAvPictureHeaders> m_headers;
    QSize m_refused;
};

#endif // TAROAVPICTUREGATE_H
