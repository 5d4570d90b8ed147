/*
 * Moves a demuxed packet into a shared record and works out its times in seconds while the
 * stream's time base is at hand, so later readers need no format context. fromPacket fills the
 * record once; the accessors only read it and give zero or null for an empty handle.
 */
#include "av/taroavpacket.h"

#include "av/taroavcodec.h"
#include "av/taroavhandles.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

const QByteArray kTag("av-packet");

} // namespace

struct TaroAvPacket::Record : public QSharedData
{
    TaroAv::PacketPtr packet { av_packet_alloc() };
    double time = NAN;
    double dtsOffset = 0.0;
    int mediaType = TaroAvMediaOther;
};

TaroAvPacket::TaroAvPacket() = default;
TaroAvPacket::TaroAvPacket(const TaroAvPacket &other) = default;
TaroAvPacket &TaroAvPacket::operator=(const TaroAvPacket &other) = default;
TaroAvPacket::~TaroAvPacket() = default;

TaroAvPacket TaroAvPacket::fromPacket(AVFormatContext *context, AVPacket *packet)
{
    TaroAvPacket handle;
    if (!context || !packet || packet->stream_index < 0
        || unsigned(packet->stream_index) >= context->nb_streams)
        return handle;
    QExplicitlySharedDataPointer<Record> record(new Record);
    if (!record->packet) {
        TaroAv::failed(kTag, QStringLiteral("can't allocate a packet"), AVERROR(ENOMEM));
        return handle;
    }
    // Moved only after the checks, so a rejected packet stays with the caller. From here on the
    // fields must come from the record, as the caller's packet has been reset.
    av_packet_move_ref(record->packet.get(), packet);

    const AVPacket *p = record->packet.get();
    const AVStream *stream = context->streams[p->stream_index];
    const AVRational micro = { 1, 1000000 };
    if (p->pts != AV_NOPTS_VALUE) {
        // A stamp of 90000 in units of 1/90000 gives 1.0 s, or 0.5 s when the container starts at
        // 500000 microseconds.
        record->time = av_rescale_q(p->pts, stream->time_base, micro) / 1000000.0;
        if (context->start_time != AV_NOPTS_VALUE)
            record->time -= context->start_time / 1000000.0;
    }
    if (p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE) {
        // The container start cancels out here: dts 90000 and pts 93600 in units of 1/90000 give
        // -0.04 s.
        const int64_t difference = p->dts - p->pts;
        record->dtsOffset = difference == AV_NOPTS_VALUE
            ? NAN
            : av_rescale_q(difference, stream->time_base, micro) / 1000000.0;
    }
    record->mediaType = taroMediaType(stream->codecpar->codec_type);
    handle.d = record;
    return handle;
}

AVPacket *TaroAvPacket::packet() const
{
    return d ? d->packet.get() : nullptr;
}

double TaroAvPacket::time() const
{
    return d ? d->time : 0.0;
}

double TaroAvPacket::dtsOffset() const
{
    return d ? d->dtsOffset : 0.0;
}

int TaroAvPacket::mediaType() const
{
    return d ? d->mediaType : 0;
}
