#include "media/tarohttplivemediaencoder.h"

#include "av/taroavoutputgroup.h"
#include "av/taroavscaler.h"
#include "av/taroavstreamkeys.h"
#include "av/taroqiodevice.h"
#include "av/tarovideocodec.h"
#include "core/tarologger.h"
#include "media/tarohttplivemedia.h"
#include "media/tarohttplivemediadecoder.h"
#include "media/taromediaframe.h"
#include "media/taromediaframequeue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <QBuffer>
#include <QMutexLocker>
#include <QWaitCondition>

#include <cmath>
#include <deque>

namespace {

const QByteArray kTag("media-hls");
// Tolerance around a boundary within which an encoded key frame may end a segment early, and
// after which any picture ends it.
const double kCutTolerance = 0.15;
// How far past its announced end a stream runs before it is cut again: one full segment.
const double kPlanOverrun = 8.0;
// Jobs waiting for a lane: about a second of pictures evens out the encoders' uneven frame
// times, and the pictures are shared with the other lanes, so this costs little memory.
const int kLaneJobLimit = 32;
// A sleeping lane is woken once this many jobs wait for it (or at the end, or when the
// dispatcher is about to wait itself), so it encodes a few pictures per wake-up instead of one.
const int kLaneWakeJobs = 8;
static_assert(kLaneWakeJobs <= kLaneJobLimit, "a full queue must wake its lane");
// A segment's bytes are reserved from the last one's rate over the next one's length, with
// room for a busier scene; the rate of a segment shorter than this says little.
const double kReserveMargin = 1.125;
const double kMinRateSpan = 0.5;
// The first segment's bytes from the variant's bit rates: MPEG-TS adds about a tenth.
const double kFirstReserveMargin = 1.2;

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

// Two outputs whose audio encoders, fed the same samples, make the same packets.
bool sameAudioEncoder(const TaroAvOutput *a, const TaroAvOutput *b)
{
    if (!a->audioCodec() || !b->audioCodec() || a->isAudioCopied() || b->isAudioCopied())
        return false;
    const AVCodecContext *x = a->audioCodec()->context();
    const AVCodecContext *y = b->audioCodec()->context();
    return x && y && x->codec == y->codec && x->sample_rate == y->sample_rate
        && x->sample_fmt == y->sample_fmt && x->bit_rate == y->bit_rate
        && x->frame_size == y->frame_size && av_cmp_q(x->time_base, y->time_base) == 0
        && av_channel_layout_compare(&x->ch_layout, &y->ch_layout) == 0 && x->flags == y->flags
        && x->global_quality == y->global_quality;
}

// The one size and format every variant encodes its pictures in, when they share it: the
// pictures are then scaled once for all of them. False when a variant copies its video or
// encodes another size.
bool commonPictureFormat(
    const QList<TaroAvOutput *> &outputs, int *width, int *height, int *pixelFormat)
{
    for (int i = 0; i < outputs.size(); ++i) {
        const TaroVideoCodec *codec = outputs.at(i)->videoCodec();
        if (!codec || outputs.at(i)->isVideoCopied())
            return false;
        if (i == 0) {
            *width = codec->width();
            *height = codec->height();
            *pixelFormat = codec->pixelFormat();
        } else if (codec->width() != *width || codec->height() != *height
            || codec->pixelFormat() != *pixelFormat) {
            return false;
        }
    }
    return !outputs.isEmpty();
}

struct PacketFree
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

// The shared audio encoder's muxer: its packets go to the variants, not here.
class Discard : public TaroAvOutput::Driver
{
public:
    int writePacket(AVFormatContext *, AVPacket *) override { return 0; }
};

Discard discard;

} // namespace

// One variant's encoding thread: it alone drives its output, from a bounded queue of jobs.
class TaroHttpLiveMediaEncoder::Lane : public QThread
{
public:
    struct Job
    {
        enum Kind { Picture, Samples, Packet, EncodedAudio, Finish };
        Kind kind = Finish;
        TaroAvPicture picture;
        double time = 0.0;
        int keyFrame = 0;
        double forcedCut = qQNaN();
        TaroAvSamples samples;
        TaroAvPacket packet;
        std::shared_ptr<AVPacket> encoded; // shared by the lanes, never written
        int sampleCount = 0;
    };

    Lane(TaroHttpLiveMediaEncoder *encoder, int variant, TaroAvOutput *output)
        : m_encoder(encoder)
        , m_variant(variant)
        , m_output(output)
    {
    }

    ~Lane() override { close(); }

    // Queues a job, waiting while the queue is full; false once the lane has failed.
    bool post(Job job)
    {
        const qint64 bytes = jobBytes(job);
        QMutexLocker locker(&m_mutex);
        // One picture always fits, however large.
        while (!m_closed && !m_failed
            && (int(m_jobs.size()) >= kLaneJobLimit
                || (bytes > 0 && m_bytes > 0
                    && m_bytes + bytes > TaroHttpLiveMediaEncoder::kLaneByteLimit))) {
            // A lane held back for a fuller batch must encode what it holds now.
            m_changed.wakeAll();
            m_changed.wait(&m_mutex);
        }
        if (m_closed || m_failed)
            return false;
        const bool finish = job.kind == Job::Finish;
        m_jobs.push_back(std::move(job));
        m_bytes += bytes;
        if (finish || int(m_jobs.size()) >= kLaneWakeJobs)
            m_changed.wakeAll();
        return true;
    }

    // Wakes the lane for the jobs it holds, however few: the dispatcher has no more for now.
    void kick()
    {
        QMutexLocker locker(&m_mutex);
        if (!m_jobs.empty())
            m_changed.wakeAll();
    }

    // Waits until every queued job is done.
    void waitIdle()
    {
        QMutexLocker locker(&m_mutex);
        m_changed.wakeAll();
        while (!m_jobs.empty() || m_busy)
            m_changed.wait(&m_mutex);
    }

    // The lane ends once its queue is empty.
    void close()
    {
        {
            QMutexLocker locker(&m_mutex);
            m_closed = true;
            m_changed.wakeAll();
        }
        QThread::wait();
    }

    bool failed() const { return m_failed; }

protected:
    void run() override
    {
        for (;;) {
            Job job;
            {
                QMutexLocker locker(&m_mutex);
                while (m_jobs.empty() && !m_closed)
                    m_changed.wait(&m_mutex);
                if (m_jobs.empty())
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                m_bytes -= jobBytes(job);
                m_busy = true;
                m_changed.wakeAll();
            }
            // After a failure the rest is dropped: the stream ends.
            if (!m_failed && !process(job))
                m_failed = true;
            job = Job();
            QMutexLocker locker(&m_mutex);
            m_busy = false;
            m_changed.wakeAll();
        }
    }

private:
    // The picture bytes a job holds; the rest is small.
    static qint64 jobBytes(const Job &job)
    {
        if (job.kind != Job::Picture)
            return 0;
        TaroMediaFrame frame;
        frame.picture = job.picture;
        return TaroMediaFrameQueue::frameBytes(frame);
    }

    bool process(Job &job)
    {
        switch (job.kind) {
        case Job::Picture:
            if (!std::isnan(job.forcedCut))
                m_encoder->cutters[size_t(m_variant)].forcedCut = job.forcedCut;
            return m_output->encodeVideo(job.picture, job.time, job.keyFrame);
        case Job::Samples:
            return m_output->encodeAudio(job.samples);
        case Job::Packet:
            return m_output->writePacket(job.packet, job.time);
        case Job::EncodedAudio:
            return m_output->writeEncodedAudio(job.encoded.get(), job.sampleCount);
        case Job::Finish:
            m_output->finish();
            return true;
        }
        return false;
    }

    TaroHttpLiveMediaEncoder *const m_encoder;
    const int m_variant;
    TaroAvOutput *const m_output;
    QMutex m_mutex; // never held with another lock
    QWaitCondition m_changed;
    std::deque<Job> m_jobs; // guarded by m_mutex
    qint64 m_bytes = 0; // the pictures of m_jobs; guarded by m_mutex
    bool m_busy = false; // a job is running; guarded by m_mutex
    bool m_closed = false; // guarded by m_mutex
    std::atomic<bool> m_failed { false };
};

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

bool TaroHttpLiveMediaEncoder::startLanes()
{
    TaroAvOutputGroup *group = media->outputs();
    const QList<TaroAvOutput *> outputs = group->outputs();
    const double firstCut = media->plannedDuration(0);
    cutters.assign(size_t(outputs.size()), Cutter());
    contexts.clear();
    variantOutputs = outputs;
    for (Cutter &cutter : cutters)
        cutter.nextCut = firstCut;
    {
        QMutexLocker locker(&pendingMutex);
        pending.clear();
        nextQueued = 0;
    }
    lanes.clear();
    for (int i = 0; i < outputs.size(); ++i) {
        contexts << outputs.at(i)->formatContext();
        lanes.emplace_back(new Lane(this, i, outputs.at(i)));
        const qint64 bitRate
            = outputs.at(i)->videoDescription().value(QLatin1String(kStreamBitRate)).toLongLong()
            + outputs.at(i)->audioDescription().value(QLatin1String(kStreamBitRate)).toLongLong();
        group->reserveBuffer(i, qint64(bitRate / 8 * firstCut * kFirstReserveMargin));
    }
    // One encoder makes the audio packets of every variant that encodes the same audio.
    bool shared = !outputs.isEmpty();
    for (int i = 0; i < outputs.size() && shared; ++i)
        shared = sameAudioEncoder(outputs.first(), outputs.at(i));
    audioEncoder.reset();
    if (shared) {
        audioEncoder.reset(new TaroAvOutput(
            TaroQIODevice::forDevice(new QBuffer, true, nullptr), QStringLiteral("mpegts"), true));
        const QVariantMap audio = outputs.first()->audioDescription();
        for (auto it = audio.cbegin(); it != audio.cend(); ++it)
            audioEncoder->setAudioValue(it.key(), it.value());
        audioEncoder->setDriver(&discard);
        shared = audioEncoder->open() && sameAudioEncoder(audioEncoder.get(), outputs.first());
        if (!shared)
            audioEncoder.reset();
    }
    if (shared) {
        // The variants' own audio encoders are never fed: only their set-up stays.
        for (TaroAvOutput *output : outputs)
            output->releaseAudioEncoder();
        audioEncoder->setAudioTap([this](const AVPacket *packet, int sampleCount) {
            std::shared_ptr<AVPacket> copy(av_packet_clone(packet), PacketFree());
            if (!copy) {
                TaroAv::failed(kTag, QStringLiteral("can't copy an audio packet"), AVERROR(ENOMEM));
                return;
            }
            for (auto &lane : lanes) {
                Lane::Job job;
                job.kind = Lane::Job::EncodedAudio;
                job.encoded = copy;
                job.sampleCount = sampleCount;
                lane->post(std::move(job));
            }
        });
    }
    for (auto &lane : lanes)
        lane->start();
    return shared;
}

void TaroHttpLiveMediaEncoder::stopLanes()
{
    for (auto &lane : lanes)
        lane->close();
    // Writes after this, such as a close's, are not cut.
    contexts.clear();
    audioEncoder.reset();
    lanes.clear();
}

bool TaroHttpLiveMediaEncoder::lanesFailed() const
{
    for (const auto &lane : lanes) {
        if (lane->failed())
            return true;
    }
    return false;
}

void TaroHttpLiveMediaEncoder::run()
{
    stopRequested = false;
    double boundary = media->plannedDuration(0);
    int boundaries = 0;
    double firstTime = std::nan("");
    bool fillSilence = true;
    // Each picture is encoded when the next one comes, so the last one can still end a
    // segment that the playlists announced but the pictures did not reach.
    TaroAvPicture pending;
    double pendingAt = 0;
    int pendingKey = 0;
    bool failed = false;
    // Pictures taken before the first audio frame, oldest first. The queue orders by time, but
    // the encoder may take a picture before the decoder has read the audio frame of the same
    // or an earlier time: such a picture belongs to the stream, only earlier ones are dropped.
    std::deque<TaroAvPicture> early;
    qint64 earlyBytes = 0;

    TaroAvOutputGroup *group = media->outputs();
    TaroAvOutput *first = group->outputs().value(0);
    const AVFormatContext *context = first ? first->formatContext() : nullptr;
    const bool withVideo = streamOfKind(context, AVMEDIA_TYPE_VIDEO) >= 0;
    const bool withAudio = streamOfKind(context, AVMEDIA_TYPE_AUDIO) >= 0;
    TaroHttpLiveMediaDecoder *decoder = media->decoderThread();
    const bool sharedAudio = startLanes();
    // Variants of one size get each picture scaled once, here, with the scaling the outputs
    // use; the decoded picture is let go at once instead of waiting in every lane's queue.
    int sharedWidth = 0;
    int sharedHeight = 0;
    int sharedFormat = -1;
    const bool sharedScale
        = commonPictureFormat(group->outputs(), &sharedWidth, &sharedHeight, &sharedFormat);
    TaroAvScaler scaler;

    const auto toAll = [this](const Lane::Job &job) {
        bool ok = true;
        for (auto &lane : lanes)
            ok = lane->post(job) && ok;
        return ok;
    };
    const auto pictureJob = [](const TaroAvPicture &picture, double at, int key) {
        Lane::Job job;
        job.kind = Lane::Job::Picture;
        job.picture = picture;
        job.time = at;
        job.keyFrame = key;
        return job;
    };

    // False when the lanes refuse the picture before it.
    const auto takePicture = [&](const TaroAvPicture &picture, double time) {
        if (!withVideo)
            return true;
        const double at = time - firstTime;
        int keyFrame = 0;
        if (at >= boundary && !beyondPlan(boundaries, at)) {
            ++boundaries;
            boundary += media->plannedDuration(boundaries);
            // Past the announced end the boundaries follow the pictures again.
            if (boundary <= at)
                boundary = at + media->plannedDuration(boundaries);
            keyFrame = 1;
        }
        if (!pending.isNull() && !toAll(pictureJob(pending, pendingAt, pendingKey)))
            return false;
        pending = picture;
        if (sharedScale) {
            // A picture that cannot be scaled goes as it is: each output then skips it.
            const TaroAvPicture scaled
                = pending.scaled(scaler, sharedWidth, sharedHeight, sharedFormat);
            if (!scaled.isNull())
                pending = scaled;
        }
        pendingAt = at;
        pendingKey = keyFrame;
        return true;
    };

    // The held pictures of the stream's start, once it is known; false when the lanes refuse.
    const auto takeEarly = [&](double start) {
        for (const TaroAvPicture &picture : early) {
            if (picture.time() >= start && !takePicture(picture, picture.time())) {
                failed = true;
                break;
            }
        }
        early.clear();
        earlyBytes = 0;
        return !failed;
    };

    while (first && decoder) {
        if (media->isStopped() || stopRequested || lanesFailed())
            break;
        if (decoder->queuedFrameCount() == 0) {
            // About to wait for the decoder: the lanes get what they hold.
            for (auto &lane : lanes)
                lane->kick();
        }
        TaroMediaFrame frame = takeFrame(decoder);
        if (frame.isEnd())
            break;
        const double time = TaroHttpLiveMediaDecoder::frameTime(frame);
        if (time < media->streamStartTime())
            continue;
        if (std::isnan(firstTime)) {
            // A stream with audio begins with its first audio frame.
            const bool held = !frame.picture.isNull() && withAudio;
            if (held) {
                early.push_back(frame.picture);
                earlyBytes += TaroMediaFrameQueue::frameBytes(frame);
                // Audio that has not come within what the frame queue holds (its stream
                // ended before the start, say) is not waited for: the pictures begin.
                if (earlyBytes <= TaroMediaFrameQueue::kByteLimit)
                    continue;
                firstTime = early.front().time();
            } else {
                firstTime = time;
            }
            if (!takeEarly(firstTime))
                break;
            if (held)
                continue;
        }
        if (!frame.picture.isNull()) {
            if (!takePicture(frame.picture, time)) {
                failed = true;
                break;
            }
        } else if (!frame.samples.isNull()) {
            if (!withAudio)
                continue;
            if (fillSilence)
                fillSilence = media->fillSilence(frame.samples);
            if (sharedAudio) {
                if (!audioEncoder->encodeAudio(frame.samples)) {
                    failed = true;
                    break;
                }
                continue;
            }
            Lane::Job job;
            job.kind = Lane::Job::Samples;
            job.samples = frame.samples;
            if (!toAll(job)) {
                failed = true;
                break;
            }
        } else if (!frame.packet.isNull()) {
            Lane::Job job;
            job.kind = Lane::Job::Packet;
            job.packet = frame.packet;
            job.time = time - firstTime;
            if (!toAll(job)) {
                failed = true;
                break;
            }
        }
    }
    // Audio that never came: the pictures are the stream.
    if (std::isnan(firstTime) && !early.empty() && !failed && !media->isStopped()
        && !stopRequested) {
        firstTime = early.front().time();
        takeEarly(firstTime);
    }
    if (!pending.isNull() && !failed && !media->isStopped() && !stopRequested) {
        // Sound that outlasts the pictures can carry the media past a boundary that no picture
        // reached: the last picture then begins the last announced segment.
        Lane::Job job = pictureJob(pending, pendingAt, pendingKey);
        const int planned = media->plannedSegments();
        if (boundaries + 1 < planned && pendingAt > boundary - media->plannedDuration(boundaries)) {
            job.keyFrame = 1;
            job.forcedCut = pendingAt;
        }
        toAll(job);
    }

    // Every output is finished (encoders drained, trailers written) before the last segment is
    // taken, so the final segment of every variant is complete; the audio encoder's last
    // packets go to the lanes before.
    if (audioEncoder)
        audioEncoder->finish();
    for (auto &lane : lanes) {
        Lane::Job finish;
        finish.kind = Lane::Job::Finish;
        lane->post(std::move(finish));
    }
    for (auto &lane : lanes)
        lane->waitIdle();
    stopLanes();
    if (first)
        deliverRest(withVideo ? first->videoTime() : first->audioTime());
    group->finish();
    media->wakeSegmentReaders();
    // Made to the end (or given up): nothing needs the decoders any more, only the segments
    // are still served, so the stream's memory goes back now rather than at stop or teardown.
    media->endRun();
}

bool TaroHttpLiveMediaEncoder::beyondPlan(int cuts, double time) const
{
    // The rest joins the last announced segment; only a media far longer than it said gets
    // more, so that no segment grows without bound.
    const int planned = media->plannedSegments();
    return planned > 0 && cuts + 1 >= planned && time < media->plannedEnd() + kPlanOverrun;
}

int TaroHttpLiveMediaEncoder::variantOf(const AVFormatContext *context) const
{
    return context ? contexts.indexOf(context) : -1;
}

bool TaroHttpLiveMediaEncoder::cutBefore(int variant, AVFormatContext *context, AVPacket *packet)
{
    const TaroAvOutput *output = variantOutputs.value(variant);
    if (!output)
        return false;
    const Cutter &cutter = cutters[size_t(variant)];
    // Each variant's video decides its cuts; without video its audio does. The key frames are
    // forced at the same pictures in every variant, so the cuts fall together.
    int cutStream = streamOfKind(context, AVMEDIA_TYPE_VIDEO);
    const bool video = cutStream >= 0;
    if (!video)
        cutStream = streamOfKind(context, AVMEDIA_TYPE_AUDIO);
    if (cutStream < 0 || packet->stream_index != cutStream || packet->pts == AV_NOPTS_VALUE)
        return false;
    const double time = packet->pts * av_q2d(context->streams[cutStream]->time_base);
    if (beyondPlan(cutter.cutCount, time))
        return false;
    // Stamps are rounded to the muxer's time base; pictures lie much further apart.
    if (video && time >= cutter.forcedCut - 0.001)
        return true;
    if (video && output->isVideoCopied() && time >= cutter.nextCut)
        return true;
    if ((packet->flags & AV_PKT_FLAG_KEY) && time > cutter.nextCut - kCutTolerance)
        return true;
    return time >= cutter.nextCut + kCutTolerance;
}

int TaroHttpLiveMediaEncoder::writePacket(AVFormatContext *context, AVPacket *packet)
{
    const int variant = variantOf(context);
    if (variant >= 0 && cutBefore(variant, context, packet)) {
        Cutter &cutter = cutters[size_t(variant)];
        const double time = packet->pts * av_q2d(context->streams[packet->stream_index]->time_base);
        const QByteArray bytes = media->outputs()->takeBuffer(variant);
        const double length = time - cutter.segmentStart;
        if (!deliver(variant, cutter.cutCount, cutter.segmentStart, length, bytes))
            return -1;
        cutter.segmentStart = time;
        ++cutter.cutCount;
        cutter.forcedCut = std::nan("");
        const int next = media->plannedDuration(cutter.cutCount);
        // The next segment's bytes in one allocation: this one's rate over its length.
        if (length > kMinRateSpan)
            media->outputs()->reserveBuffer(
                variant, qint64(bytes.size() / length * next * kReserveMargin));
        cutter.nextCut += next;
        // Past the announced end the boundaries follow the pictures again.
        if (cutter.nextCut <= time)
            cutter.nextCut = time + next;
        resendTables(context);
    }
    return TaroAvOutput::Driver::writePacket(context, packet);
}

int TaroHttpLiveMediaEncoder::writeTrailer(AVFormatContext *context)
{
    // The final segment is queued once every output is finished (see run).
    return TaroAvOutput::Driver::writeTrailer(context);
}

bool TaroHttpLiveMediaEncoder::deliver(
    int variant, int n, double start, double duration, const QByteArray &bytes)
{
    const int count = int(cutters.size());
    QMutexLocker locker(&pendingMutex);
    Pending &piece = pending[n];
    if (piece.buffers.isEmpty()) {
        for (int i = 0; i < count; ++i) {
            piece.buffers << QByteArray();
            piece.cut << false;
        }
    }
    if (!piece.cut.at(variant)) {
        piece.cut[variant] = true;
        ++piece.count;
    }
    piece.buffers[variant] = bytes;
    // The first variant's times are the segment's; the others' lie within a picture of them.
    if (variant == 0 || piece.count == 1) {
        piece.start = start;
        piece.duration = duration;
    }
    while (
        !pending.isEmpty() && pending.firstKey() == nextQueued && pending.first().count == count) {
        const Pending ready = pending.take(nextQueued);
        ++nextQueued;
        if (!media->queueSegment(ready.start, ready.duration, ready.buffers, false))
            return false;
    }
    return true;
}

void TaroHttpLiveMediaEncoder::deliverRest(double end)
{
    TaroAvOutputGroup *group = media->outputs();
    QMutexLocker locker(&pendingMutex);
    const int count = int(cutters.size());
    // What each variant wrote after its last cut is its final piece.
    int last = nextQueued;
    for (int i = 0; i < count; ++i) {
        const int n = cutters[size_t(i)].cutCount;
        last = qMax(last, n);
        Pending &piece = pending[n];
        while (piece.buffers.size() < count) {
            piece.buffers << QByteArray();
            piece.cut << false;
        }
        piece.buffers[i] = group->takeBuffer(i);
        if (i == 0) {
            piece.start = cutters[0].segmentStart;
            piece.duration = qMax(0.0, end - cutters[0].segmentStart);
        }
    }
    // A variant that cut fewer times than another leaves its part of a segment empty. The
    // final one is always handed over: it marks the end of the stream.
    bool queued = true;
    for (int n = nextQueued; n <= last; ++n) {
        Pending piece = pending.take(n);
        while (piece.buffers.size() < count)
            piece.buffers << QByteArray();
        if (n == last)
            media->queueSegment(piece.start, piece.duration, piece.buffers, true);
        else if (queued)
            queued = media->queueSegment(piece.start, piece.duration, piece.buffers, false);
    }
    pending.clear();
    nextQueued = last + 1;
}
