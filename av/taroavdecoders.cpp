/*
 * Turns packets into pictures and sample buffers with one FFmpeg decoder per stream index. open()
 * must come before decoding; decodeVideo() and decodeAudio() then send a packet and take the
 * frames that are ready, drain() takes the rest at the end, and flush() drops what is held, as a
 * jump in the input needs. Video packets pass a size gate first, and decoded pictures are measured
 * again. Frames without a stamp get a running one, which is shared by all video streams, and
 * another by all audio streams.
 */
#include "av/taroavdecoders.h"

#include "core/tarologger.h"

#include <QSize>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace {

const QByteArray kTag("av-in");
constexpr AVRational kMicro = { 1, 1000000 };

QString codecName(const AVStream *stream)
{
    return QString::fromLatin1(avcodec_get_name(stream->codecpar->codec_id));
}

// With a time base of 1/90000, a stamp of 180000 becomes 2000000. A missing stamp must be replaced
// before the call, as it would be scaled like a number.
qint64 toMicroseconds(qint64 stamp, const AVStream *stream)
{
    return av_rescale_q(stamp, stream->time_base, kMicro);
}

// End of stream, an exit request and "take the frames first" are ordinary answers, not a packet
// the decoder rejected.
bool isRefusal(int result)
{
    return result < 0 && result != AVERROR_EOF && result != AVERROR_EXIT
        && result != AVERROR(EAGAIN);
}

// A packet a decoder refuses is logged once per packet; its end is no failure.
void logSendFailure(const AVStream *stream, int result)
{
    if (isRefusal(result))
        TaroAv::failed(kTag,
            QStringLiteral("can't decode a packet of stream %1 ('%2')")
                .arg(stream->index)
                .arg(codecName(stream)),
            result);
}

} // namespace

// AV_NOPTS_VALUE marks a running stamp as unknown, so that 0 stays a real stamp.
TaroAvDecoders::TaroAvDecoders()
    : m_nextVideoPts(AV_NOPTS_VALUE)
    , m_nextAudioPts(AV_NOPTS_VALUE)
{
}

TaroAvDecoders::~TaroAvDecoders() = default;

TaroAv::FramePtr TaroAvDecoders::allocateFrame()
{
    TaroAv::FramePtr frame(av_frame_alloc());
    if (!frame)
        TaroAv::failed(kTag, QStringLiteral("can't allocate a frame"), AVERROR(ENOMEM));
    return frame;
}

// The new context belongs to a local pointer until it is opened, so each early return frees it and
// leaves an earlier decoder of the stream in place. The pointer returned is borrowed: m_decoders
// owns the context.
AVCodecContext *TaroAvDecoders::open(AVStream *stream, int sampleFormat)
{
    const QString name = codecName(stream);
    const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) {
        TaroAv::failed(kTag, QStringLiteral("can't find a decoder for '%1'").arg(name),
            AVERROR_DECODER_NOT_FOUND);
        return nullptr;
    }
    TaroAv::CodecContextPtr context(avcodec_alloc_context3(decoder));
    if (!context) {
        TaroAv::failed(kTag, QStringLiteral("can't open codec '%1'").arg(name), AVERROR(ENOMEM));
        return nullptr;
    }
    int result = avcodec_parameters_to_context(context.get(), stream->codecpar);
    if (result < 0) {
        TaroAv::failed(kTag, QStringLiteral("can't open codec '%1'").arg(name), result);
        return nullptr;
    }
    context->pkt_timebase = stream->time_base;
    context->workaround_bugs = 1;
    context->error_concealment = 3;
    context->thread_count = 1;
    // Audio stays at one thread whatever setVideoThreads() was given. Threads must be chosen
    // before avcodec_open2(), which is why a new count reaches a running stream only through
    // reopenVideo().
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && m_videoThreads > 1) {
        // Frame threads give the same pictures as one thread, a few packets later.
        context->thread_count = m_videoThreads;
        context->thread_type = FF_THREAD_FRAME;
    }
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The gate is made at the first opening for this index and reused until clear(), so
        // reopening a stream keeps its first pixel limit.
        std::unique_ptr<TaroAvPictureGate> &gate = m_gates[stream->index];
        if (!gate)
            gate.reset(new TaroAvPictureGate(stream->codecpar));
        // What the gate can't see (a codec without a parser), the decoder refuses itself.
        context->max_pixels = gate->limit();
    }
    context->skip_loop_filter = AVDISCARD_DEFAULT;
    context->skip_idct = AVDISCARD_DEFAULT;
    context->skip_frame = AVDISCARD_DEFAULT;
    // This is a wish: a decoder that can't give the format delivers its own, so the format must be
    // read from the frames.
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && sampleFormat >= 0)
        context->request_sample_fmt = AVSampleFormat(sampleFormat);
    result = avcodec_open2(context.get(), decoder, nullptr);
    if (result < 0) {
        TaroAv::failed(kTag, QStringLiteral("can't open codec '%1'").arg(name), result);
        return nullptr;
    }
    AVCodecContext *opened = context.get();
    // Replaces and frees an earlier decoder of the same index; pointers to it from open() or
    // decoderFor() are dead from here on.
    m_decoders[stream->index] = std::move(context);
    return opened;
}

AVCodecContext *TaroAvDecoders::decoderFor(const AVStream *stream) const
{
    if (!stream)
        return nullptr;
    const auto found = m_decoders.find(stream->index);
    return found == m_decoders.end() ? nullptr : found->second.get();
}

void TaroAvDecoders::clear()
{
    m_decoders.clear();
    m_gates.clear();
    m_skipping.clear();
    m_refusedRun.clear();
    m_nextVideoPts = AV_NOPTS_VALUE;
    m_nextAudioPts = AV_NOPTS_VALUE;
}

// Decoders stay open and gates stay in place. The running stamps are dropped for all streams, even
// those not listed, because they would carry on from the old position. Runs of skipped or refused
// packets are forgotten too, so the next one is logged again.
void TaroAvDecoders::flush(const QList<AVStream *> &streams)
{
    for (const AVStream *stream : streams) {
        if (AVCodecContext *decoder = decoderFor(stream))
            avcodec_flush_buffers(decoder);
        const auto gate = m_gates.find(stream->index);
        if (gate != m_gates.end())
            gate->second->reset();
        m_skipping.erase(stream->index);
        m_refusedRun.erase(stream->index);
    }
    m_nextVideoPts = AV_NOPTS_VALUE;
    m_nextAudioPts = AV_NOPTS_VALUE;
}

qint64 TaroAvDecoders::pictureLimit(const AVStream *stream) const
{
    const auto gate = stream ? m_gates.find(stream->index) : m_gates.end();
    // 0 means no gate is known, which queuePicture() takes as no limit.
    return gate == m_gates.end() ? 0 : gate->second->limit();
}

void TaroAvDecoders::skipPicture(const AVStream *stream, const QSize &size)
{
    // A missing entry starts as false. The flag stays set until a picture that fits is queued, or
    // until flush() or clear(), which keeps a long run to one line.
    bool &skipping = m_skipping[stream->index];
    if (skipping)
        return;
    skipping = true;
    taroLog(kTag, TaroLogWarning,
        QStringLiteral("'%1': stream %2 ('%3') grows to pictures of %4 x %5, past the %6 pixels "
                       "a stream opened at %7 x %8 may have; they are skipped until they fit")
            .arg(m_sourceName)
            .arg(stream->index)
            .arg(codecName(stream))
            .arg(size.width())
            .arg(size.height())
            .arg(pictureLimit(stream))
            .arg(stream->codecpar->width)
            .arg(stream->codecpar->height));
}

void TaroAvDecoders::noteVideoRefusal(const AVStream *stream, int result)
{
    // A decoder that refuses a picture it can't take (one past its own pixel limit, in a codec
    // whose sizes the gate can't read) refuses what refers to it too: one line for the run,
    // and its length when it ends.
    int &refused = m_refusedRun[stream->index];
    if (isRefusal(result)) {
        // For three refusals in a row, the first is logged here, the next two are only counted,
        // and the next accepted packet logs the 3. A single refusal gets no second line.
        if (refused++ == 0)
            logSendFailure(stream, result);
        return;
    }
    if (refused > 1)
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("'%1': the decoder of stream %2 ('%3') refused %4 packets in a row")
                .arg(m_sourceName)
                .arg(stream->index)
                .arg(codecName(stream))
                .arg(refused));
    refused = 0;
}

void TaroAvDecoders::queuePicture(AVStream *stream, AVCodecContext *decoder, AVFrame *frame,
    qint64 start, QList<TaroAvPicture> &queue)
{
    // A decoder that made a larger picture all the same (one that allocates on its own) hands
    // it to no one: the scaler and the queues behind it are sized for the limit.
    const qint64 limit = pictureLimit(stream);
    // The product is taken in 64 bits: 65536 x 65536 would overflow an int.
    if (limit > 0 && qint64(frame->width) * frame->height > limit) {
        skipPicture(stream, QSize(frame->width, frame->height));
        return;
    }
    m_skipping.erase(stream->index);
    // The stamp is the decoder's best guess, else the frame's own, else the one expected after the
    // last picture, else 0.
    qint64 ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE)
        ts = frame->pts;
    if (ts == AV_NOPTS_VALUE)
        ts = m_nextVideoPts;
    if (ts == AV_NOPTS_VALUE)
        ts = 0;
    frame->pts = ts;
    // Stands if neither a duration nor a frame rate is known: the next picture without a stamp
    // then gets the same one.
    m_nextVideoPts = ts;
    // Both terms are microseconds: a stamp at 2000000 with a container start of 500000 gives 1.5
    // seconds.
    const qint64 position = toMicroseconds(ts, stream) - start;
    if (frame->pkt_duration > 0) {
        m_nextVideoPts = ts + frame->pkt_duration;
    } else {
        // Without a packet duration, one frame at the codec's (or stream's) frame rate.
        AVRational rate = decoder->framerate;
        if (rate.num <= 0 || rate.den <= 0)
            rate = stream->r_frame_rate;
        // At 25 frames a second and a base of 1/90000 this adds 3600. In a coarse base such as
        // 1/10, a frame at 60 a second rounds to 0, so at least 1 is added to keep stamps rising.
        if (rate.num > 0 && rate.den > 0)
            m_nextVideoPts
                = ts + qMax<qint64>(1, av_rescale_q(1, av_inv_q(rate), stream->time_base));
    }
    const TaroAvPicture picture = TaroAvPicture::fromFrame(position / 1000000.0, frame);
    // A frame that gives no picture is dropped, but the running stamp has already moved past it,
    // so later pictures keep their times.
    if (!picture.isNull())
        queue << picture;
}

// Needs a decoder opened for the stream. A packet the gate holds back still answers true, as
// decoding can go on with the next one; false also covers a frame that can't be allocated. A null
// packet bypasses the gate and starts draining.
bool TaroAvDecoders::decodeVideo(
    AVStream *stream, const AVPacket *packet, qint64 start, QList<TaroAvPicture> &queue)
{
    AVCodecContext *decoder = decoderFor(stream);
    const auto gate = m_gates.find(stream->index);
    if (packet && gate != m_gates.end() && !gate->second->admits(packet)) {
        skipPicture(stream, gate->second->refusedSize());
        return true;
    }
    const TaroAv::FramePtr frame = allocateFrame();
    if (!frame)
        return false;
    // The loop below empties the decoder after each packet, so it has room for the next one here.
    const int sent = avcodec_send_packet(decoder, packet);
    if (sent == AVERROR_EXIT || sent == AVERROR_EOF)
        return false;
    noteVideoRefusal(stream, sent);
    // A refused packet still leaves frames decoded before it to take.
    while (avcodec_receive_frame(decoder, frame.get()) == 0) {
        queuePicture(stream, decoder, frame.get(), start, queue);
        av_frame_unref(frame.get());
    }
    return true;
}

bool TaroAvDecoders::queueSamples(
    AVStream *stream, AVFrame *frame, qint64 start, qint64 *running, QList<TaroAvSamples> &queue)
{
    // The frame's own stamp wins; the running one fills in, for instance for the later frames of a
    // packet that holds several.
    const qint64 ts = frame->pts != AV_NOPTS_VALUE ? frame->pts : *running;
    const double time = (toMicroseconds(ts, stream) - start) / 1000000.0;
    const TaroAvSamples samples = TaroAvSamples::fromFrame(time, frame);
    if (samples.isNull())
        return false;
    queue << samples;
    // Keeps the division below from dividing by zero. With a base of 1/90000, 1024 samples at
    // 48000 Hz move the stamp by 90000 * 1024 / 48000 = 1920.
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : 1;
    *running
        = ts + (qint64(stream->time_base.den) * frame->nb_samples / stream->time_base.num) / rate;
    return true;
}

// Unlike decodeVideo(), this needs a real packet, as its stamp is read. After a packet decoded
// normally the answer is AVERROR(EAGAIN), the decoder asking for more. m_nextAudioPts is left
// alone, so a caller that discards the buffers just doesn't call commitAudio().
int TaroAvDecoders::decodeAudio(AVStream *stream, const AVPacket *packet, qint64 start,
    QList<TaroAvSamples> &queue, qint64 *running)
{
    AVCodecContext *decoder = decoderFor(stream);
    const TaroAv::FramePtr frame = allocateFrame();
    if (!frame)
        return AVERROR_EXIT;
    *running = packet->pts;
    if (*running == AV_NOPTS_VALUE)
        *running = m_nextAudioPts;
    // With no stamp known at all, the container start is put into the stream's units, which places
    // the first buffer at about 0 seconds.
    if (*running == AV_NOPTS_VALUE)
        *running = av_rescale_q(start, kMicro, stream->time_base);
    int error = avcodec_send_packet(decoder, packet);
    logSendFailure(stream, error);
    if (error >= 0) {
        while ((error = avcodec_receive_frame(decoder, frame.get())) == 0) {
            const bool queued = queueSamples(stream, frame.get(), start, running, queue);
            av_frame_unref(frame.get());
            if (!queued) {
                // The last receive succeeded, so without this the failure to make a buffer would
                // be returned as 0.
                error = AVERROR_EXIT;
                break;
            }
        }
    }
    return error;
}

bool TaroAvDecoders::reopenVideo(AVStream *stream, qint64 start, QList<TaroAvPicture> &pictures)
{
    QList<TaroAvSamples> none;
    // Must precede open(), which frees the old decoder with the pictures it holds. If opening
    // fails, the old decoder remains but is at its end, and takes packets again only after
    // flush().
    drain({ stream }, {}, start, pictures, none);
    return open(stream, -1) != nullptr;
}

// Without this, the frames a decoder still holds at the end (B-frames) would be lost.
void TaroAvDecoders::drain(const QList<AVStream *> &video, const QList<AVStream *> &audio,
    qint64 start, QList<TaroAvPicture> &pictures, QList<TaroAvSamples> &samples)
{
    const TaroAv::FramePtr frame = allocateFrame();
    if (!frame)
        return;
    for (AVStream *stream : video) {
        AVCodecContext *decoder = decoderFor(stream);
        // A null packet tells the decoder that no more input comes. One that was already told so
        // answers with an error and is passed over, as is a stream without a decoder.
        if (!decoder || avcodec_send_packet(decoder, nullptr) < 0)
            continue;
        while (avcodec_receive_frame(decoder, frame.get()) == 0) {
            queuePicture(stream, decoder, frame.get(), start, pictures);
            av_frame_unref(frame.get());
        }
    }
    for (AVStream *stream : audio) {
        AVCodecContext *decoder = decoderFor(stream);
        if (!decoder || avcodec_send_packet(decoder, nullptr) < 0)
            continue;
        // Each audio stream counts on from the same committed stamp in a copy of its own; the
        // member is not changed. The count matters only for frames that have no stamp.
        qint64 running = m_nextAudioPts != AV_NOPTS_VALUE ? m_nextAudioPts : 0;
        while (avcodec_receive_frame(decoder, frame.get()) == 0) {
            queueSamples(stream, frame.get(), start, &running, samples);
            av_frame_unref(frame.get());
        }
    }
}
