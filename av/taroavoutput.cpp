/*
 * Encodes pictures and samples, or copies finished packets, into at most one video and one audio
 * stream of a container written to a device. Stream descriptions are collected first; open() turns
 * them into a muxer, streams and encoders, and the header is written when the first frame or
 * packet arrives. Each packet is rescaled from its source's time base to its stream's, then goes
 * to the muxer's own queue or, with a driver, through the interleaver to the driver. One state
 * runs through the calls: describe, open, write, then finish or close, and out of that order the
 * writing calls answer false. finish() drains the encoders before the trailer, and reset() takes
 * everything back to the closed state but keeps the descriptions.
 */
#include "av/taroavoutput.h"

#include "av/taroavencodersetup.h"
#include "av/taroavengine.h"
#include "av/taroaviodevice.h"
#include "av/taroavstreamdescription.h"
#include "av/taroavstreamkeys.h"
#include "core/tarologger.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace {

const QByteArray kTag("av-out");
const QString kDropInvalid = QStringLiteral("drop invalid video frame");
const QString kRecoverInvalid = QStringLiteral("recover from invalid video frame");
constexpr AVRational kMicro = { 1, 1000000 };

// Rounds to the nearest microsecond with halves going up, also below zero: -1.5 microseconds
// becomes -1. NaN has no integer value, so callers sort it out before they come here.
qint64 secondsToMicro(double seconds)
{
    return qint64(std::floor(seconds * 1000000.0 + 0.5));
}

QString codecName(const AVCodecContext *context)
{
    return QString::fromLatin1(
        context->codec ? context->codec->name : avcodec_get_name(context->codec_id));
}

// Sends one frame to the encoder, or the end of the stream when `frame` is null, and hands every
// packet it gives back to `write` (a muxer result). False when sending, a write or the encoder
// fails; at the end of the stream also once the encoder has nothing left.
template <typename Write>
bool encodeFrame(AVCodecContext *context, const AVFrame *frame, Write write)
{
    // A null frame starts draining. Sending null a second time gives AVERROR_EOF, which is
    // accepted here because finish() calls in a loop.
    const int sent = avcodec_send_frame(context, frame);
    if (sent < 0 && (frame || sent != AVERROR_EOF))
        return TaroAv::failed(kTag,
            QStringLiteral("can't send a frame to encoder '%1'").arg(codecName(context)), sent);
    const TaroAv::PacketPtr packet(av_packet_alloc());
    if (!packet)
        return TaroAv::failed(kTag, QStringLiteral("can't allocate a packet"), AVERROR(ENOMEM));
    bool any = false;
    bool ok = true;
    int received;
    while ((received = avcodec_receive_packet(context, packet.get())) == 0) {
        any = true;
        // A failed write doesn't end the loop: the remaining packets are still taken out, so the
        // encoder has room for the next frame, and the failure is reported afterwards.
        if (write(packet.get()) < 0)
            ok = false; // logged by the write
        av_packet_unref(packet.get());
    }
    if (received != AVERROR(EAGAIN) && received != AVERROR_EOF)
        return TaroAv::failed(kTag,
            QStringLiteral("can't take a packet from encoder '%1'").arg(codecName(context)),
            received);
    if (!ok)
        return false;
    // While draining, true means that packets came and the encoder hasn't yet reported its end, so
    // a loop on this answer stops as soon as there is nothing more to fetch.
    return frame || (any && received != AVERROR_EOF);
}

} // namespace

TaroAvOutput::Driver::~Driver() = default;

int TaroAvOutput::Driver::writeHeader(AVFormatContext *context)
{
    return avformat_write_header(context, nullptr);
}

int TaroAvOutput::Driver::writePacket(AVFormatContext *context, AVPacket *packet)
{
    // The non-interleaving call is enough, since packets reach a driver already ordered by the
    // interleaver.
    return av_write_frame(context, packet);
}

int TaroAvOutput::Driver::writeTrailer(AVFormatContext *context)
{
    return av_write_trailer(context);
}

TaroAvOutput::TaroAvOutput(TaroAvIODevice *device, const QString &formatName, bool ownsDevice)
    : m_device(device)
    , m_ownsDevice(ownsDevice)
    , m_filter(kTag)
    , m_pictureStamp(AV_NOPTS_VALUE)
{
    initMediaEngine();
    setThreadCount(0);
    m_formatName = formatName;
    if (!formatName.isEmpty()) {
        const QByteArray name = formatName.toLatin1();
        // The name is tried as a muxer's short name, such as "mp4", and then as a MIME type, such
        // as "video/mp4". If neither matches, m_format stays null and open() reports it.
        m_format = av_guess_format(name.constData(), nullptr, nullptr);
        if (!m_format)
            m_format = av_guess_format(nullptr, nullptr, name.constData());
    }
}

TaroAvOutput::~TaroAvOutput()
{
    // Has to come before the delete: closing may still write the trailer to the device, and it
    // closes the device too.
    close();
    if (m_ownsDevice)
        delete m_device;
}

int TaroAvOutput::threadCountFor(int n, int processorThreads)
{
    // An explicit count is only capped at the processor's threads. Otherwise three quarters of
    // them are used, between 1 and 4: 2 threads give 1, 4 give 3 and 8 give 4.
    if (n >= 1)
        return qMin(n, processorThreads);
    return qMin(4, qMax(1, 3 * processorThreads / 4));
}

int TaroAvOutput::videoThreadsFor(qint64 bitRate, int threadCount, int megahertz)
{
    // Small streams gain little from many threads, so the count grows with the bit rate: at most 2
    // up to 384000, a share in the middle band, and the full count from 1536000 on.
    if (bitRate <= 384000)
        return threadCount >= 3 ? 2 : 1;
    if (bitRate <= 1535999) {
        // About three quarters of the threads, but no fewer than 2: 3 give 2, 4 give 3 and 8 give
        // 6.
        if (threadCount >= 3)
            return qMax(2, (3 * threadCount + 2) / 4);
        // With one or two threads the clock decides. The bit rate needed for threading rises with
        // the speed, from 640000 at 2100 MHz, which matches the fixed limit used below that, to
        // 910000 at 2400 MHz.
        if (megahertz > 2100)
            return bitRate >= qint64(megahertz) * 900 - 1250000 ? threadCount : 1;
        return bitRate >= 640000 ? threadCount : 1;
    }
    return threadCount;
}

void TaroAvOutput::setThreadCount(int n)
{
    m_threadCount = threadCountFor(n, mediaThreadCount());
}

// ---------------------------------------------------------------------------------------------
// Stream descriptions

void TaroAvOutput::setVideoStream(const QString &codec, int width, int height, double frameRate,
    const TaroRational &timeBase, const TaroRational &aspect, int bitRate)
{
    // Only these keys are replaced, so entries set through setVideoValue() survive. The map is
    // read when open() builds the streams; a change made after that waits for the next close and
    // open.
    m_videoDescription.insert(kStreamCodec, codec);
    m_videoDescription.insert(kStreamWidth, width);
    m_videoDescription.insert(kStreamHeight, height);
    m_videoDescription.insert(kStreamTimeBase, QVariant::fromValue(timeBase));
    m_videoDescription.insert(kStreamSampleAspectRatio, QVariant::fromValue(aspect));
    m_videoDescription.insert(kStreamBitRate, bitRate);
    // Kept outside the map because copied streams and frameDuration() use it as well.
    m_frameRate = frameRate;
    m_videoCopy = false;
}

void TaroAvOutput::setAudioStream(const QString &codec, int channels, int sampleRate,
    const TaroRational &timeBase, int bitRate, qint64 channelLayout)
{
    // Zero stands for an unknown layout and is replaced by the default one for the channel count.
    if (channelLayout == 0)
        channelLayout = qint64(defaultChannelLayout(channels));
    m_audioDescription.insert(kStreamCodec, codec);
    m_audioDescription.insert(kStreamChannels, channels);
    m_audioDescription.insert(kStreamChannelLayout, channelLayout);
    m_audioDescription.insert(kStreamSampleRate, sampleRate);
    m_audioDescription.insert(kStreamTimeBase, QVariant::fromValue(timeBase));
    m_audioDescription.insert(kStreamBitRate, bitRate);
    m_audioCopy = false;
}

void TaroAvOutput::setVideoStreamFrom(const TaroVideoCodec *codec, bool copy)
{
    // Without a codec the map is emptied, and as it then names no codec, setUpVideo() adds no
    // video stream. A copy describes the source stream itself; otherwise the codec's settings are
    // used to encode anew.
    if (!codec) {
        m_videoDescription.clear();
        m_videoCopy = false;
    } else if (copy) {
        m_videoCopy = true;
        describeCodec(m_videoDescription, codec->stream());
    } else {
        setVideoStream(codec->name(), codec->width(), codec->height(), codec->frameRate(),
            codec->copyTimeBase(), codec->sampleAspectRatio(), codec->bitRate());
    }
}

void TaroAvOutput::setAudioStreamFrom(const TaroAudioCodec *codec, bool copy)
{
    // The same three cases as for video: no stream, a copy of the source's stream, or a new
    // encoding with the source's settings.
    if (!codec) {
        m_audioDescription.clear();
        m_audioCopy = false;
    } else if (copy) {
        m_audioCopy = true;
        describeCodec(m_audioDescription, codec->stream());
    } else {
        setAudioStream(codec->name(), codec->channels(), codec->sampleRate(), codec->timeBase(),
            codec->bitRate(), qint64(codec->channelLayout()));
    }
}

void TaroAvOutput::setVideoValue(const QString &key, const QVariant &value)
{
    m_videoDescription.insert(key, value);
}

void TaroAvOutput::setAudioValue(const QString &key, const QVariant &value)
{
    m_audioDescription.insert(key, value);
}

void TaroAvOutput::describeCodec(QVariantMap &description, const AVStream *stream)
{
    // Replaces the whole map, where the setters insert single keys. The frame rate is passed by
    // address so that the description can set it too.
    description = TaroAvStreamDescription::describe(stream, m_format, &m_frameRate);
}

AVStream *TaroAvOutput::createStream(const QVariantMap &description)
{
    if (!m_context)
        return nullptr;
    return TaroAvStreamDescription::createStream(m_context.get(), description, m_frameRate, kTag);
}

// ---------------------------------------------------------------------------------------------
// Set-up

bool TaroAvOutput::open()
{
    // States are compared by their order here and in the writing calls, so the enumerators have to
    // stay in the order in which an output passes through them.
    if (m_state >= Opened)
        return true;
    // A failed open() returns with the state at Opening and its half-made parts in place; the next
    // attempt clears them here.
    reset();
    m_state = Opening;
    if (!m_format)
        return TaroAv::failed(kTag, QStringLiteral("can't find muxer '%1'").arg(m_formatName),
            AVERROR_MUXER_NOT_FOUND);
    AVFormatContext *made = nullptr;
    int result = avformat_alloc_output_context2(&made, m_format, nullptr, nullptr);
    // Owned at once, so that each failure below leaves the context to be freed by the next
    // reset().
    m_context.reset(made);
    if (result >= 0 && !m_context)
        result = AVERROR(ENOMEM);
    if (result < 0)
        return TaroAv::failed(kTag,
            QStringLiteral("can't make muxer '%1'").arg(QString::fromLatin1(m_format->name)),
            result);
    m_context->opaque = this;
    // In microseconds, so 0.7 seconds.
    m_context->max_delay = 700000;
    // Makes the muxer shift the stamps when the first ones are negative, as they can be when
    // frames are reordered.
    m_context->avoid_negative_ts = 1;
    // Comes before the device is opened, so an unknown codec or a refused setting fails without
    // the device being touched.
    if (!setUpVideo() || !setUpAudio())
        return false;
    if (!m_device || !m_device->openForWriting())
        return TaroAv::failed(kTag,
            QStringLiteral("can't open the %1 device for writing")
                .arg(m_device ? m_device->type() : QStringLiteral("missing")),
            AVERROR(EIO));
    AVIOContext *io = m_device->avioContext();
    if (!io)
        return false; // logged by the device
    m_context->pb = io;
    // Tells libavformat that the I/O context was supplied from outside and isn't its own to close.
    m_context->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_state = Opened;
    return true;
}

bool TaroAvOutput::setUpVideo()
{
    if (m_videoCopy) {
        m_videoStream = createStream(m_videoDescription);
        // The filter needs the finished output stream and the container format, because it is
        // applied to copied packets just before they are muxed.
        if (!m_videoStream || !m_filter.setUp(m_videoStream, m_format))
            return false;
        m_videoCodec.reset(new TaroVideoCodec(m_videoStream, nullptr, false));
        return true;
    }
    // No codec named means no video was asked for, which is a success. The writing calls then find
    // m_videoCodec null and answer false.
    if (!m_videoDescription.contains(kStreamCodec))
        return true;
    const QString name = m_videoDescription.value(kStreamCodec).toString();
    const AVCodec *encoder = TaroAvEncoderSetup::videoEncoder(name, m_format);
    if (!encoder)
        return TaroAv::failed(kTag, QStringLiteral("can't find video encoder '%1'").arg(name),
            AVERROR_ENCODER_NOT_FOUND);
    m_videoStream = avformat_new_stream(m_context.get(), nullptr);
    if (!m_videoStream)
        return TaroAv::failed(kTag, QStringLiteral("can't add a video stream"), AVERROR(ENOMEM));
    m_videoCodec.reset(new TaroVideoCodec(m_videoStream, encoder, true));
    AVCodecContext *context = m_videoCodec->createContext();
    if (!context)
        return false; // logged by the codec
    context->codec_type = AVMEDIA_TYPE_VIDEO;
    m_videoCodec->resetDefaults();
    // Fetched again after the defaults were reset, so that the code below doesn't depend on the
    // old pointer.
    context = m_videoCodec->context();
    m_appliedVideoOptions = TaroAvEncoderSetup::configureVideo(context, m_videoStream, encoder,
        m_format, m_videoDescription, m_frameRate, m_threadCount, m_videoOptions);
    // Options have to be in the context before openEncoder(), since most encoders read them only
    // while opening.
    if (!m_videoCodec->setOptions(m_appliedVideoOptions))
        return false; // logged by the codec
    return openEncoder(context, encoder, m_videoStream);
}

bool TaroAvOutput::setUpAudio()
{
    // Follows setUpVideo() step by step, except that copied audio sets up no filter and the frame
    // rate and thread count play no part.
    if (m_audioCopy) {
        m_audioStream = createStream(m_audioDescription);
        if (!m_audioStream)
            return false;
        m_audioCodec.reset(new TaroAudioCodec(m_audioStream, nullptr, false));
        return true;
    }
    if (!m_audioDescription.contains(kStreamCodec))
        return true;
    const QString name = m_audioDescription.value(kStreamCodec).toString();
    const AVCodec *encoder = TaroAvEncoderSetup::audioEncoder(name, m_format);
    if (!encoder)
        return TaroAv::failed(kTag, QStringLiteral("can't find audio encoder '%1'").arg(name),
            AVERROR_ENCODER_NOT_FOUND);
    m_audioStream = avformat_new_stream(m_context.get(), nullptr);
    if (!m_audioStream)
        return TaroAv::failed(kTag, QStringLiteral("can't add an audio stream"), AVERROR(ENOMEM));
    m_audioCodec.reset(new TaroAudioCodec(m_audioStream, encoder, true));
    if (!m_audioCodec->createContext())
        return false; // logged by the codec
    m_audioCodec->context()->codec_type = AVMEDIA_TYPE_AUDIO;
    m_audioCodec->resetDefaults();
    AVCodecContext *context = m_audioCodec->context();
    const QString options = TaroAvEncoderSetup::configureAudio(
        context, encoder, m_format, m_audioDescription, m_audioOptions);
    if (!m_audioCodec->setOptions(options))
        return false; // logged by the codec
    return openEncoder(context, encoder, m_audioStream);
}

bool TaroAvOutput::openEncoder(AVCodecContext *context, const AVCodec *encoder, AVStream *stream)
{
    const QString name = QString::fromLatin1(encoder->name);
    int result = avcodec_open2(context, encoder, nullptr);
    if (result < 0)
        return TaroAv::failed(kTag, QStringLiteral("can't open codec '%1'").arg(name), result);
    // Only a proposal: the muxer may choose another time base when it writes the header. This is
    // why packets are rescaled from the context's base to the stream's as they are written.
    stream->time_base = context->time_base;
    // Has to follow the opening, because the encoder fills in its extradata and frame size only
    // then.
    result = avcodec_parameters_from_context(stream->codecpar, context);
    if (result < 0)
        return TaroAv::failed(
            kTag, QStringLiteral("can't describe the stream of codec '%1'").arg(name), result);
    return true;
}

// Descriptions, options and the driver are left alone, so open() can build the same output again.
void TaroAvOutput::reset()
{
    m_state = Closed;
    m_filter.reset();
    // The codecs go before m_context, because they were made around streams which that context
    // owns and frees.
    m_videoCodec.reset(); // frees the encoder context it made
    m_videoStream = nullptr;
    m_audioCodec.reset();
    m_audioStream = nullptr;
    m_audioEncoderReleased = false;
    m_pictureStamp = AV_NOPTS_VALUE;
    m_videoStart = m_videoEnd = m_frameDuration = 0;
    m_audioStart = m_audioEnd = 0;
    m_audioSamplesSent = 0;
    m_interleaver.clear();
    if (m_context) {
        if (m_device)
            m_device->close();
        m_context.reset(); // the I/O context was the device's
    }
    m_audioFramer.clear();
}

void TaroAvOutput::close()
{
    // Writes the trailer if a header was written; in an output that never got that far it does
    // nothing and answers false.
    finish();
    reset();
}

void TaroAvOutput::flush()
{
    if (m_state >= Opened && m_context && m_context->pb) {
        // Pushes out only the bytes in the I/O buffer. Packets still waiting to be interleaved
        // stay in their queue until finish() or a change of driver.
        avio_flush(m_context->pb);
        if (m_context->pb->error < 0)
            TaroAv::failed(kTag, QStringLiteral("can't flush the output"), m_context->pb->error);
    }
}

double TaroAvOutput::streamSeconds(qint64 ticks, const AVStream *stream) const
{
    if (ticks == AV_NOPTS_VALUE)
        return NAN;
    // Goes through whole microseconds: 3600 ticks of 1/90000 become 40000 and then 0.04 seconds.
    return av_rescale_q(ticks, stream->time_base, kMicro) / 1000000.0;
}

double TaroAvOutput::videoTime() const
{
    // -1 says that there is no video stream to ask about. With a stream but no packet yet the
    // answer is 0.
    if (m_state <= Closed || !m_videoStream)
        return -1;
    return streamSeconds(m_videoStart, m_videoStream);
}

double TaroAvOutput::videoEndTime() const
{
    if (m_state <= Closed || !m_videoStream)
        return -1;
    return streamSeconds(m_videoEnd, m_videoStream);
}

double TaroAvOutput::audioTime() const
{
    // As for video: -1 without a stream, 0 before the first packet.
    if (m_state <= Closed || !m_audioStream)
        return -1;
    return streamSeconds(m_audioStart, m_audioStream);
}

double TaroAvOutput::audioEndTime() const
{
    if (m_state <= Closed || !m_audioStream)
        return -1;
    return streamSeconds(m_audioEnd, m_audioStream);
}

// ---------------------------------------------------------------------------------------------
// Writing

void TaroAvOutput::setDriver(Driver *driver)
{
    if (driver == m_driver)
        return;
    // What waits for the old driver is written through it before the new one takes over.
    if (m_driver && m_state == HeaderWritten) {
        const int written = releasePackets(true);
        if (written < 0)
            TaroAv::failed(
                kTag, QStringLiteral("can't write the packets left to the driver"), written);
    }
    // Set after the release above, since driverWrite() looks at m_driver for each packet. A failed
    // release is logged and doesn't keep the new driver out.
    m_driver = driver;
}

// Called by each writing path before its first packet, so a driver can still be set between open()
// and the first frame.
bool TaroAvOutput::writeHeader()
{
    if (m_state == HeaderWritten)
        return true;
    if (m_state != Opened)
        return false;
    const int result = m_driver ? m_driver->writeHeader(m_context.get())
                                : avformat_write_header(m_context.get(), nullptr);
    // The state stays Opened on failure, so the next frame or packet tries the header again.
    if (result < 0)
        return TaroAv::failed(kTag,
            QStringLiteral("can't write the header of '%1'")
                .arg(QString::fromLatin1(m_format->name)),
            result);
    m_state = HeaderWritten;
    return true;
}

// Hands one packet to the muxer, or, with a driver, to the driver in interleaved order after
// the same stamp checks the muxer makes. Answers the muxer's result, which the caller logs when
// it gives up; the packet is left blank.
int TaroAvOutput::muxPacket(AVPacket *packet)
{
    // Without a driver the muxer does the interleaving itself and takes over the packet's
    // reference; m_interleaver stays unused.
    if (!m_driver)
        return av_interleaved_write_frame(m_context.get(), packet);
    return m_interleaver.add(
        m_context.get(), packet, [this](AVPacket *queued) { return driverWrite(queued); });
}

int TaroAvOutput::releasePackets(bool all)
{
    // With `all` set, packets go out even if the other stream has sent nothing later to order them
    // against, which is right only at the end or when the driver changes.
    return m_interleaver.release(
        m_context.get(), all, [this](AVPacket *queued) { return driverWrite(queued); });
}

int TaroAvOutput::driverWrite(AVPacket *packet)
{
    return m_driver ? m_driver->writePacket(m_context.get(), packet)
                    : av_write_frame(m_context.get(), packet);
}

bool TaroAvOutput::encodeVideo(const TaroAvPicture &picture, double time, int keyFrame)
{
    if (m_state < Opened || !m_videoCodec || m_videoCopy || picture.isNull())
        return false;
    const TaroAvPicture scaled = picture.scaledFor(m_scaler, m_videoCodec.get());
    // A picture that can't be scaled is skipped, not reported as a failure; the caller may go on
    // with the next one.
    if (scaled.isNull())
        return true;
    if (std::isnan(time))
        time = picture.time();
    qint64 stamp = AV_NOPTS_VALUE;
    if (std::isnan(time)) {
        // Pictures without a time are accepted only until a timed one was taken. After that they
        // have no place in the order and are dropped, with true as the answer.
        if (m_pictureStamp != AV_NOPTS_VALUE)
            return true;
    } else {
        stamp = av_rescale_q(secondsToMicro(time), kMicro, m_videoCodec->context()->time_base);
        // Encoders need rising stamps, so a picture on the same tick or an earlier one is dropped.
        // With a time base of 1/25, pictures at 0.04 and 0.05 seconds both fall on tick 1 and only
        // the first is encoded.
        if (m_pictureStamp != AV_NOPTS_VALUE && stamp <= m_pictureStamp)
            return true;
    }
    // Recorded before the encoding, so a frame that fails still uses up its tick.
    m_pictureStamp = stamp;
    return encodeVideoFrame(&scaled, stamp, keyFrame);
}

qint64 TaroAvOutput::frameDuration()
{
    // Zero means not yet worked out. The result is kept until reset(), so the first call has to
    // come after the header, when the stream's time base is final.
    if (m_frameDuration == 0) {
        const double interval = 1.0 / m_frameRate;
        // A frame rate of zero, below zero or NaN gives a single tick, so the end of a packet
        // still lies after its start.
        if (std::isnan(interval) || std::isinf(interval) || m_frameRate <= 0) {
            m_frameDuration = 1;
        } else {
            const qint64 micro = secondsToMicro(interval);
            // 25 frames a second are 40000 microseconds, or 3600 ticks of 1/90000.
            m_frameDuration
                = qMax<qint64>(1, av_rescale_q(micro, kMicro, m_videoStream->time_base));
        }
    }
    return m_frameDuration;
}

int TaroAvOutput::writeVideoPacket(AVPacket *packet, bool withPicture, qint64 stamp)
{
    const AVCodecContext *context = m_videoCodec->context();
    const AVRational streamBase = m_videoStream->time_base;
    // The encoder's stamp comes first. Without one, the picture's stamp is used, but only if the
    // encoder holds no frames back, as otherwise the packet may belong to an earlier picture.
    // Failing that, the packet starts where the last one ended.
    if (packet->pts != AV_NOPTS_VALUE)
        packet->pts = av_rescale_q(packet->pts, context->time_base, streamBase);
    else if (withPicture && stamp != AV_NOPTS_VALUE
        && !(context->codec->capabilities & AV_CODEC_CAP_DELAY))
        packet->pts = av_rescale_q(stamp, context->time_base, streamBase);
    else
        packet->pts = m_videoEnd;
    m_videoStart = packet->pts;
    if (packet->dts != AV_NOPTS_VALUE)
        packet->dts = av_rescale_q(packet->dts, context->time_base, streamBase);
    if (packet->duration > 0)
        packet->duration = av_rescale_q(packet->duration, context->time_base, streamBase);
    // Provisional, but needed already: the second try below uses it as the limit for moving the
    // packet.
    m_videoEnd = m_videoStart + frameDuration();
    packet->stream_index = m_videoStream->index;

    // The muxer blanks the packet even when it refuses it: keep a reference for a second try.
    const TaroAv::PacketPtr kept(av_packet_clone(packet));
    // Copied out now, because the packet is blank once it has been handed over.
    const qint64 pts = packet->pts;
    const qint64 duration = packet->duration;
    int result = muxPacket(packet);
    qint64 writtenPts = pts;
    if (result == AVERROR(EINVAL) && kept) {
        // One tick later must still lie inside this frame's time. At 7200 with a duration of 3600
        // the second try goes out at 7201; with a duration of one tick there is no room, and the
        // packet is dropped and counted as written.
        if (kept->pts + 1 >= m_videoEnd) {
            taroLog(kTag, TaroLogWarning, kDropInvalid);
            result = 0;
        } else {
            taroLog(kTag, TaroLogInfo, kRecoverInvalid);
            // The refused decoding stamp would fail again, so it is left to the muxer.
            kept->dts = AV_NOPTS_VALUE;
            kept->pts += 1;
            writtenPts = kept->pts;
            result = muxPacket(kept.get());
        }
    }
    if (result < 0) {
        TaroAv::failed(kTag,
            QStringLiteral("can't write a video packet at %1 s")
                .arg(streamSeconds(writtenPts, m_videoStream)),
            result);
        return result;
    }
    // A dropped packet moves the times on as well, so the next packet without a stamp doesn't land
    // on the same place.
    m_videoStart = writtenPts;
    m_videoEnd = writtenPts + (duration > 0 ? duration : frameDuration());
    return result;
}

bool TaroAvOutput::encodeVideoFrame(const TaroAvPicture *picture, qint64 stamp, int keyFrame)
{
    if (m_state < Opened || !m_videoCodec || m_videoCopy)
        return false;
    // No picture means draining: the frame stays null and encodeFrame() takes that as the end of
    // the stream.
    const bool withPicture = picture && !picture->isNull();
    TaroAv::FramePtr frame;
    if (withPicture) {
        if (!writeHeader())
            return false;
        frame.reset(av_frame_alloc());
        if (!frame)
            return TaroAv::failed(kTag, QStringLiteral("can't allocate a frame"), AVERROR(ENOMEM));
        // The encoder keeps a reference to counted planes; borrowed ones it copies.
        if (!picture->referenceInto(frame.get())) {
            // Only the pointers are set here, so the picture has to stay alive until the frame was
            // sent.
            const TaroAvPlanes *planes = picture->planes();
            for (int i = 0; i < 4; ++i) {
                frame->data[i] = planes->data[i];
                frame->linesize[i] = planes->linesize[i];
            }
        }
        frame->width = picture->width();
        frame->height = picture->height();
        frame->format = picture->pixelFormat();
        // In ticks of the encoder's time base, as encodeVideo() worked it out.
        frame->pts = stamp;
        // Only 1 forces a key frame; with other values the encoder chooses the type itself.
        if (keyFrame == 1)
            frame->pict_type = AV_PICTURE_TYPE_I;
    } else if (m_state != HeaderWritten) {
        // Before the header no frame was ever sent, so there is nothing to drain.
        return false;
    }
    return encodeFrame(m_videoCodec->context(), frame.get(),
        [&](AVPacket *packet) { return writeVideoPacket(packet, withPicture, stamp); });
}

bool TaroAvOutput::encodeAudio(const TaroAvSamples &samples)
{
    if (m_state < Opened || !m_audioCodec || m_audioCopy || m_audioEncoderReleased
        || samples.isNull())
        return false;
    const TaroAvSamples converted = m_resampler.convertFor(samples, m_audioCodec.get(), 1.0);
    // Nothing came out of the conversion, which isn't treated as a failure.
    if (converted.isNull())
        return true;
    // The framer cuts the samples into frames of the encoder's size and hands them to
    // encodeAudioFrame(). What doesn't fill a frame waits for the next call or for
    // encodeAudioTail().
    return m_audioFramer.push(converted.data(), m_audioCodec->frameSize(),
        m_audioCodec->bytesPerSample(), m_audioCodec->channels(),
        [this](
            const char *frame, int sampleCount) { return encodeAudioFrame(frame, sampleCount); });
}

void TaroAvOutput::releaseAudioEncoder()
{
    if (m_state < Opened || !m_audioCodec || m_audioCopy || m_audioEncoderReleased
        || !m_audioCodec->context())
        return;
    // The context keeps its time base, rate and layout, which the writes convert with; the
    // muxer has the stream's parameters since the open.
    avcodec_close(m_audioCodec->context());
    // Samples still short of a full frame are lost here. From now on audio can come in only
    // through writeEncodedAudio(), and finish() no longer drains this encoder.
    m_audioFramer.clear();
    m_audioEncoderReleased = true;
}

bool TaroAvOutput::writeEncodedAudio(const AVPacket *packet, int sampleCount)
{
    if (m_state < Opened || !m_audioCodec || m_audioCopy || !packet)
        return false;
    if (!writeHeader())
        return false;
    // The write rescales the stamps and leaves its packet blank, so it works on a copy and the
    // caller's packet stays as it was. Its stamps have to be in the encoder's time base.
    const TaroAv::PacketPtr copy(av_packet_clone(packet));
    if (!copy)
        return TaroAv::failed(kTag, QStringLiteral("can't copy a packet"), AVERROR(ENOMEM));
    return writeAudioPacket(copy.get(), sampleCount) >= 0; // logged by the write
}

int TaroAvOutput::writeAudioPacket(AVPacket *packet, int sampleCount)
{
    // Called first, so the tap sees the packet with the encoder's stamps and not yet the stream's.
    if (m_audioTap)
        m_audioTap(packet, sampleCount);
    const AVCodecContext *context = m_audioCodec->context();
    const AVRational streamBase = m_audioStream->time_base;
    if (packet->pts != AV_NOPTS_VALUE) {
        packet->pts = av_rescale_q(packet->pts, context->time_base, streamBase);
        m_audioStart = packet->pts;
    } else {
        // Unlike video, the packet itself stays without a stamp; only the times kept here go on
        // from the last end.
        m_audioStart = m_audioEnd;
    }
    if (packet->dts != AV_NOPTS_VALUE)
        packet->dts = av_rescale_q(packet->dts, context->time_base, streamBase);
    qint64 duration;
    if (packet->duration > 0) {
        packet->duration = av_rescale_q(packet->duration, context->time_base, streamBase);
        duration = packet->duration;
    } else {
        // Worked out from the samples when the packet has no duration: 1024 samples at 48000 Hz
        // are 1920 ticks of 1/90000.
        duration = context->sample_rate > 0
            ? qint64(sampleCount) * streamBase.den / streamBase.num / context->sample_rate
            : 0;
    }
    m_audioEnd = m_audioStart + duration;
    packet->stream_index = m_audioStream->index;
    // Saved for the log and the times below, since muxPacket() blanks the packet.
    const qint64 pts = packet->pts;
    const qint64 packetDuration = packet->duration;
    const int result = muxPacket(packet);
    if (result < 0) {
        TaroAv::failed(kTag,
            QStringLiteral("can't write an audio packet at %1 s")
                .arg(streamSeconds(pts, m_audioStream)),
            result);
        return result;
    }
    if (pts != AV_NOPTS_VALUE) {
        m_audioStart = pts;
        m_audioEnd = pts + (packetDuration > 0 ? packetDuration : duration);
    }
    return result;
}

bool TaroAvOutput::encodeAudioFrame(const char *data, int sampleCount)
{
    if (m_state < Opened || !m_audioCodec || m_audioCopy || m_audioEncoderReleased)
        return false;
    AVCodecContext *context = m_audioCodec->context();
    const int frameSize = context->frame_size;
    if (sampleCount == 0 && frameSize <= 1 && data)
        return true;
    TaroAv::FramePtr frame;
    // Null data means draining, as a null picture does for video; a frame without samples is
    // passed over as a success.
    if (data) {
        if (sampleCount <= 0)
            return true;
        if (!writeHeader())
            return false;
        frame.reset(av_frame_alloc());
        if (!frame)
            return TaroAv::failed(kTag, QStringLiteral("can't allocate a frame"), AVERROR(ENOMEM));
        frame->nb_samples = sampleCount;
        frame->format = context->sample_fmt;
        frame->sample_rate = context->sample_rate;
        int result = av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        // The size over all channels: 1024 samples of 16-bit stereo are 4096 bytes. The fill below
        // points the frame at `data` without copying it, so the buffer has to live until
        // encodeFrame() returns.
        const int bytes = sampleCount * av_get_bytes_per_sample(context->sample_fmt)
            * context->ch_layout.nb_channels;
        if (result >= 0)
            result = avcodec_fill_audio_frame(frame.get(), context->ch_layout.nb_channels,
                context->sample_fmt, reinterpret_cast<const uint8_t *>(data), bytes, 1);
        if (result < 0)
            return TaroAv::failed(
                kTag, QStringLiteral("can't fill a frame of %1 samples").arg(sampleCount), result);
        // Stamps come from the count of samples sent, not from the input's times, so gaps in the
        // input leave none in the output. At 48000 Hz with a base of 1/48000, the fourth frame of
        // 1024 samples gets 3072.
        frame->pts = av_rescale_q(
            m_audioSamplesSent, AVRational { 1, context->sample_rate }, context->time_base);
        // Counted before the encoding, so a frame that the encoder refuses still takes up its
        // time.
        m_audioSamplesSent += sampleCount;
    } else if (m_state != HeaderWritten) {
        return false;
    }
    // A drained encoder's last packets are stamped as whole frames.
    const int packetSamples = data ? sampleCount : frameSize;
    return encodeFrame(context, frame.get(),
        [&](AVPacket *packet) { return writeAudioPacket(packet, packetSamples); });
}

// The samples left in the queue at the end, padded with silence to one encoder frame.
bool TaroAvOutput::encodeAudioTail()
{
    // With no encoder to feed there is no tail, which counts as success.
    if (!m_audioCodec || m_audioCopy || m_audioEncoderReleased)
        return true;
    const AVCodecContext *context = m_audioCodec->context();
    // Unsigned formats are silent at their middle value.
    const char silence
        = (context->sample_fmt == AV_SAMPLE_FMT_U8 || context->sample_fmt == AV_SAMPLE_FMT_U8P)
        ? char(0x80)
        : 0;
    // With frames of 1024, 5000 samples leave 904 in the queue, and 120 samples of silence fill
    // them up.
    const QByteArray frame = m_audioFramer.takeTail(context->frame_size,
        m_audioCodec->bytesPerSample(), context->ch_layout.nb_channels, silence);
    if (frame.isEmpty())
        return true;
    return encodeAudioFrame(frame.constData(), context->frame_size);
}

bool TaroAvOutput::writePacket(const TaroAvPacket &packet, double time)
{
    if (m_state < Opened || packet.isNull())
        return false;
    if (std::isnan(time))
        time = packet.time();
    AVStream *stream = nullptr;
    // Packets are taken only for a stream set up as a copy. One that is being encoded refuses
    // them, as its stamps and parameters come from its encoder.
    if (packet.mediaType() == TaroAvMediaVideo && m_videoCopy)
        stream = m_videoStream;
    else if (packet.mediaType() == TaroAvMediaAudio && m_audioCopy)
        stream = m_audioStream;
    if (!stream)
        return false;
    if (!writeHeader())
        return false;
    const TaroAv::PacketPtr copy(av_packet_clone(packet.packet()));
    if (!copy)
        return TaroAv::failed(kTag, QStringLiteral("can't copy a packet"), AVERROR(ENOMEM));
    if (std::isnan(time)) {
        copy->pts = AV_NOPTS_VALUE;
    } else {
        // The given time replaces the packet's own stamp, and the decoding stamp keeps its
        // distance to it: 2 seconds with an offset of -0.08 give 180000 and 172800 in a base of
        // 1/90000.
        copy->pts = av_rescale_q(secondsToMicro(time), kMicro, stream->time_base);
        copy->dts = copy->pts
            + av_rescale_q(secondsToMicro(packet.dtsOffset()), kMicro, stream->time_base);
    }
    if (stream == m_videoStream) {
        // A video packet without a time starts where the previous one ended; audio does the same
        // below.
        if (copy->pts == AV_NOPTS_VALUE)
            copy->pts = m_videoEnd;
        m_videoStart = copy->pts;
        m_videoEnd = copy->pts + (copy->duration > 0 ? copy->duration : frameDuration());
    } else {
        if (copy->pts == AV_NOPTS_VALUE)
            copy->pts = m_audioEnd;
        m_audioStart = copy->pts;
        if (copy->duration > 0)
            m_audioEnd = m_audioStart + copy->duration;
    }
    // The packet still has the index it had in its source, which may number its streams
    // differently.
    copy->stream_index = stream->index;
    const qint64 pts = copy->pts;
    // Has to be done before muxing, which takes the packet's contents away.
    filterPacket(copy.get());
    const int result = muxPacket(copy.get());
    if (result < 0)
        return TaroAv::failed(kTag,
            QStringLiteral("can't write a copied %1 packet at %2 s")
                .arg(stream == m_videoStream ? QStringLiteral("video") : QStringLiteral("audio"))
                .arg(streamSeconds(pts, stream)),
            result);
    return true;
}

void TaroAvOutput::filterPacket(AVPacket *packet)
{
    // Audio packets come through here too, but without a video stream nothing is filtered.
    if (m_videoStream)
        m_filter.filter(packet, m_videoStream);
}

bool TaroAvOutput::finish()
{
    if (m_state == Finished)
        return true;
    // Without a header there is no trailer to write, so an output that was only opened ends with
    // false.
    if (m_state != HeaderWritten)
        return false;
    if (m_videoCodec && !m_videoCopy) {
        // Each round drains the encoder until it answers false. This works only while the state is
        // HeaderWritten, so Finished is set last.
        while (encodeVideoFrame(nullptr, AV_NOPTS_VALUE, 0)) { }
    }
    if (m_audioCodec && !m_audioCopy && !m_audioEncoderReleased) {
        // Has to come before the draining, as an encoder takes no more frames once it was told of
        // the end.
        encodeAudioTail();
        // Encoders with neither fixed frames nor a delay, such as those for PCM, hold nothing back
        // and needn't be drained.
        if (m_audioCodec->context()->frame_size > 1
            || (m_audioCodec->context()->codec->capabilities & AV_CODEC_CAP_DELAY)) {
            while (encodeAudioFrame(nullptr, 0)) { }
        }
    }
    // The output is finished even when its end could not be written: there is no second try.
    int result = 0;
    if (m_driver) {
        // The packets still queued for the driver have to go out before the trailer; without a
        // driver, av_write_trailer() empties the muxer's queue itself. The trailer is written even
        // if this fails.
        result = releasePackets(true);
        if (result < 0)
            TaroAv::failed(kTag, QStringLiteral("can't write the last packets"), result);
        result = m_driver->writeTrailer(m_context.get());
    } else {
        result = av_write_trailer(m_context.get());
    }
    if (result < 0)
        TaroAv::failed(kTag,
            QStringLiteral("can't write the trailer of '%1'")
                .arg(QString::fromLatin1(m_format->name)),
            result);
    m_state = Finished;
    return true;
}
