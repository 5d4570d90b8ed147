#include "media/tarohttplivemediaencoder.h"

#include "av/taroavoutputgroup.h"
#include "media/tarohttplivemedia.h"
#include "media/tarohttplivemediadecoder.h"
#include "media/taromediaframe.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <cmath>

namespace {

// Tolerance around a boundary within which an encoded key frame may end a segment early, and
// after which any picture ends it.
const double kCutTolerance = 0.15;
// How far past its announced end a stream runs before it is cut again: one full segment.
const double kPlanOverrun = 8.0;

// The index of the first stream of a kind in a muxer, or -1.
int streamOfKind(const AVFormatContext *context, AVMediaType kind)
{
    if (!context)
        return -1;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (context->streams[i]->codecpar->codec_type == kind)
            return int(i);
    }
    return -1;
}

// Makes the muxer write the program tables before its next packet, so a segment cut here
// decodes on its own.
void resendTables(AVFormatContext *context)
{
    if (context && context->priv_data)
        av_opt_set(context->priv_data, "mpegts_flags", "+resend_headers", 0);
}

} // namespace

TaroHttpLiveMediaEncoder::TaroHttpLiveMediaEncoder(TaroHttpLiveMedia *media)
    : media(media)
{
    media->outputs()->setDriver(this);
}

TaroHttpLiveMediaEncoder::~TaroHttpLiveMediaEncoder()
{
    requestStop();
    QThread::wait();
    media->outputs()->setDriver(nullptr);
}

TaroMediaFrame TaroHttpLiveMediaEncoder::takeFrame(TaroHttpLiveMediaDecoder *decoder)
{
    return decoder->takeFrame();
}

void TaroHttpLiveMediaEncoder::run()
{
    stopRequested = false;
    cutCount = 0;
    segmentStart = 0;
    const bool fast = media->isFastStart();
    nextCut = TaroHttpLiveMedia::segmentDuration(0, fast);
    double boundary = nextCut;
    int boundaries = 0;
    double firstTime = std::nan("");
    bool fillSilence = true;
    forcedCut = std::nan("");
    // Each picture is encoded when the next one comes, so the last one can still end a
    // segment that the playlists announced but the pictures did not reach.
    TaroAvPicture pending;
    double pendingAt = 0;
    int pendingKey = 0;
    bool failed = false;

    TaroAvOutputGroup *group = media->outputs();
    TaroAvOutput *first = group->outputs().value(0);
    const AVFormatContext *context = first ? first->formatContext() : nullptr;
    const bool withVideo = streamOfKind(context, AVMEDIA_TYPE_VIDEO) >= 0;
    const bool withAudio = streamOfKind(context, AVMEDIA_TYPE_AUDIO) >= 0;
    TaroHttpLiveMediaDecoder *decoder = media->decoderThread();

    while (first && decoder) {
        if (media->isStopped() || stopRequested)
            break;
        TaroMediaFrame frame = takeFrame(decoder);
        if (frame.isEnd())
            break;
        const double time = TaroHttpLiveMediaDecoder::frameTime(frame);
        if (time < media->streamStartTime())
            continue;
        if (std::isnan(firstTime)) {
            // A stream with audio begins with its first audio frame.
            if (!frame.picture.isNull() && withAudio)
                continue;
            firstTime = time;
        }
        if (!frame.picture.isNull()) {
            if (!withVideo)
                continue;
            const double at = time - firstTime;
            int keyFrame = 0;
            if (at >= boundary && !beyondPlan(boundaries, at)) {
                ++boundaries;
                boundary += TaroHttpLiveMedia::segmentDuration(boundaries, fast);
                // Past the announced end the boundaries follow the pictures again.
                if (boundary <= at)
                    boundary = at + TaroHttpLiveMedia::segmentDuration(boundaries, fast);
                keyFrame = 1;
            }
            if (!pending.isNull() && !group->encodeVideo(pending, pendingAt, pendingKey)) {
                failed = true;
                break;
            }
            pending = frame.picture;
            pendingAt = at;
            pendingKey = keyFrame;
        } else if (!frame.samples.isNull()) {
            if (!withAudio)
                continue;
            if (fillSilence)
                fillSilence = media->fillSilence(frame.samples);
            if (!group->encodeAudio(frame.samples)) {
                failed = true;
                break;
            }
        } else if (!frame.packet.isNull()) {
            if (!group->writePacket(frame.packet, time - firstTime)) {
                failed = true;
                break;
            }
        }
        QThread::yieldCurrentThread();
    }
    if (!pending.isNull() && !failed && !media->isStopped() && !stopRequested) {
        // Sound that outlasts the pictures can carry the media past a boundary that no picture
        // reached: the last picture then begins the last announced segment.
        const int planned = media->plannedSegments();
        if (boundaries + 1 < planned
            && pendingAt > boundary - TaroHttpLiveMedia::segmentDuration(boundaries, fast)) {
            pendingKey = 1;
            forcedCut = pendingAt;
        }
        group->encodeVideo(pending, pendingAt, pendingKey);
    }

    // Every output is finished (encoders drained, trailers written) before the last segment is
    // taken, so the final segment of every variant is complete.
    double end = 0;
    const QList<TaroAvOutput *> outputs = group->outputs();
    for (int i = 0; i < outputs.size(); ++i) {
        outputs.at(i)->finish();
        if (i == 0)
            end = withVideo ? outputs.at(i)->videoTime() : outputs.at(i)->audioTime();
    }
    if (!outputs.isEmpty())
        media->queueSegment(segmentStart, qMax(0.0, end - segmentStart), true);
    group->finish();
    media->wakeSegmentReaders();
}

bool TaroHttpLiveMediaEncoder::beyondPlan(int cuts, double time) const
{
    // The rest joins the last announced segment; only a media far longer than it said gets
    // more, so that no segment grows without bound.
    const int planned = media->plannedSegments();
    return planned > 0 && cuts + 1 >= planned && time < media->plannedEnd() + kPlanOverrun;
}

bool TaroHttpLiveMediaEncoder::cutBefore(AVFormatContext *context, AVPacket *packet)
{
    const TaroAvOutput *first = media->outputs()->outputs().value(0);
    if (!first || context != first->formatContext())
        return false;
    // The first variant's video decides the cuts; without video its audio does.
    int cutStream = streamOfKind(context, AVMEDIA_TYPE_VIDEO);
    const bool video = cutStream >= 0;
    if (!video)
        cutStream = streamOfKind(context, AVMEDIA_TYPE_AUDIO);
    if (cutStream < 0 || packet->stream_index != cutStream || packet->pts == AV_NOPTS_VALUE)
        return false;
    const double time = packet->pts * av_q2d(context->streams[cutStream]->time_base);
    if (beyondPlan(cutCount, time))
        return false;
    // Stamps are rounded to the muxer's time base; pictures lie much further apart.
    if (video && time >= forcedCut - 0.001)
        return true;
    if (video && first->isVideoCopied() && time >= nextCut)
        return true;
    if ((packet->flags & AV_PKT_FLAG_KEY) && time > nextCut - kCutTolerance)
        return true;
    return time >= nextCut + kCutTolerance;
}

int TaroHttpLiveMediaEncoder::writePacket(AVFormatContext *context, AVPacket *packet)
{
    if (cutBefore(context, packet)) {
        const double time = packet->pts * av_q2d(context->streams[packet->stream_index]->time_base);
        if (!media->queueSegment(segmentStart, time - segmentStart, false))
            return -1;
        segmentStart = time;
        ++cutCount;
        forcedCut = std::nan("");
        const int next = TaroHttpLiveMedia::segmentDuration(cutCount, media->isFastStart());
        nextCut += next;
        // Past the announced end the boundaries follow the pictures again.
        if (nextCut <= time)
            nextCut = time + next;
        for (TaroAvOutput *output : media->outputs()->outputs())
            resendTables(output->formatContext());
    }
    return TaroAvOutput::Driver::writePacket(context, packet);
}

int TaroHttpLiveMediaEncoder::writeTrailer(AVFormatContext *context)
{
    // The final segment is queued once every output is finished (see run).
    return TaroAvOutput::Driver::writeTrailer(context);
}
