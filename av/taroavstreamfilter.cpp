/*
 * Converts copied H.264 packets from MP4's length-prefixed form to the start-code form MPEG-TS
 * carries. setUp() decides per stream whether a filter is needed and must run before filter(),
 * which does nothing while none is held. Each packet is then replaced in place, or left as it came
 * when a step fails.
 */
#include "av/taroavstreamfilter.h"

#include <QString>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

TaroAvStreamFilter::TaroAvStreamFilter(const QByteArray &tag)
    : m_tag(tag)
{
}

void TaroAvStreamFilter::reset()
{
    m_filter.reset();
}

bool TaroAvStreamFilter::setUp(const AVStream *stream, const AVOutputFormat *format)
{
    // Dropped first, so that the early return below, which means no filter is needed, can't leave
    // an earlier stream's filter active.
    m_filter.reset();
    const AVCodecParameters *par = stream->codecpar;
    // Extradata starting with 1 is an MP4 configuration record; start-code extradata begins with
    // 0, and such a stream is copied unfiltered.
    if (qstrcmp(format->name, "mpegts") != 0 || par->codec_id != AV_CODEC_ID_H264
        || par->extradata_size < 1 || par->extradata[0] != 1)
        return true;
    const QString what = QStringLiteral("can't set up filter 'h264_mp4toannexb'");
    const AVBitStreamFilter *filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (!filter)
        return TaroAv::failed(m_tag, what, AVERROR_BSF_NOT_FOUND);
    AVBSFContext *made = nullptr;
    int result = av_bsf_alloc(filter, &made);
    m_filter.reset(made);
    if (result >= 0)
        result = avcodec_parameters_copy(m_filter->par_in, par);
    if (result >= 0) {
        // Must be set before av_bsf_init(), which derives the output time base from it.
        m_filter->time_base_in = stream->time_base;
        result = av_bsf_init(m_filter.get());
    }
    if (result < 0)
        return TaroAv::failed(m_tag, what, result);
    return true;
}

void TaroAvStreamFilter::filter(AVPacket *packet, const AVStream *stream)
{
    if (!m_filter || !packet || packet->stream_index != stream->index || !packet->data)
        return;
    // Sending takes over the reference it is given, so a clone goes in and `packet` stays whole if
    // filtering fails.
    const TaroAv::PacketPtr input(av_packet_clone(packet));
    if (!input) {
        TaroAv::failed(m_tag, QStringLiteral("can't copy a packet"), AVERROR(ENOMEM));
        return;
    }
    int result = av_bsf_send_packet(m_filter.get(), input.get());
    if (result < 0) {
        TaroAv::failed(m_tag, QStringLiteral("can't filter a video packet"), result);
        return;
    }
    const TaroAv::PacketPtr output(av_packet_alloc());
    if (!output) {
        TaroAv::failed(m_tag, QStringLiteral("can't allocate a packet"), AVERROR(ENOMEM));
        return;
    }
    result = av_bsf_receive_packet(m_filter.get(), output.get());
    if (result < 0) {
        if (result != AVERROR(EAGAIN))
            TaroAv::failed(m_tag, QStringLiteral("can't take a filtered video packet"), result);
        return;
    }
    if (output->size <= 0)
        return;
    // The stamps stay ours; only the payload changes.
    av_packet_rescale_ts(output.get(), m_filter->time_base_out, stream->time_base);
    const qint64 pts = packet->pts;
    const qint64 dts = packet->dts;
    const qint64 duration = packet->duration;
    const int index = packet->stream_index;
    // av_packet_move_ref() overwrites its target without releasing it, so the old payload is
    // released first.
    av_packet_unref(packet);
    av_packet_move_ref(packet, output.get());
    packet->pts = pts;
    packet->dts = dts;
    packet->duration = duration;
    packet->stream_index = index;
}
