#include "av/taroavpicturegate.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

namespace {

// A picture may have half again the pixels the stream opened with: crops that change (2.39:1
// to 16:9 is a third more) and the odd wider scene.
constexpr qint64 kGrowthNumerator = 3;
constexpr qint64 kGrowthDenominator = 2;
// Full HD as decoders lay it out (1080 lines in macroblocks of 16): recordings of broadcasts
// switch between SD and HD, those of adaptive streams between 240p and 1080p.
constexpr qint64 kAlwaysTakenPixels = 1920 * 1088;
// 8-bit 4:2:0, the smallest picture a decoder's buffer holds per pixel, in eighths of a byte.
constexpr qint64 kLeastEighthsPerPixel = 12;
// FFmpeg's buffers align each plane's lines and pad its height: an eighth more covers both.
constexpr qint64 kAlignmentNumerator = 9;
constexpr qint64 kAlignmentDenominator = 8;

} // namespace

void TaroAvPictureGate::ParserDeleter::operator()(AVCodecParserContext *parser) const
{
    av_parser_close(parser);
}

void TaroAvPictureGate::ContextDeleter::operator()(AVCodecContext *context) const
{
    avcodec_free_context(&context);
}

TaroAvPictureGate::TaroAvPictureGate(const AVCodecParameters *stream)
    : m_limit(pictureLimit(stream ? stream->width : 0, stream ? stream->height : 0))
    , m_codecId(stream ? stream->codec_id : AV_CODEC_ID_NONE)
{
    if (TaroAvPictureHeaders::reads(m_codecId)) {
        m_headers.reset(new TaroAvPictureHeaders(m_codecId));
    } else {
        m_context.reset(avcodec_alloc_context3(nullptr));
        if (m_context && stream && avcodec_parameters_to_context(m_context.get(), stream) < 0)
            m_context.reset();
    }
    reset();
}

TaroAvPictureGate::~TaroAvPictureGate() = default;

qint64 TaroAvPictureGate::pictureLimit(int width, int height)
{
    const qint64 opened = width > 0 && height > 0 ? qint64(width) * height : 0;
    return qMax(opened * kGrowthNumerator / kGrowthDenominator, kAlwaysTakenPixels);
}

qint64 TaroAvPictureGate::pictureBytes(const AVCodecParameters *stream)
{
    const int width = stream ? stream->width : 0;
    const int height = stream ? stream->height : 0;
    const qint64 limit = pictureLimit(width, height);
    qint64 eighths = kLeastEighthsPerPixel;
    if (width > 0 && height > 0 && stream->format >= 0) {
        const int bytes = av_image_get_buffer_size(AVPixelFormat(stream->format), width, height, 1);
        if (bytes > 0)
            eighths = qMax(eighths, qint64(bytes) * 8 / (qint64(width) * height));
    }
    return limit * eighths / 8 * kAlignmentNumerator / kAlignmentDenominator;
}

void TaroAvPictureGate::reset()
{
    m_refused = QSize();
    if (m_headers)
        m_headers->reset();
    m_parser.reset(m_context ? av_parser_init(m_codecId) : nullptr);
    // Demuxed packets hold whole pictures: the parser only looks, it joins nothing.
    if (m_parser)
        m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
}

bool TaroAvPictureGate::admits(const AVPacket *packet)
{
    if (!packet || !packet->data || packet->size <= 0)
        return true;
    if (m_headers) {
        const QSize size = m_headers->sizeOf(packet->data, packet->size);
        if (!size.isValid() || qint64(size.width()) * size.height() <= m_limit)
            return true;
        m_refused = size;
        return false;
    }
    if (!m_parser)
        return true;
    uint8_t *out = nullptr;
    int outSize = 0;
    av_parser_parse2(m_parser.get(), m_context.get(), &out, &outSize, packet->data, packet->size,
        AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
    // The parser keeps the size of the last picture whose headers it read.
    const int width = qMax(m_parser->width, m_parser->coded_width);
    const int height = qMax(m_parser->height, m_parser->coded_height);
    if (width <= 0 || height <= 0 || qint64(width) * height <= m_limit)
        return true;
    m_refused = QSize(width, height);
    return false;
}
