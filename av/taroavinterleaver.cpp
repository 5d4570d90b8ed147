/*
 * Orders packets from several streams by decode stamp and passes them to a write callback. A
 * packet entering add has its stamps checked, moves into the sorted queue, and release then writes
 * from the front while that is due. What still waits at the end leaves through release with all
 * set. The queue and the last decode stamps carry over from call to call until clear resets both.
 */
#include "av/taroavinterleaver.h"

#include <climits>
#include <iterator>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace {

constexpr AVRational kMicro = { 1, 1000000 };
// The longest span the queue holds while a stream has nothing queued, as the muxer's own
// max_interleave_delta, in microseconds.
constexpr qint64 kMaxInterleaveDelta = 10000000;

// The packet's place in the interleaved order, in microseconds.
qint64 orderStamp(const AVFormatContext *context, const AVPacket *packet)
{
    // The decode stamp comes first because packets are written in decode order; the presentation
    // stamp stands in only when it is missing.
    const qint64 stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (stamp == AV_NOPTS_VALUE)
        return LLONG_MIN;
    return av_rescale_q(stamp, context->streams[packet->stream_index]->time_base, kMicro);
}

} // namespace

TaroAvInterleaver::TaroAvInterleaver()
{
    clear();
}

void TaroAvInterleaver::clear()
{
    m_queue.clear();
    m_lastDts[0] = m_lastDts[1] = AV_NOPTS_VALUE;
}

int TaroAvInterleaver::add(AVFormatContext *context, AVPacket *packet, const Write &write)
{
    const int index = packet->stream_index;
    // Without reordering delay a frame is shown in the order it is decoded, so the presentation
    // stamp can serve as the missing decode stamp.
    if (packet->dts == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE
        && context->streams[index]->codecpar->video_delay == 0)
        packet->dts = packet->pts;
    if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE
        && packet->pts < packet->dts) {
        av_packet_unref(packet);
        return AVERROR(EINVAL);
    }
    if (index < 2 && packet->dts != AV_NOPTS_VALUE) {
        const qint64 last = m_lastDts[index];
        const bool strict = !(context->oformat->flags & AVFMT_TS_NONSTRICT);
        // After 1000, another 1000 is refused, unless the format has AVFMT_TS_NONSTRICT, where
        // only 999 or less is.
        if (last != AV_NOPTS_VALUE && (strict ? last >= packet->dts : last > packet->dts)) {
            av_packet_unref(packet);
            return AVERROR(EINVAL);
        }
        m_lastDts[index] = packet->dts;
    }
    TaroAv::PacketPtr queued(av_packet_alloc());
    if (!queued)
        return AVERROR(ENOMEM);
    av_packet_move_ref(queued.get(), packet);
    // Equal stamps keep their arrival order.
    const qint64 stamp = orderStamp(context, queued.get());
    // Searches from the back, as packets mostly arrive nearly in order: with 0, 40, 80 queued, a
    // new 40 lands between the old 40 and 80.
    auto at = m_queue.end();
    while (at != m_queue.begin() && orderStamp(context, std::prev(at)->get()) > stamp)
        --at;
    m_queue.insert(at, std::move(queued));
    return release(context, false, write);
}

int TaroAvInterleaver::release(AVFormatContext *context, bool all, const Write &write)
{
    int result = 0;
    while (!m_queue.empty()) {
        // Checked anew for each packet, since writing one may take a stream's last. A silent
        // stream holds the others back up to a span of 10000000; at 10000001 the front goes out
        // anyway.
        if (!all) {
            bool everyStream = true;
            for (unsigned i = 0; i < context->nb_streams && everyStream; ++i) {
                bool has = false;
                for (const TaroAv::PacketPtr &p : m_queue)
                    has = has || p->stream_index == int(i);
                everyStream = has;
            }
            const qint64 span = orderStamp(context, m_queue.back().get())
                - orderStamp(context, m_queue.front().get());
            if (!everyStream && span <= kMaxInterleaveDelta)
                break;
        }
        // Taken off the queue before the write, so a failed packet is not tried again and the loop
        // goes on to the next.
        const TaroAv::PacketPtr packet = std::move(m_queue.front());
        m_queue.pop_front();
        const int written = write(packet.get());
        if (written < 0)
            result = written;
    }
    return result;
}
