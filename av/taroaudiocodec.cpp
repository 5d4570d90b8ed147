/*
 * Each getter prefers the codec context, falls back to the stream's codecpar, and with neither
 * returns 0 or AV_SAMPLE_FMT_NONE. Values are read anew on every call, so answers follow whichever
 * source exists at that moment.
 */
#include "av/taroaudiocodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

quint64 layoutMask(const AVChannelLayout &layout)
{
    // In a custom-order layout the same union holds a pointer to a channel map, so the mask may be
    // read only after the order is checked.
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

} // namespace

TaroAudioCodec::TaroAudioCodec(AVStream *stream, const AVCodec *codec, bool encoder)
    : TaroAvCodec(stream, codec, encoder)
{
}

int TaroAudioCodec::channels() const
{
    if (m_context)
        return m_context->ch_layout.nb_channels;
    return m_stream ? m_stream->codecpar->ch_layout.nb_channels : 0;
}

int TaroAudioCodec::sampleRate() const
{
    if (m_context)
        return m_context->sample_rate;
    return m_stream ? m_stream->codecpar->sample_rate : 0;
}

int TaroAudioCodec::bitRate() const
{
    if (m_context)
        return int(m_context->bit_rate);
    return m_stream ? int(m_stream->codecpar->bit_rate) : 0;
}

quint64 TaroAudioCodec::channelLayout() const
{
    if (m_context)
        return layoutMask(m_context->ch_layout);
    return m_stream ? layoutMask(m_stream->codecpar->ch_layout) : 0;
}

int TaroAudioCodec::sampleFormat() const
{
    if (m_context)
        return m_context->sample_fmt;
    return m_stream ? m_stream->codecpar->format : AV_SAMPLE_FMT_NONE;
}

int TaroAudioCodec::bytesPerSample() const
{
    // Counts one channel's sample, so packed and planar 16-bit both give 2; AV_SAMPLE_FMT_NONE
    // gives 0.
    return av_get_bytes_per_sample(AVSampleFormat(sampleFormat()));
}

int TaroAudioCodec::frameSize() const
{
    if (m_context)
        return m_context->frame_size;
    return m_stream ? m_stream->codecpar->frame_size : 0;
}
