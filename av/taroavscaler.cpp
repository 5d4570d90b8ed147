#include "av/taroavscaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

// The full-range YUV formats libswscale calls deprecated, as plain YUV plus a range flag.
AVPixelFormat plainFormat(int format, bool *fullRange)
{
    *fullRange = true;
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
    if (m_context)
        sws_freeContext(m_context);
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
    if (srcWidth <= 0 || srcHeight <= 0)
        return SWS_FAST_BILINEAR;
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
    if (m_context && ranges != m_ranges) {
        // Ranges are not part of what the cache compares.
        sws_freeContext(m_context);
        m_context = nullptr;
    }
    m_ranges = ranges;
    m_context = sws_getCachedContext(m_context, srcWidth, srcHeight, src, dstWidth, dstHeight, dst,
        flags, nullptr, nullptr, nullptr);
    if (!m_context)
        return nullptr;
    if (srcFull || dstFull) {
        int *invTable = nullptr;
        int *table = nullptr;
        int srcRange = 0;
        int dstRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        if (sws_getColorspaceDetails(m_context, &invTable, &srcRange, &table, &dstRange,
                &brightness, &contrast, &saturation)
            >= 0)
            sws_setColorspaceDetails(m_context, invTable, srcFull ? 1 : srcRange, table,
                dstFull ? 1 : dstRange, brightness, contrast, saturation);
    }
    return m_context;
}
