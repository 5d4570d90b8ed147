#include "media/taronetmedia.h"

#include "av/taroaudiocodec.h"
#include "av/taroavengine.h"
#include "av/taroavinput.h"
#include "av/taroavoutput.h"
#include "av/taroavpicturegate.h"
#include "av/tarovideocodec.h"
#include "core/tarologger.h"
#include "core/taroownerscope.h"
#include "media/tarobandwidthprofile.h"
#include "media/taromediaflags.h"
#include "platform/taroheap.h"
#include "subtitle/tarosubtitleoverlay.h"
#include "subtitle/tarosubtitletrack.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include <QMutexLocker>
#include <QUrl>

#include <cmath>
#include <limits>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Pictures closer than this share of a frame interval to the last one are dropped.
const double kFrameSpacing = 0.85;
// Packets decoded in a row without a frame before reading gives up.
const int kMaxBarrenPackets = 250;
// Decoding steps a preview may take to get past grey pictures.
const int kMaxThumbnailSteps = 250;
const int kThumbnailPictures = 3;
// Range of values that counts as silence, and the tone that replaces it.
const int kSilenceLimit = 6;
const float kToneAmplitude = 7.0f;
const double kToneStep = 62.83185307179586; // 20 pi: a 10 Hz tone

const int kRegistered = qRegisterMetaType<TaroNetMediaPtr>("TaroNetMediaPtr");

const QByteArray kTag("media");
constexpr qint64 kMiB = 1024 * 1024;
// What a stream holds besides its pictures and pieces: the demuxer's buffers and packets, the
// codecs' contexts, the sound's path, the muxers and the threads' own.
constexpr qint64 kStreamBaseBytes = 16 * kMiB;
// References a video decoder may keep: the 16 H.264 and HEVC allow, unless the stream's level
// allows fewer at its size (dpbPictures).
constexpr int kMostReferences = 16;
// Pictures a video decoder holds besides its references and those it reorders: the one it
// decodes and the one it hands out; each decoding thread more holds one more.
constexpr qint64 kDecoderWorkingPictures = 2;
// H.264's decoded picture buffer by level (Table A-1, in macroblocks): the references a
// conforming stream of a level keeps at its picture size. Levels 1b, 1.1 ... 3 keep at most
// what 3 does; a stream of an unknown level, or another codec, is counted at the most.
struct LevelBuffer
{
    int level;
    qint64 macroblocks;
};
constexpr LevelBuffer kH264LevelBuffers[] = {
    { 30, 8100 },
    { 31, 18000 },
    { 32, 20480 },
    { 40, 32768 },
    { 41, 32768 },
    { 42, 34816 },
    { 50, 110400 },
    { 51, 184320 },
    { 52, 184320 },
};
// Pictures of the output size besides the queued ones: the converted one on its way and the
// subtitle canvas.
constexpr qint64 kConversionPictures = 2;
// x264 with the options the kinds give it (preset faster, look-ahead, B-frames above 5 Mbit/s),
// measured at 720p: bytes per output pixel, and per pixel for each thread (each holds pictures
// of its own).
constexpr qint64 kEncoderBytesPerPixel = 112;
constexpr qint64 kEncoderBytesPerPixelPerThread = 10;
// What the short look-ahead saves of it: 33-34 bytes per pixel at 1080p with one and with four
// threads (the ffmpeg tool's peak with 20 and with 10 pictures ahead).
constexpr qint64 kShortLookAheadSavedBytesPerPixel = 32;
// A stream's bytes over some seconds against its bit rate: rate control lets a busy scene run
// a quarter over, and the container adds its own.
constexpr qint64 kRateMarginNumerator = 5;
constexpr qint64 kRateMarginDenominator = 4;
// yuv420p, in eighths of a byte per pixel, with the alignment of the scaler's buffers.
constexpr qint64 kOutputEighthsPerPixel = 12;
constexpr qint64 kOutputAlignmentNumerator = 9;
constexpr qint64 kOutputAlignmentDenominator = 8;

QString mebibytes(qint64 bytes)
{
    return QString::number((bytes + kMiB - 1) / kMiB);
}

// The type of each NAL unit of an H.264 or HEVC packet, length-prefixed as in MP4 and
// Matroska (lengthSize bytes) or after start codes (lengthSize 0).
template <typename Visit> void visitUnits(const AVPacket *packet, int lengthSize, Visit visit)
{
    const uint8_t *data = packet->data;
    const int size = packet->size;
    if (lengthSize == 0) {
        for (int i = 0; i + 3 < size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
                visit(data[i + 3]);
        }
        return;
    }
    for (int at = 0; at + lengthSize < size;) {
        qint64 length = 0;
        for (int i = 0; i < lengthSize; ++i)
            length = (length << 8) | data[at + i];
        visit(data[at + lengthSize]);
        at += lengthSize + int(qMin<qint64>(length, size));
    }
}

// A video packet from which a decoder opened anew makes every picture: an H.264 or HEVC
// instantaneous refresh, or a key frame of a stream that shows no picture before one decoded
// earlier. After any other key frame the pictures shown before it may need the last group's.
bool beginsAnew(const AVPacket *packet, const AVCodecParameters *codec)
{
    if (!packet || !codec || !(packet->flags & AV_PKT_FLAG_KEY))
        return false;
    const bool h264 = codec->codec_id == AV_CODEC_ID_H264;
    if (!h264 && codec->codec_id != AV_CODEC_ID_HEVC)
        return codec->video_delay == 0;
    const uint8_t *extra = codec->extradata;
    int lengthSize = 0;
    if (extra && extra[0] == 1) {
        if (h264 && codec->extradata_size > 4)
            lengthSize = (extra[4] & 3) + 1;
        else if (!h264 && codec->extradata_size > 21)
            lengthSize = (extra[21] & 3) + 1;
    }
    bool refresh = false;
    visitUnits(packet, lengthSize, [&](uint8_t header) {
        const int type = h264 ? header & 0x1f : (header >> 1) & 0x3f;
        // IDR; for HEVC IDR_W_RADL and IDR_N_LP.
        refresh = refresh || (h264 ? type == 5 : (type == 19 || type == 20));
    });
    return refresh;
}

bool sameDouble(double a, double b)
{
    return std::fabs(a - b) <= 1e-12 * std::min(std::fabs(a), std::fabs(b));
}

bool sameSettings(const TaroMediaSettings &a, const TaroMediaSettings &b)
{
    return a.bandwidth == b.bandwidth && a.screenWidth == b.screenWidth
        && a.screenHeight == b.screenHeight && a.width == b.width && a.height == b.height
        && sameDouble(a.frameRate, b.frameRate) && a.sampleAspectRatio == b.sampleAspectRatio
        && a.copyVideo == b.copyVideo && a.videoCrf == b.videoCrf && a.videoFilter == b.videoFilter
        && a.channels == b.channels && a.sampleRate == b.sampleRate && a.audioVbr == b.audioVbr
        && a.copyAudio == b.copyAudio && sameDouble(a.volume, b.volume);
}

double aspectValue(const TaroRational &ratio)
{
    return ratio.num != 0 && ratio.den != 0 ? ratio.toDouble() : 1.0;
}

QVariantMap describeVideo(const TaroVideoCodec *codec)
{
    if (!codec)
        return QVariantMap();
    const AVCodecContext *context = codec->context();
    const AVCodecParameters *parameters = codec->stream() ? codec->stream()->codecpar : nullptr;
    const int profile = context ? context->profile : parameters ? parameters->profile : 0;
    const int level = context ? context->level : parameters ? parameters->level : 0;
    const int bFrames = context ? context->has_b_frames : parameters ? parameters->video_delay : 0;
    return {
        { kStreamCodec, codec->name() },
        { kStreamCodecId, codec->codecId() },
        { kStreamProfile, profile },
        { kStreamLevel, level },
        { kStreamHasBFrames, bFrames },
        { kStreamRcBufferSize, context ? context->rc_buffer_size : 0 },
        { kStreamBitRate, codec->bitRate() },
        { kStreamWidth, codec->width() },
        { kStreamHeight, codec->height() },
        { kStreamFrameRate, codec->frameRate() },
        { kStreamSampleAspectRatio, QVariant::fromValue(codec->sampleAspectRatio()) },
    };
}

QVariantMap describeAudio(const TaroAudioCodec *codec)
{
    if (!codec)
        return QVariantMap();
    const AVCodecContext *context = codec->context();
    const AVCodecParameters *parameters = codec->stream() ? codec->stream()->codecpar : nullptr;
    const int profile = context ? context->profile : parameters ? parameters->profile : 0;
    return {
        { kStreamCodec, codec->name() },
        { kStreamCodecId, codec->codecId() },
        { kStreamProfile, profile },
        { kStreamBitRate, codec->bitRate() },
        { kStreamChannels, codec->channels() },
        { kStreamSampleRate, codec->sampleRate() },
        { kStreamChannelLayout, QVariant::fromValue<quint64>(codec->channelLayout()) },
    };
}

} // namespace

TaroNetMedia::TaroNetMedia(const QString &mediaPath, const QFileInfo &file)
    : input(new TaroAvInput(QUrl::fromLocalFile(file.absoluteFilePath())))
    , lastVideoTime(kNaN)
    , subtitleTrack(new TaroSubtitleTrack)
    , m_mediaPath(mediaPath)
    , m_filePath(file.absoluteFilePath())
    , m_budget(&TaroMediaBudget::shared())
{
    Q_UNUSED(kRegistered);
    subtitleOverlay.reset(new TaroSubtitleOverlay(subtitleTrack.get(), false));
}

TaroNetMedia::~TaroNetMedia()
{
    // The kinds ended their streams; what an ended one kept goes back with the media.
    releaseStream(false);
    input.reset();
    subtitleOverlay.reset();
    subtitleTrack.reset();
}

QString TaroNetMedia::title()
{
    if (!input->open())
        return QString();
    return input->metadata(QStringLiteral("title"));
}

double TaroNetMedia::position()
{
    return input->position();
}

double TaroNetMedia::duration(bool exact)
{
    if (!input->open())
        return 0.0;
    double seconds = input->duration();
    if (seconds == 0.0 || exact)
        seconds = input->measureDuration();
    return std::ceil(seconds);
}

int TaroNetMedia::matchBandwidth(int bandwidth)
{
    return TaroBandwidthProfile::profileFor(bandwidth).bandwidth;
}

bool TaroNetMedia::selectSettings(int screenWidth, int screenHeight, int bandwidth,
    const QVariantMap &options, TaroMediaSettings &out)
{
    out = TaroMediaSettings();
    if (!input->open())
        return false;
    return TaroMediaSettings::choose(describeVideo(input->videoCodec()),
        describeAudio(input->audioCodec()), input->bitRate(), flags, screenWidth, screenHeight,
        bandwidth, options, out);
}

bool TaroNetMedia::setup(int screenWidth, int screenHeight, const QString &audioLanguage,
    const QStringList &subtitleLanguages, int bandwidth, const QVariantMap &options,
    TaroMediaSettings *out)
{
    TaroMediaSettings fresh;
    if (!selectSettings(screenWidth, screenHeight, bandwidth, options, fresh))
        return false;
    if (out)
        *out = fresh;
    if (sameSettings(fresh, settings) && audioLanguage == this->audioLanguage
        && subtitleLanguages == this->subtitleLanguages)
        return true;

    wait();
    scaler.setMode(fresh.videoFilter);
    input->close();
    m_copyGates.clear();
    m_copySkipping = false;
    input->setVideoFormat(QStringLiteral("yuv420p"), fresh.width, fresh.height);
    input->setStreamPreferences(QStringList(), QStringList(audioLanguage), subtitleLanguages);
    input->setAudioFormat(QStringLiteral("s16"), fresh.channels);
    if (!input->open())
        return false;

    settings = fresh;
    this->options = options;
    this->audioLanguage = audioLanguage;
    this->subtitleLanguages = subtitleLanguages;
    subtitleTrack->setScreenSize(screenWidth, screenHeight);
    return true;
}

bool TaroNetMedia::setSubtitleStyle(
    const QString &fontFamily, double scale, const QString &textEncoding, bool uniform)
{
    subtitleTrack->setFont(fontFamily, scale, uniform);
    subtitleTrack->setEncoding(textEncoding);
    return true;
}

bool TaroNetMedia::setFlags(int flags)
{
    this->flags = flags;
    return true;
}

QImage TaroNetMedia::thumbnail(double time, bool keyFrameOnly)
{
    wait();
    if (!input->openDecoders() || !input->videoCodec())
        return QImage();
    subtitleTrack->flush();
    seekFrame = TaroAvInput::NoFrame;
    if (!input->seek(time, keyFrameOnly ? TaroAvInput::SeekFrameToo : TaroAvInput::SeekFrame))
        return QImage();
    TaroAvPicture picture = input->currentPicture();
    if (picture.isNull() || picture.isGrey()) {
        int found = 0;
        for (int step = 0; step < kMaxThumbnailSteps; ++step) {
            const int kind = input->decodeNext();
            if (kind == TaroAvInput::NoFrame)
                break;
            if (kind != TaroAvInput::PictureFrame)
                continue;
            picture = input->currentPicture();
            if (!picture.isGrey() && ++found == kThumbnailPictures)
                break;
        }
    }
    return convertVideo(picture).toImage();
}

double TaroNetMedia::play(double time)
{
    Q_UNUSED(time);
    return 0.0;
}

void TaroNetMedia::closeInput()
{
    wait();
    input->close();
    m_copyGates.clear();
    m_copySkipping = false;
}

bool TaroNetMedia::admitsCopy(const AVPacket *packet)
{
    const AVStream *stream = nullptr;
    for (const AVStream *candidate : input->videoStreams()) {
        if (candidate->index == packet->stream_index)
            stream = candidate;
    }
    if (!stream)
        return true;
    std::unique_ptr<TaroAvPictureGate> &gate = m_copyGates[stream->index];
    if (!gate)
        gate.reset(new TaroAvPictureGate(stream->codecpar));
    if (gate->admits(packet)) {
        m_copySkipping = false;
        return true;
    }
    if (!m_copySkipping) {
        m_copySkipping = true;
        const QSize size = gate->refusedSize();
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("'%1': stream %2 grows to pictures of %3 x %4, past the %5 pixels a "
                           "stream opened at %6 x %7 may have; they are not copied until they fit")
                .arg(m_filePath)
                .arg(stream->index)
                .arg(size.width())
                .arg(size.height())
                .arg(gate->limit())
                .arg(stream->codecpar->width)
                .arg(stream->codecpar->height));
    }
    return false;
}

bool TaroNetMedia::seek(double time)
{
    // The copied packets start over elsewhere: what the stream said of its sizes goes.
    m_copyGates.clear();
    m_copySkipping = false;
    const bool packetsOnly
        = settings.copyVideo || (settings.copyAudio && settings.videoBitRate == 0);
    lastVideoTime = kNaN;
    const bool done
        = input->seek(time, packetsOnly ? TaroAvInput::SeekPacket : TaroAvInput::SeekAligned);
    // The seek decoded up to the frame at the time and holds it as its current one: without
    // this it would be passed over, and the stream would begin with the frame after it.
    seekFrame = done && !packetsOnly ? input->lastFrameKind() : int(TaroAvInput::NoFrame);
    return done;
}

TaroMediaFrame TaroNetMedia::readQueueFrame(bool withVideo, bool withAudio, int *kind)
{
    TaroAvPicture picture;
    TaroAvSamples samples;
    TaroAvPacket packet;
    *kind = readFrame(withVideo ? &picture : nullptr, withAudio ? &samples : nullptr, &packet);
    TaroMediaFrame frame;
    if (*kind == TaroAvInput::PictureFrame) {
        if (settings.copyVideo)
            frame.packet = packet;
        else
            frame.picture = picture;
    } else if (*kind == TaroAvInput::SamplesFrame) {
        if (settings.copyAudio)
            frame.packet = packet;
        else
            frame.samples = samples;
    }
    return frame;
}

int TaroNetMedia::readFrame(TaroAvPicture *picture, TaroAvSamples *samples, TaroAvPacket *packet)
{
    lastReadFailure.clear();
    if (!input || (!picture && !samples && !packet))
        return 0;
    // What this reader takes goes with its stream: a stream started later at the time reading
    // stopped has to read it again.
    input->noteFramesHandedOn();
    // Without a known rate there is no interval to keep, so nothing is dropped.
    const bool paced = std::isfinite(settings.frameRate) && settings.frameRate > 0;
    for (;;) {
        // A frame left by a seek counts only while the input still holds it (not reopened).
        int kind = seekFrame != TaroAvInput::NoFrame && input->lastFrameKind() == seekFrame
            ? seekFrame
            : input->takeQueuedFrame();
        seekFrame = TaroAvInput::NoFrame;
        int barren = 0;
        while (kind == TaroAvInput::NoFrame) {
            const TaroAvPacket next = input->readPacket();
            if (next.isNull()) {
                // Decoders hold the last pictures back until the end is told: reordered
                // pictures (B-frames) and those of decoding threads.
                if (input->drainDecoders()) {
                    kind = input->takeQueuedFrame();
                    continue;
                }
                return 0;
            }
            if (packet) {
                const int type = next.mediaType();
                if (type == TaroAvMediaVideo && settings.copyVideo) {
                    if (admitsCopy(next.packet())) {
                        *packet = next;
                        return TaroAvInput::PictureFrame;
                    }
                    // Copied pictures past the stream's limit would reach the queues and
                    // pieces as they are, and no player set up for this stream decodes them.
                    // A stream of nothing else ends as one whose pictures don't decode.
                    if (++barren == kMaxBarrenPackets) {
                        lastReadFailure
                            = QStringLiteral("no picture to copy from %1 packets in a row")
                                  .arg(kMaxBarrenPackets);
                        return TaroAvInput::NoFrame;
                    }
                    continue;
                }
                if (type == TaroAvMediaAudio && settings.copyAudio) {
                    *packet = next;
                    return TaroAvInput::SamplesFrame;
                }
                if (type == TaroAvMediaSubtitle && settings.copyVideo)
                    continue;
            }
            if (barren == kMaxBarrenPackets) {
                lastReadFailure = QStringLiteral("no frame decoded from %1 packets in a row")
                                      .arg(kMaxBarrenPackets);
                return TaroAvInput::NoFrame;
            }
            if (m_threadsAtRefresh > 0 && next.mediaType() == TaroAvMediaVideo) {
                const int index = next.packet()->stream_index;
                for (const AVStream *stream : input->videoStreams()) {
                    if (stream->index == index && beginsAnew(next.packet(), stream->codecpar)) {
                        input->changeVideoDecoderThreads(m_threadsAtRefresh);
                        m_threadsAtRefresh = 0;
                        break;
                    }
                }
            }
            const int decoded = input->decodePacket(next);
            if (decoded == TaroAvInput::PictureFrame || decoded == TaroAvInput::SamplesFrame) {
                kind = decoded;
            } else if (decoded == TaroAvInput::NoFrame || decoded == TaroAvInput::NoFrameYet) {
                ++barren;
            } else {
                lastReadFailure = QStringLiteral("decoding gave the result %1").arg(decoded);
                return TaroAvInput::NoFrame;
            }
        }

        if (kind == TaroAvInput::PictureFrame) {
            if (!picture)
                continue;
            const TaroAvPicture current = input->currentPicture();
            if (paced && !std::isnan(lastVideoTime)
                && lastVideoTime + kFrameSpacing / settings.frameRate > current.time())
                continue;
            lastVideoTime = current.time();
            const TaroAvPicture converted = convertVideo(current);
            if (converted.isNull())
                continue;
            *picture = converted;
            return TaroAvInput::PictureFrame;
        }
        if (kind == TaroAvInput::SamplesFrame) {
            if (!samples)
                continue;
            const TaroAvSamples converted = convertAudio(input->currentSamples());
            if (converted.isNull())
                continue;
            *samples = converted;
            return TaroAvInput::SamplesFrame;
        }
        lastReadFailure = QStringLiteral("decoding gave the result %1").arg(kind);
        return TaroAvInput::NoFrame;
    }
}

void TaroNetMedia::setupSubtitles()
{
    const TaroVideoCodec *video = input->videoCodec();
    if (!video)
        return;
    subtitleTrack->clear();
    if (!subtitleLanguages.isEmpty() && subtitleLanguages.first() == QLatin1String("!")) {
        input->setSubtitleTrack(nullptr, false);
        return;
    }
    subtitleTrack->setVideoGeometry(video->width(), video->height(), video->frameRate(),
        aspectValue(video->sampleAspectRatio()));
    subtitleTrack->setCanvasGeometry(
        settings.width, settings.height, aspectValue(settings.sampleAspectRatio));
    // A subtitle file beside the media wins over the file's own subtitle streams.
    if (subtitleTrack->loadSidecar(m_filePath, subtitleLanguages))
        input->setSubtitleTrack(nullptr, false);
    else
        input->setSubtitleTrack(subtitleTrack.get(), false);
}

bool TaroNetMedia::fillSilence(TaroAvSamples &samples)
{
    if (!(flags & FillSilence))
        return false;
    TaroAvResampler converter;
    const TaroAvSamples s16 = converter.convertFormat(samples, AV_SAMPLE_FMT_S16);
    if (s16.isNull() || s16.sampleRate() <= 0)
        return false;
    const int frames = s16.sampleCount();
    const int channels = s16.channels();
    const qint64 count = qint64(frames) * channels;
    const qint16 *values = reinterpret_cast<const qint16 *>(s16.data()->planes[0]);
    for (qint64 i = 0; i < count; ++i) {
        if (values[i] < -kSilenceLimit || values[i] > kSilenceLimit)
            return false;
    }

    std::vector<qint16> tone(static_cast<size_t>(count));
    const float step = float(kToneStep / s16.sampleRate());
    float phase = 0.0f;
    for (int frame = 0; frame < frames; ++frame) {
        const qint16 value = qint16(kToneAmplitude * std::sin(phase));
        for (int channel = 0; channel < channels; ++channel)
            tone[size_t(frame) * channels + channel] = value;
        phase += step;
    }
    uint8_t *planes[1] = { reinterpret_cast<uint8_t *>(tone.data()) };
    const TaroAvSamples replaced = TaroAvSamples::fromData(s16.time(), planes, frames,
        s16.channelLayout(), channels, s16.sampleRate(), AV_SAMPLE_FMT_S16);
    if (replaced.isNull())
        return false;
    samples = replaced;
    return true;
}

TaroAvPicture TaroNetMedia::convertVideo(const TaroAvPicture &picture)
{
    const TaroAvPicture scaled
        = picture.scaled(scaler, settings.width, settings.height, AV_PIX_FMT_YUV420P);
    if (scaled.isNull())
        return scaled;
    return subtitleOverlay->render(scaled);
}

TaroAvSamples TaroNetMedia::convertAudio(const TaroAvSamples &samples)
{
    return resampler.convert(samples, settings.channelLayout, settings.channels,
        settings.sampleRate, AV_SAMPLE_FMT_S16, settings.volume);
}

QString TaroNetMedia::lockedTitle()
{
    QMutexLocker locker(&mediaMutex);
    return title();
}

double TaroNetMedia::lockedPosition()
{
    QMutexLocker locker(&mediaMutex);
    return position();
}

double TaroNetMedia::lockedDuration()
{
    QMutexLocker locker(&mediaMutex);
    return duration(true);
}

bool TaroNetMedia::hasVideo()
{
    QMutexLocker locker(&mediaMutex);
    return input->open() && input->videoCodec();
}

bool TaroNetMedia::lockedSetup(int screenWidth, int screenHeight, const QString &audioLanguage,
    const QStringList &subtitleLanguages, int bandwidth, const QVariantMap &options,
    TaroMediaSettings *out)
{
    QMutexLocker locker(&mediaMutex);
    return setup(
        screenWidth, screenHeight, audioLanguage, subtitleLanguages, bandwidth, options, out);
}

bool TaroNetMedia::lockedSetSubtitleStyle(
    const QString &fontFamily, double scale, const QString &textEncoding, bool uniform)
{
    QMutexLocker locker(&mediaMutex);
    return setSubtitleStyle(fontFamily, scale, textEncoding, uniform);
}

bool TaroNetMedia::lockedSetFlags(int flags)
{
    QMutexLocker locker(&mediaMutex);
    return setFlags(flags);
}

double TaroNetMedia::lockedPlay(double time)
{
    QMutexLocker locker(&mediaMutex);
    return play(time);
}

QImage TaroNetMedia::lockedThumbnail(double time, bool keyFrameOnly)
{
    QMutexLocker locker(&mediaMutex);
    return thumbnail(time, keyFrameOnly);
}

void TaroNetMedia::shutdown()
{
    stop();
    QMutexLocker locker(&mediaMutex);
    wait();
}

void TaroNetMedia::takeHeapLease()
{
    QMutexLocker locker(&m_leaseMutex);
    if (!m_heapLease)
        m_heapLease.reset(new TaroHeapLease);
}

void TaroNetMedia::returnHeapLease()
{
    releaseStream(false);
}

void TaroNetMedia::releaseStream(bool keepStored)
{
    std::unique_ptr<TaroHeapLease> lease;
    {
        QMutexLocker locker(&m_leaseMutex);
        lease.swap(m_heapLease);
        const qint64 kept = keepStored ? qMin(m_storedBytes, m_reservedBytes) : 0;
        if (m_reservedBytes > kept)
            m_budget->release(m_reservedBytes - kept, m_owner);
        m_reservedBytes = kept;
    }
    // Let go outside the lock: the last lease schedules the heap's trim.
}

void TaroNetMedia::releaseEndedStream()
{
    input->releaseDecoders();
    scaler.reset();
    releaseStream(true);
}

qint64 TaroNetMedia::reservedBytes()
{
    QMutexLocker locker(&m_leaseMutex);
    return m_reservedBytes;
}

bool TaroNetMedia::admitStream()
{
    qint64 usual;
    qint64 shortCost;
    const bool mayChange = startCosts(&usual, &shortCost);
    // Asked now: the stream's ending thread must not read the settings and the input.
    const qint64 stored = qMin(shortCost, storedCost());
    const QString owner = TaroOwnerScope::current();
    TaroMediaBudget::Answer answer;
    qint64 cost;
    {
        QMutexLocker locker(&m_leaseMutex);
        // A stream that holds some stays counted for whom it was started.
        if (m_reservedBytes == 0)
            m_owner = owner;
        answer = answerStart(usual, shortCost,
            [this](qint64 bytes) { return m_budget->reserve(bytes, m_reservedBytes, m_owner); },
            &cost);
        if (mayChange)
            settings.shortLookAhead = answer == TaroMediaBudget::Admitted && cost < usual;
        if (answer == TaroMediaBudget::Admitted) {
            m_reservedBytes = cost;
            m_storedBytes = stored;
        }
    }
    m_startAnswer = answer;
    logAdmission(answer, cost);
    return answer == TaroMediaBudget::Admitted;
}

void TaroNetMedia::logAdmission(int answer, qint64 cost)
{
    const qint64 limit = m_budget->limit();
    const qint64 others = m_budget->occupied() - reservedBytes();
    if (answer == TaroMediaBudget::Admitted) {
        taroLog(kTag, TaroLogVerbose,
            QStringLiteral("streaming '%1' may take %2 MiB; the streams running hold %3 of the "
                           "%4 MiB they may have")
                .arg(m_mediaPath, mebibytes(cost), mebibytes(others + cost), mebibytes(limit)));
    } else if (answer == TaroMediaBudget::Busy) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("no room to stream '%1': it may take %2 MiB, and the streams running "
                           "hold %3 of the %4 MiB they may have; answered busy")
                .arg(m_mediaPath, mebibytes(cost), mebibytes(others), mebibytes(limit)));
    } else if (answer == TaroMediaBudget::TooLarge) {
        taroLog(kTag, TaroLogWarning,
            QStringLiteral("'%1' can't be streamed here: it may take %2 MiB, more than the %3 "
                           "MiB all streams may have on this machine")
                .arg(m_mediaPath, mebibytes(cost), mebibytes(limit)));
    }
}

int TaroNetMedia::lockedAdmission(bool logRefusal, qint64 *cost)
{
    QMutexLocker locker(&mediaMutex);
    qint64 usual;
    qint64 shortCost;
    startCosts(&usual, &shortCost);
    const QString owner = TaroOwnerScope::current();
    int answer;
    qint64 asked;
    {
        QMutexLocker leaseLocker(&m_leaseMutex);
        const QString counted = m_reservedBytes == 0 ? owner : m_owner;
        answer = answerStart(usual, shortCost,
            [&](qint64 bytes) { return m_budget->check(bytes, m_reservedBytes, counted); }, &asked);
    }
    if (logRefusal && answer != TaroMediaBudget::Admitted)
        logAdmission(answer, asked);
    if (cost)
        *cost = asked;
    return answer;
}

bool TaroNetMedia::startCosts(qint64 *usual, qint64 *shortCost)
{
    if (!mayChangeLookAhead()) {
        *usual = *shortCost = streamCost();
        return false;
    }
    *usual = costLookingAhead(false);
    *shortCost = costLookingAhead(true);
    return true;
}

TaroMediaBudget::Answer TaroNetMedia::answerStart(qint64 usual, qint64 shortCost,
    const std::function<TaroMediaBudget::Answer(qint64)> &ask, qint64 *chosen)
{
    // Near the share's end a start looks the short way ahead, so the next viewer still fits as
    // well; past it, it does so whenever only that fits.
    bool lean = shortCost < usual && !m_budget->hasRoom(usual + shortCost, m_reservedBytes);
    TaroMediaBudget::Answer answer = ask(lean ? shortCost : usual);
    if (answer != TaroMediaBudget::Admitted && !lean && shortCost < usual) {
        lean = true;
        answer = ask(shortCost);
    }
    *chosen = lean ? shortCost : usual;
    return answer;
}

qint64 TaroNetMedia::shortLookAheadCost()
{
    return costLookingAhead(true);
}

qint64 TaroNetMedia::costLookingAhead(bool shortLookAhead)
{
    const bool kept = settings.shortLookAhead;
    settings.shortLookAhead = shortLookAhead;
    const qint64 cost = streamCost();
    settings.shortLookAhead = kept;
    return cost;
}

QString TaroNetMedia::lookAheadOption(const TaroMediaSettings &settings)
{
    return settings.shortLookAhead ? QStringLiteral("-rc-lookahead %1 ").arg(kShortLookAhead)
                                   : QString();
}

int TaroNetMedia::plannedDecoderThreads()
{
    return qMax(1, qMax(input->videoDecoderThreads(), m_threadsAtRefresh));
}

qint64 TaroNetMedia::outputPictureBytes() const
{
    return qint64(qMax(0, settings.width)) * qMax(0, settings.height) * kOutputEighthsPerPixel / 8
        * kOutputAlignmentNumerator / kOutputAlignmentDenominator;
}

qint64 TaroNetMedia::encoderBytes(
    int width, int height, qint64 bitRate, int requestedThreads, bool shortLookAhead)
{
    const int threads = qMax(1,
        TaroAvOutput::videoThreadsFor(bitRate,
            TaroAvOutput::threadCountFor(requestedThreads, qMax(1, mediaThreadCount())),
            cpuMegahertz()));
    const qint64 perPixel = kEncoderBytesPerPixel + kEncoderBytesPerPixelPerThread * threads
        - (shortLookAhead ? kShortLookAheadSavedBytesPerPixel : 0);
    return qint64(qMax(0, width)) * qMax(0, height) * perPixel;
}

qint64 TaroNetMedia::streamBytes(qint64 bitRate, double seconds)
{
    if (bitRate <= 0 || !(seconds > 0))
        return 0;
    return qint64(double(bitRate) * seconds / 8.0) * kRateMarginNumerator / kRateMarginDenominator;
}

qint64 TaroNetMedia::videoLeavingRate(qint64 encodedRate)
{
    if (!settings.copyVideo)
        return encodedRate;
    // A copied stream leaves at the source's rate, which the container tells.
    return qMax<qint64>(encodedRate, input->bitRate());
}

int TaroNetMedia::referencePictures(const AVCodecParameters *codec)
{
    if (!codec || codec->codec_id != AV_CODEC_ID_H264 || codec->width <= 0 || codec->height <= 0)
        return kMostReferences;
    const qint64 macroblocks = qint64((codec->width + 15) / 16) * ((codec->height + 15) / 16);
    for (const LevelBuffer &buffer : kH264LevelBuffers) {
        if (codec->level <= buffer.level)
            return int(qBound<qint64>(1, buffer.macroblocks / macroblocks, kMostReferences));
    }
    return kMostReferences;
}

qint64 TaroNetMedia::decodedPictureBytes(const AVCodecParameters *codec)
{
    const int width = codec ? codec->width : 0;
    const int height = codec ? codec->height : 0;
    if (width <= 0 || height <= 0)
        return 0;
    qint64 eighths = kOutputEighthsPerPixel;
    if (codec->format >= 0) {
        const int bytes = av_image_get_buffer_size(AVPixelFormat(codec->format), width, height, 1);
        if (bytes > 0)
            eighths = qMax(eighths, qint64(bytes) * 8 / (qint64(width) * height));
    }
    return qint64(width) * height * eighths / 8 * kOutputAlignmentNumerator
        / kOutputAlignmentDenominator;
}

qint64 TaroNetMedia::streamCost()
{
    qint64 bytes = kStreamBaseBytes;
    if (settings.copyVideo || !input->videoCodec())
        return bytes;
    // Every listed video stream is decoded, each at the size it opened with: its references,
    // the pictures it reorders, those it works on, one more for each decoding thread.
    for (const AVStream *stream : input->videoStreams()) {
        const AVCodecParameters *codec = stream->codecpar;
        const qint64 held = referencePictures(codec) + qMax(0, codec->video_delay)
            + kDecoderWorkingPictures + plannedDecoderThreads() - 1;
        bytes += decodedPictureBytes(codec) * held;
    }
    return bytes + kConversionPictures * outputPictureBytes();
}

qint64 TaroNetMedia::storedCost()
{
    return 0;
}

void TaroNetMedia::close()
{
    stop();
    QMutexLocker locker(&mediaMutex);
    closeInput();
    // The session keeps a closed media until it lapses; its next stream loads the sidecar anew.
    subtitleTrack->clear();
    lastVideoTime = kNaN;
}

bool TaroNetMedia::canCopyVideo(TaroAvInput *input, const TaroVideoCodec *codec, int flags)
{
    if (!codec)
        return false;
    return TaroMediaSettings::canCopyVideo(
        describeVideo(codec), input ? input->bitRate() : 0, flags);
}

bool TaroNetMedia::canCopyAudio(TaroAvInput *input, const TaroAudioCodec *codec, int flags)
{
    Q_UNUSED(input);
    if (!codec)
        return false;
    return TaroMediaSettings::canCopyAudio(describeAudio(codec), flags);
}
