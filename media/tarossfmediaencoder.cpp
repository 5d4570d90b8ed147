#include "media/tarossfmediaencoder.h"

#include "av/taroaudiocodec.h"
#include "av/tarovideocodec.h"
#include "media/taromediaframe.h"
#include "media/taromediaframequeue.h"
#include "media/tarossffragment.h"
#include "media/tarossfmedia.h"
#include "media/tarossfmediadecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>

namespace {

const QByteArray kTag("media-ssf");
const qint64 kFragmentDuration = 80000000;
// How far before a boundary a key frame may start the next video fragment, and after which
// any packet starts it (100 ns).
const qint64 kCutTolerance = 1500000;
// Seconds between forced key frames: one per fragment.
const double kKeyInterval = 8.0;
// Pictures kept while the first sound is awaited: as many as the frame queue holds, so a file
// that stores its pictures up to that far ahead of its sound loses none of them.
const int kFirstPictureLimit = TaroMediaFrameQueue::kPictureLimit;

bool isAdts(const AVPacket *packet)
{
    return packet->size >= 2 && packet->data[0] == 0xFF && (packet->data[1] & 0xF0) == 0xF0;
}

// Silence of `seconds` in the form of `like`; null when it can't be made.
TaroAvSamples silenceLike(const TaroAvSamples &like, double seconds)
{
    const int count = int(std::lround(seconds * like.sampleRate()));
    if (count <= 0)
        return TaroAvSamples();
    const TaroAvSamples silence = TaroAvSamples::allocate(like.time(), like.channelLayout(),
        like.channels(), like.sampleRate(), like.sampleFormat(), count);
    if (silence.isNull())
        return silence;
    av_samples_set_silence(
        silence.data()->planes, 0, count, like.channels(), AVSampleFormat(like.sampleFormat()));
    return silence;
}

// One picture at `at` seconds of the output; the first at or after each key time is a key
// frame, so every fragment begins with one.
bool encodePicture(TaroAvOutput *output, const TaroAvPicture &picture, double at, double *nextKey)
{
    int key = 0;
    if (at >= *nextKey) {
        key = 1;
        *nextKey += kKeyInterval;
    }
    return output->encodeVideo(picture, at, key);
}

// The samples from `start` (seconds) on: those before are cut, and silence fills a gap before
// the first. None when all of them lie before it. `at` is where the samples begin.
QList<TaroAvSamples> samplesFrom(const TaroAvSamples &samples, double at, double start)
{
    const int rate = samples.sampleRate();
    const int count = samples.sampleCount();
    const qint64 skip = std::llround((start - at) * rate);
    if (skip <= 0) {
        const TaroAvSamples gap = silenceLike(samples, double(-skip) / rate);
        return gap.isNull() ? QList<TaroAvSamples> { samples }
                            : QList<TaroAvSamples> { gap, samples };
    }
    if (skip >= count)
        return {};
    const TaroAvSamples rest = TaroAvSamples::allocate(start, samples.channelLayout(),
        samples.channels(), rate, samples.sampleFormat(), int(count - skip));
    if (rest.isNull())
        return {};
    av_samples_copy(rest.data()->planes, samples.data()->planes, 0, int(skip), int(count - skip),
        samples.channels(), AVSampleFormat(samples.sampleFormat()));
    return { rest };
}

} // namespace

qint64 TaroSsfMediaEncoder::firstSoundSample(qint64 chunk, int sampleRate, int frameSize)
{
    if (chunk <= 0 || sampleRate <= 0 || frameSize <= 0)
        return 0;
    // The first frame decoded at or after the chunk's start, as the cuts see it.
    const qint64 span = qint64(kSsfTimescale) * frameSize;
    const qint64 first = (chunk * kFragmentDuration * sampleRate + span - 1) / span;
    return qMax<qint64>(0, first - 1) * frameSize;
}

double TaroSsfMediaEncoder::soundDelay(const TaroAvOutput *output)
{
    const TaroVideoCodec *video = output->videoCodec();
    const TaroAudioCodec *audio = output->audioCodec();
    if (!video || !audio || output->isVideoCopied() || output->isAudioCopied())
        return 0.0;
    const AVCodecContext *pictures = video->context();
    const AVCodecContext *sound = audio->context();
    if (!pictures || !sound || output->videoFrameRate() <= 0.0 || sound->sample_rate <= 0)
        return 0.0;
    const double reordering = pictures->has_b_frames / output->videoFrameRate();
    const double priming = double(sound->initial_padding) / sound->sample_rate;
    return qMax(0.0, reordering - priming);
}

TaroSsfMediaEncoder::TaroSsfMediaEncoder(TaroSsfMedia *media)
    : media(media)
{
    media->mediaOutput()->setDriver(this);
}

TaroSsfMediaEncoder::~TaroSsfMediaEncoder()
{
    requestStop();
    QThread::wait();
    media->mediaOutput()->setDriver(nullptr);
}

void TaroSsfMediaEncoder::setBoundaries(qint64 fragment, qint64 lastCut)
{
    fragmentDuration = fragment;
    endLimit = lastCut;
    nextVideoCut = fragment;
    nextAudioCut = fragment;
    videoLead = -1;
    audioLead = -1;
}

TaroMediaFrame TaroSsfMediaEncoder::takeFrame(TaroSsfMediaDecoder *decoder)
{
    return decoder->takeFrame();
}

void TaroSsfMediaEncoder::run()
{
    const qint64 total
        = TaroSsfMedia::presentationDuration(media->streamDuration() - media->streamStartTime());
    const qint64 chunks = TaroSsfMedia::chunkCount(total);
    // Cuts stop after (N - 1) fragments: the last one takes the rest, as the manifest says.
    setBoundaries(kFragmentDuration, qMax<qint64>(0, chunks - 1) * kFragmentDuration);
    stopRequested = false;
    adtsFilter.reset();
    adtsFailed = false;
    double base = std::nan("");
    double nextKey = kKeyInterval;
    bool fill = true;
    // Pictures taken before the first sound: how many depends on how far the decoder was ahead
    // when they were taken, so they wait, and the sound's time alone decides which are shown.
    QList<TaroAvPicture> firstPictures;

    TaroAvOutput *output = media->mediaOutput();
    const bool withVideo = output->videoCodec() != nullptr;
    const bool withAudio = output->audioCodec() != nullptr;
    TaroSsfMediaDecoder *decoder = media->decoderThread();

    // A run taken up again at a later chunk goes on the timeline the first run fixed: the same
    // pictures at the same times, a key frame where the chunk begins, the sound samples counted
    // as the first run counted them.
    const qint64 first = media->firstChunk();
    m_timeline = media->timeline();
    firstDecodeTime = first * kFragmentDuration;
    soundShift = 0;
    double firstPictureAt = 0.0;
    double soundStart = std::nan("");
    if (first > 0) {
        nextVideoCut = nextAudioCut = firstDecodeTime + kFragmentDuration;
        videoLead = m_timeline.videoLead;
        audioLead = m_timeline.audioLead;
        base = m_timeline.base;
        firstPictureAt = double(first) * kKeyInterval;
        nextKey = firstPictureAt;
        fill = false;
        if (withAudio) {
            const AVCodecContext *sound = output->audioCodec()->context();
            const qint64 sample = firstSoundSample(first, sound->sample_rate, sound->frame_size);
            soundStart = m_timeline.soundOrigin + double(sample) / sound->sample_rate;
            soundShift = av_rescale_q(sample, AVRational { 1, sound->sample_rate },
                output->audioCodec()->stream()->time_base);
        }
    }

    while (decoder) {
        if (media->isStopped() || stopRequested)
            break;
        TaroMediaFrame frame = takeFrame(decoder);
        if (frame.isEnd())
            break;
        const double time = TaroSsfMediaDecoder::frameTime(frame);
        if (time < media->streamStartTime())
            continue;
        bool ok = true;
        if (first > 0) {
            if (!frame.picture.isNull() && time - base < firstPictureAt)
                continue;
            if (!frame.samples.isNull() && !std::isnan(soundStart)) {
                // Counted in the media's frames from the first sound, as the first run
                // counted its samples, where the frames are alike.
                const double step = media->soundFrameSeconds();
                const double at
                    = step > 0.0 ? base + std::round((time - base) / step) * step : time;
                const QList<TaroAvSamples> from = samplesFrom(frame.samples, at, soundStart);
                if (from.isEmpty())
                    continue;
                soundStart = std::nan("");
                for (int i = 0; ok && i + 1 < from.size(); ++i)
                    ok = output->encodeAudio(from.at(i));
                frame.samples = from.last();
            }
        } else if (std::isnan(base)) {
            // With audio the output begins with its first audio frame; the decoder may have
            // queued pictures of that time or later before it (a file that stores its
            // pictures ahead of its sound).
            if (!frame.picture.isNull() && withAudio) {
                firstPictures.append(frame.picture);
                // A file whose sound starts later than this: what comes before it is not shown.
                if (firstPictures.size() > kFirstPictureLimit)
                    firstPictures.removeFirst();
                continue;
            }
            base = time;
            m_timeline.base = base;
            m_timeline.soundOrigin = base;
            // The pictures are shown their encoder's reordering delay late: so is the sound.
            if (!frame.samples.isNull()) {
                const TaroAvSamples silence = silenceLike(frame.samples, soundDelay(output));
                if (!silence.isNull()) {
                    ok = output->encodeAudio(silence);
                    m_timeline.soundOrigin
                        = base - double(silence.sampleCount()) / silence.sampleRate();
                }
            }
            media->setTimeline(m_timeline);
            for (const TaroAvPicture &picture : qAsConst(firstPictures)) {
                if (ok && withVideo && picture.time() >= base)
                    ok = encodePicture(output, picture, picture.time() - base, &nextKey);
            }
            firstPictures.clear();
        }
        if (!ok) {
            break;
        } else if (!frame.picture.isNull()) {
            if (!withVideo)
                continue;
            ok = encodePicture(output, frame.picture, time - base, &nextKey);
        } else if (!frame.samples.isNull()) {
            if (!withAudio)
                continue;
            if (fill)
                fill = media->fillSilence(frame.samples);
            ok = output->encodeAudio(frame.samples);
        } else if (!frame.packet.isNull()) {
            ok = output->writePacket(frame.packet, time - base);
        }
        if (!ok)
            break;
        QThread::yieldCurrentThread();
    }
    // Flushes the encoders and writes the trailer, which stores the last fragments.
    output->close();
    adtsFilter.reset();
    media->endOfStream();
    // Made to the end (or given up): only the fragments are still served, so the stream's
    // memory goes back now rather than at stop or teardown; put aside, all of it goes.
    media->endRun();
}

int TaroSsfMediaEncoder::writePacket(AVFormatContext *context, AVPacket *packet)
{
    Q_UNUSED(context)
    if (!packet)
        return 1;
    TaroAvOutput *output = media->mediaOutput();
    AVStream *video = output->videoCodec() ? output->videoCodec()->stream() : nullptr;
    AVStream *audio = output->audioCodec() ? output->audioCodec()->stream() : nullptr;
    if (video && packet->stream_index == video->index) {
        if (videoLead < 0) {
            videoLead = decodeLead(video, packet, kSsfTimescale);
            media->setPictureDelay(videoLead);
            m_timeline.videoLead = videoLead;
            media->setTimeline(m_timeline);
        }
        const qint64 v = packetDecodeTime(video, packet, kSsfTimescale, videoLead);
        // A run taken up again: what its encoder made before the chunk belongs to the last one.
        if (v < firstDecodeTime - kCutTolerance)
            return 1;
        const qint64 c = nextVideoCut;
        const bool cut = c <= endLimit
            && ((output->isVideoCopied() && v >= c)
                || ((packet->flags & AV_PKT_FLAG_KEY) && v >= c - kCutTolerance)
                || v > c + kCutTolerance - 1);
        if (cut) {
            if (!media->finishFragment(TaroSsfMedia::VideoStream, v, false))
                return -1;
            nextVideoCut += fragmentDuration;
        }
        QList<TaroSsfFragment *> &open = media->openFragments(TaroSsfMedia::VideoStream);
        if (!open.isEmpty())
            open.last()->convertAnnexB(video, packet, videoLead);
        return 1;
    }
    if (audio && packet->stream_index == audio->index)
        return writeAudioPacket(audio, packet);
    return 1;
}

int TaroSsfMediaEncoder::writeAudioPacket(AVStream *audio, AVPacket *packet)
{
    // The automatic conversion of copied ADTS audio runs in the muxer, which sees no packet.
    TaroAv::PacketPtr converted;
    if (media->mediaOutput()->isAudioCopied() && isAdts(packet) && !adtsFailed) {
        if (!adtsFilter) {
            const AVBitStreamFilter *kind = av_bsf_get_by_name("aac_adtstoasc");
            AVBSFContext *made = nullptr;
            int result = kind ? av_bsf_alloc(kind, &made) : AVERROR_BSF_NOT_FOUND;
            adtsFilter.reset(made);
            if (result >= 0)
                result = avcodec_parameters_copy(adtsFilter->par_in, audio->codecpar);
            if (result >= 0) {
                adtsFilter->time_base_in = audio->time_base;
                result = av_bsf_init(adtsFilter.get());
            }
            if (result < 0) {
                adtsFilter.reset();
                adtsFailed = true;
                TaroAv::failed(kTag, QStringLiteral("can't set up aac_adtstoasc"), result);
            }
        }
        if (adtsFilter) {
            converted.reset(av_packet_clone(packet));
            int result = converted ? av_bsf_send_packet(adtsFilter.get(), converted.get())
                                   : AVERROR(ENOMEM);
            if (result >= 0)
                result = av_bsf_receive_packet(adtsFilter.get(), converted.get());
            if (result < 0) {
                // Not one frame: the fragment refuses the packet on its sync word.
                TaroAv::failed(kTag, QStringLiteral("can't unframe an ADTS packet"), result);
                converted.reset();
            } else {
                size_t size = 0;
                const uint8_t *config
                    = av_packet_get_side_data(converted.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
                if (config && size > 0)
                    media->setAudioPrivateData(
                        QByteArray(reinterpret_cast<const char *>(config), int(size)));
                packet = converted.get();
            }
        }
    }
    if (soundShift != 0) {
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts += soundShift;
        if (packet->dts != AV_NOPTS_VALUE)
            packet->dts += soundShift;
    }
    if (audioLead < 0) {
        audioLead = decodeLead(audio, packet, kSsfTimescale);
        m_timeline.audioLead = audioLead;
        media->setTimeline(m_timeline);
    }
    const qint64 u = packetDecodeTime(audio, packet, kSsfTimescale, audioLead);
    // A run taken up again begins its sound a frame early, so the chunk's first one is whole.
    if (u < firstDecodeTime)
        return 1;
    if (nextAudioCut <= endLimit && u >= nextAudioCut) {
        if (!media->finishFragment(TaroSsfMedia::AudioStream, u, false))
            return -1;
        nextAudioCut += fragmentDuration;
    }
    QList<TaroSsfFragment *> &open = media->openFragments(TaroSsfMedia::AudioStream);
    if (!open.isEmpty())
        open.last()->addAacSample(audio, packet, audioLead);
    return 1;
}

int TaroSsfMediaEncoder::writeTrailer(AVFormatContext *context)
{
    const int result = TaroAvOutput::Driver::writeTrailer(context);
    media->finishFragment(TaroSsfMedia::VideoStream, TaroSsfMedia::kNoTime, true);
    media->finishFragment(TaroSsfMedia::AudioStream, TaroSsfMedia::kNoTime, true);
    // Only now: a request waiting for the last audio fragment must not see the end between
    // the two stores.
    media->endOfStream();
    return result;
}
