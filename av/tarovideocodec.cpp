/*
 * Describes a video stream from its codec context and its stream parameters, either of which may
 * be absent. Size, bit rate and pixel format prefer the context; frame rate and aspect ratio
 * prefer the stream. copyTimeBase() weighs the stream's time base against codecFrameTimeBase().
 */
#include "av/tarovideocodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

TaroVideoCodec::TaroVideoCodec(AVStream *stream, const AVCodec *codec, bool encoder)
    : TaroAvCodec(stream, codec, encoder)
{
}

int TaroVideoCodec::width() const
{
    if (m_context)
        return m_context->width;
    return m_stream ? m_stream->codecpar->width : 0;
}

int TaroVideoCodec::height() const
{
    if (m_context)
        return m_context->height;
    return m_stream ? m_stream->codecpar->height : 0;
}

int TaroVideoCodec::bitRate() const
{
    if (m_context)
        return int(m_context->bit_rate);
    return m_stream ? int(m_stream->codecpar->bit_rate) : 0;
}

int TaroVideoCodec::pixelFormat() const
{
    if (m_context)
        return m_context->pix_fmt;
    return m_stream ? m_stream->codecpar->format : AV_PIX_FMT_NONE;
}

double TaroVideoCodec::frameRate() const
{
    // A zero denominator counts as unknown and would divide by zero.
    if (m_stream && m_stream->r_frame_rate.den)
        return double(m_stream->r_frame_rate.num) / m_stream->r_frame_rate.den;
    if (m_context && m_context->framerate.den)
        return double(m_context->framerate.num) / m_context->framerate.den;
    return 0.0;
}

TaroRational TaroVideoCodec::sampleAspectRatio() const
{
    if (m_stream)
        return av_guess_sample_aspect_ratio(nullptr, m_stream, nullptr);
    return m_context ? TaroRational(m_context->sample_aspect_ratio) : TaroRational();
}

TaroRational TaroVideoCodec::codecFrameTimeBase() const
{
    if (m_context && m_context->time_base.num) {
        AVRational base = m_context->time_base;
        // A frame may span several ticks: 1/50 with 2 ticks gives 2/50, or 25 frames a second.
        // qMax() keeps an unset 0 from zeroing the base.
        base.num *= qMax(1, m_context->ticks_per_frame);
        return base;
    }
    if (m_stream && m_stream->r_frame_rate.num > 0 && m_stream->r_frame_rate.den > 0)
        return av_inv_q(m_stream->r_frame_rate);
    if (m_stream)
        return av_stream_get_codec_timebase(m_stream);
    return TaroRational(0, 1);
}

TaroRational TaroVideoCodec::copyTimeBase() const
{
    const TaroRational stream = timeBase();
    const TaroRational codec = codecFrameTimeBase();
    // The codec's base wins only if it is coarser and the stream's is finer than 2 ms: 1/90000
    // against 1/25 gives 1/25, but 1/100 against 1/25 stays 1/100.
    if (codec > stream && stream.num != 0 && double(stream.num) / stream.den < 0.002)
        return codec;
    return stream;
}
