/*
 * Keeps one libswscale context and one pool of equal-sized picture blocks alive between
 * conversions. The mode only matters to flagsFor(); context() takes its flags as an argument,
 * reuses or rebuilds the cached context and then sets its colour ranges. The pool behind block()
 * is independent of that context, and reset() drops both.
 */
#include "av/taroavscaler.h"

#include <QString>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

const QByteArray kTag("av-scale");

// The full-range YUV formats libswscale calls deprecated, as plain YUV plus a range flag.
AVPixelFormat plainFormat(int format, bool *fullRange)
{
    *fullRange = true;
    // YUVJ420P becomes YUV420P with the flag set; a format outside this list comes back as it was,
    // with the flag cleared.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        *fullRange = false;
        return AVPixelFormat(format);
    }
}

} // namespace

TaroAvScaler::TaroAvScaler(int mode)
    : m_mode(mode)
{
}

TaroAvScaler::~TaroAvScaler()
{
    // Blocks still in pictures keep the pool until they are let go.
    av_buffer_pool_uninit(&m_pool);
}

AVBufferRef *TaroAvScaler::block(int size)
{
    // A negative size would turn into a huge one in the size_t cast below.
    if (size <= 0)
        return nullptr;
    // A pool hands out blocks of one size only, so another size needs a new pool.
    if (!m_pool || m_poolSize != size) {
        av_buffer_pool_uninit(&m_pool);
        m_pool = av_buffer_pool_init(size_t(size), nullptr);
        m_poolSize = m_pool ? size : 0;
    }
    // The reference belongs to the caller, who must unref it to give the block back; a reused
    // block still holds its old bytes.
    return m_pool ? av_buffer_pool_get(m_pool) : nullptr;
}

void TaroAvScaler::reset()
{
    m_context.reset();
    av_buffer_pool_uninit(&m_pool);
    m_poolSize = 0;
}

int TaroAvScaler::flagsFor(int srcWidth, int srcHeight, int dstWidth, int dstHeight) const
{
    return flagsForMode(m_mode, srcWidth, srcHeight, dstWidth, dstHeight);
}

int TaroAvScaler::flagsForMode(int mode, int srcWidth, int srcHeight, int dstWidth, int dstHeight)
{
    switch (mode) {
    case -2:
        return SWS_POINT;
    case -1:
        return SWS_FAST_BILINEAR;
    case 1:
        return SWS_BICUBLIN;
    case 2:
        return SWS_LANCZOS;
    default:
        break;
    }
    // Also keeps the ratios below from dividing by zero.
    if (srcWidth <= 0 || srcHeight <= 0)
        return SWS_FAST_BILINEAR;
    // Percentages, the smaller one deciding: 1920x1080 to 640x360 gives 33 for both, so
    // SWS_BILINEAR; to 960x540 gives 50, so the fast filter.
    const qint64 widthRatio = 100LL * dstWidth / srcWidth;
    const qint64 heightRatio = 100LL * dstHeight / srcHeight;
    return qMin(widthRatio, heightRatio) < 40 ? SWS_BILINEAR : SWS_FAST_BILINEAR;
}

SwsContext *TaroAvScaler::context(int srcWidth, int srcHeight, int srcFormat, int dstWidth,
    int dstHeight, int dstFormat, int flags)
{
    bool srcFull = false;
    bool dstFull = false;
    const AVPixelFormat src = plainFormat(srcFormat, &srcFull);
    const AVPixelFormat dst = plainFormat(dstFormat, &dstFull);
    const int ranges = (srcFull ? 2 : 0) | (dstFull ? 1 : 0);
    // Going from YUVJ420P to YUV420P at equal sizes looks the same to the cache, which would hand
    // back a context still set to full range.
    if (ranges != m_ranges)
        m_context.reset(); // ranges are not part of what the cache compares
    m_ranges = ranges;
    // The cache frees the context it is given when it makes another.
    m_context.reset(sws_getCachedContext(m_context.release(), srcWidth, srcHeight, src, dstWidth,
        dstHeight, dst, flags, nullptr, nullptr, nullptr));
    if (!m_context) {
        TaroAv::failed(kTag,
            QStringLiteral("can't scale %1x%2 %3 to %4x%5 %6")
                .arg(srcWidth)
                .arg(srcHeight)
                .arg(QString::fromLatin1(av_get_pix_fmt_name(src)))
                .arg(dstWidth)
                .arg(dstHeight)
                .arg(QString::fromLatin1(av_get_pix_fmt_name(dst))),
            AVERROR(EINVAL));
        return nullptr;
    }
    // The setter takes all the details at once, so the current ones are read first and passed
    // back, with only the range of a full-range side changed.
    if (srcFull || dstFull) {
        int *invTable = nullptr;
        int *table = nullptr;
        int srcRange = 0;
        int dstRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        // A pair of formats without colourspace details (RGB on both sides) keeps the defaults:
        // nothing to report then.
        if (sws_getColorspaceDetails(m_context.get(), &invTable, &srcRange, &table, &dstRange,
                &brightness, &contrast, &saturation)
            >= 0)
            sws_setColorspaceDetails(m_context.get(), invTable, srcFull ? 1 : srcRange, table,
                dstFull ? 1 : dstRange, brightness, contrast, saturation);
    }
    return m_context.get();
}
