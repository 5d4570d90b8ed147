#include "av/taroavoutput.h"

#include "av/taroavengine.h"
#include "av/taroaviodevice.h"
#include "core/tarologger.h"

#include <QRegularExpression>

#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace {

const QByteArray kTag("av-out");
const QString kDropInvalid = QStringLiteral("drop invalid video frame");
const QString kRecoverInvalid = QStringLiteral("recover from invalid video frame");
constexpr AVRational kMicro = { 1, 1000000 };
constexpr qint64 kMaxInterleaveDelta = 10000000; // microseconds

qint64 secondsToMicro(double seconds)
{
    return qint64(std::floor(seconds * 1000000.0 + 0.5));
}

TaroRational rationalValue(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.userType() == qMetaTypeId<TaroRational>())
        return value.value<TaroRational>();
    return TaroRational(0, 1);
}

// The packet's place in the interleaved order, in microseconds.
qint64 orderStamp(const AVFormatContext *context, const AVPacket *packet)
{
    const qint64 stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (stamp == AV_NOPTS_VALUE)
        return LLONG_MIN;
    return av_rescale_q(stamp, context->streams[packet->stream_index]->time_base, kMicro);
}

struct PacketDeleter
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameDeleter
{
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Sends one frame to the encoder, or the end of the stream when `frame` is null, and hands every
// packet it gives back to `write` (a muxer result). False when sending, a write or the encoder
// fails; at the end of the stream also once the encoder has nothing left.
template <typename Write>
bool encodeFrame(AVCodecContext *context, const AVFrame *frame, Write write)
{
    const int sent = avcodec_send_frame(context, frame);
    if (sent < 0 && (frame || sent != AVERROR_EOF))
        return false;
    const PacketPtr packet(av_packet_alloc());
    if (!packet)
        return false;
    bool any = false;
    bool ok = true;
    int received;
    while ((received = avcodec_receive_packet(context, packet.get())) == 0) {
        any = true;
        if (write(packet.get()) < 0)
            ok = false;
        av_packet_unref(packet.get());
    }
    if (!ok || (received != AVERROR(EAGAIN) && received != AVERROR_EOF))
        return false;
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
    return av_write_frame(context, packet);
}

int TaroAvOutput::Driver::writeTrailer(AVFormatContext *context)
{
    return av_write_trailer(context);
}

TaroAvOutput::TaroAvOutput(TaroAvIODevice *device, const QString &formatName, bool ownsDevice)
    : m_device(device)
    , m_ownsDevice(ownsDevice)
    , m_pictureStamp(AV_NOPTS_VALUE)
{
    initMediaEngine();
    setThreadCount(0);
    m_lastDts[0] = m_lastDts[1] = AV_NOPTS_VALUE;
    if (!formatName.isEmpty()) {
        const QByteArray name = formatName.toLatin1();
        m_format = av_guess_format(name.constData(), nullptr, nullptr);
        if (!m_format)
            m_format = av_guess_format(nullptr, nullptr, name.constData());
    }
}

TaroAvOutput::~TaroAvOutput()
{
    close();
    if (m_ownsDevice)
        delete m_device;
}

int TaroAvOutput::threadCountFor(int n, int processorThreads)
{
    if (n >= 1)
        return qMin(n, processorThreads);
    return qMin(4, qMax(1, 3 * processorThreads / 4));
}

int TaroAvOutput::videoThreadsFor(qint64 bitRate, int threadCount, int megahertz)
{
    if (bitRate <= 384000)
        return threadCount >= 3 ? 2 : 1;
    if (bitRate <= 1535999) {
        if (threadCount >= 3)
            return qMax(2, (3 * threadCount + 2) / 4);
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
    m_videoDescription.insert(QStringLiteral("codec"), codec);
    m_videoDescription.insert(QStringLiteral("width"), width);
    m_videoDescription.insert(QStringLiteral("height"), height);
    m_videoDescription.insert(QStringLiteral("time_base"), QVariant::fromValue(timeBase));
    m_videoDescription.insert(QStringLiteral("sample_aspect_ratio"), QVariant::fromValue(aspect));
    m_videoDescription.insert(QStringLiteral("bit_rate"), bitRate);
    m_frameRate = frameRate;
    m_videoCopy = false;
}

void TaroAvOutput::setAudioStream(const QString &codec, int channels, int sampleRate,
    const TaroRational &timeBase, int bitRate, qint64 channelLayout)
{
    if (channelLayout == 0)
        channelLayout = qint64(defaultChannelLayout(channels));
    m_audioDescription.insert(QStringLiteral("codec"), codec);
    m_audioDescription.insert(QStringLiteral("channels"), channels);
    m_audioDescription.insert(QStringLiteral("channel_layout"), channelLayout);
    m_audioDescription.insert(QStringLiteral("sample_rate"), sampleRate);
    m_audioDescription.insert(QStringLiteral("time_base"), QVariant::fromValue(timeBase));
    m_audioDescription.insert(QStringLiteral("bit_rate"), bitRate);
    m_audioCopy = false;
}

void TaroAvOutput::setVideoStreamFrom(const TaroVideoCodec *codec, bool copy)
{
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
    description.clear();
    if (!stream)
        return;
    const AVCodecParameters *par = stream->codecpar;
    description.insert(QStringLiteral("stream.disposition"), stream->disposition);
    description.insert(QStringLiteral("bits_per_raw_sample"), par->bits_per_raw_sample);
    description.insert(QStringLiteral("chroma_sample_location"), int(par->chroma_location));
    description.insert(QStringLiteral("codec_id"), int(par->codec_id));
    description.insert(QStringLiteral("codec_type"), int(par->codec_type));
    description.insert(QStringLiteral("codec_tag"), par->codec_tag);
    description.insert(QStringLiteral("bit_rate"), int(par->bit_rate));
    description.insert(QStringLiteral("rc_max_rate"), 0);
    description.insert(QStringLiteral("rc_buffer_size"), 0);

    // A fine stream time base with a coarser codec one: the copy keeps the codec's.
    const AVRational streamBase = stream->time_base;
    AVRational codecBase = par->codec_type == AVMEDIA_TYPE_VIDEO
        ? AVRational(
            TaroVideoCodec(const_cast<AVStream *>(stream), nullptr, false).codecFrameTimeBase())
        : av_stream_get_codec_timebase(stream);
    const double t = av_q2d(streamBase);
    const double c = codecBase.den ? av_q2d(codecBase) : 0.0;
    AVRational base = streamBase;
    const char *formatName = m_format ? m_format->name : "";
    if (qstrcmp(formatName, "avi") == 0) {
        if (c > 2 * t && t < 0.002)
            base = { codecBase.num, codecBase.den * 2 };
    } else if (!(m_format && (m_format->flags & AVFMT_VARIABLE_FPS))) {
        if (c > t && t < 0.002)
            base = codecBase;
    }
    av_reduce(&base.num, &base.den, base.num, base.den, INT_MAX);
    description.insert(QStringLiteral("time_base"), QVariant::fromValue(TaroRational(base)));

    if (par->extradata && par->extradata_size > 0)
        description.insert(QStringLiteral("extradata"),
            QByteArray(reinterpret_cast<const char *>(par->extradata), par->extradata_size));
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        description.insert(QStringLiteral("width"), par->width);
        description.insert(QStringLiteral("height"), par->height);
        m_frameRate = stream->r_frame_rate.den ? av_q2d(stream->r_frame_rate) : 0.0;
        description.insert(QStringLiteral("pix_fmt"), par->format);
        description.insert(QStringLiteral("has_b_frames"), par->video_delay);
        AVRational aspect = { 0, 1 };
        if (par->sample_aspect_ratio.num)
            aspect = par->sample_aspect_ratio;
        else if (stream->sample_aspect_ratio.num)
            aspect = stream->sample_aspect_ratio;
        description.insert(
            QStringLiteral("sample_aspect_ratio"), QVariant::fromValue(TaroRational(aspect)));
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        description.insert(QStringLiteral("channels"), par->ch_layout.nb_channels);
        description.insert(QStringLiteral("channel_layout"),
            quint64(par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0));
        description.insert(QStringLiteral("sample_rate"), par->sample_rate);
        description.insert(QStringLiteral("frame_size"), par->frame_size);
        description.insert(QStringLiteral("audio_service_type"), 0);
        int blockAlign = par->block_align;
        if (par->codec_id == AV_CODEC_ID_AC3
            || (par->codec_id == AV_CODEC_ID_MP3 && blockAlign == 1))
            blockAlign = 0;
        description.insert(QStringLiteral("block_align"), blockAlign);
    }
}

AVStream *TaroAvOutput::createStream(const QVariantMap &description)
{
    if (!m_context)
        return nullptr;
    const int type = description.value(QStringLiteral("codec_type")).toInt();
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
        return nullptr;
    AVStream *stream = avformat_new_stream(m_context, nullptr);
    if (!stream)
        return nullptr;
    AVCodecParameters *par = stream->codecpar;
    stream->disposition = description.value(QStringLiteral("stream.disposition")).toInt();
    par->bits_per_raw_sample = description.value(QStringLiteral("bits_per_raw_sample")).toInt();
    par->chroma_location
        = AVChromaLocation(description.value(QStringLiteral("chroma_sample_location")).toInt());
    par->codec_id = AVCodecID(description.value(QStringLiteral("codec_id")).toInt());
    par->codec_type = AVMediaType(type);
    par->codec_tag = description.value(QStringLiteral("codec_tag")).toUInt();
    par->bit_rate = description.value(QStringLiteral("bit_rate")).toInt();
    stream->time_base = rationalValue(description, QStringLiteral("time_base"));
    if (description.contains(QStringLiteral("extradata"))) {
        const QByteArray extradata = description.value(QStringLiteral("extradata")).toByteArray();
        if (extradata.size() > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
            return nullptr;
        par->extradata = static_cast<uint8_t *>(
            av_mallocz(size_t(extradata.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            return nullptr;
        std::memcpy(par->extradata, extradata.constData(), size_t(extradata.size()));
        par->extradata_size = extradata.size();
    }
    if (type == AVMEDIA_TYPE_VIDEO) {
        par->width = description.value(QStringLiteral("width")).toInt();
        par->height = description.value(QStringLiteral("height")).toInt();
        par->format = description.value(QStringLiteral("pix_fmt")).toInt();
        par->video_delay = description.value(QStringLiteral("has_b_frames")).toInt();
        par->sample_aspect_ratio
            = rationalValue(description, QStringLiteral("sample_aspect_ratio"));
        stream->sample_aspect_ratio = par->sample_aspect_ratio;
        if (m_frameRate > 0)
            stream->avg_frame_rate = av_d2q(m_frameRate, INT_MAX);
    } else {
        const int channels = description.value(QStringLiteral("channels")).toInt();
        const quint64 mask = normalChannelLayout(
            quint64(description.value(QStringLiteral("channel_layout")).toLongLong()), channels);
        if (mask)
            av_channel_layout_from_mask(&par->ch_layout, mask);
        else
            av_channel_layout_default(&par->ch_layout, channels);
        par->sample_rate = description.value(QStringLiteral("sample_rate")).toInt();
        par->frame_size = description.value(QStringLiteral("frame_size")).toInt();
        par->block_align = description.value(QStringLiteral("block_align")).toInt();
    }
    return stream;
}

// ---------------------------------------------------------------------------------------------
// Set-up

bool TaroAvOutput::open()
{
    if (m_state >= Opened)
        return true;
    reset();
    m_state = Opening;
    if (!m_format || avformat_alloc_output_context2(&m_context, m_format, nullptr, nullptr) < 0
        || !m_context)
        return false;
    m_context->opaque = this;
    m_context->max_delay = 700000;
    m_context->avoid_negative_ts = 1;
    if (!setUpVideo() || !setUpAudio())
        return false;
    if (!m_device || !m_device->openForWriting())
        return false;
    AVIOContext *io = m_device->avioContext();
    if (!io)
        return false;
    m_context->pb = io;
    m_context->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_state = Opened;
    return true;
}

bool TaroAvOutput::setUpVideo()
{
    if (m_videoCopy) {
        m_videoStream = createStream(m_videoDescription);
        if (!m_videoStream)
            return false;
        const AVCodecParameters *par = m_videoStream->codecpar;
        if (qstrcmp(m_format->name, "mpegts") == 0 && par->codec_id == AV_CODEC_ID_H264
            && par->extradata_size >= 1 && par->extradata[0] == 1) {
            const AVBitStreamFilter *filter = av_bsf_get_by_name("h264_mp4toannexb");
            if (!filter || av_bsf_alloc(filter, &m_filter) < 0
                || avcodec_parameters_copy(m_filter->par_in, par) < 0)
                return false;
            m_filter->time_base_in = m_videoStream->time_base;
            if (av_bsf_init(m_filter) < 0)
                return false;
        }
        m_videoCodec.reset(new TaroVideoCodec(m_videoStream, nullptr, false));
        return true;
    }
    if (!m_videoDescription.contains(QStringLiteral("codec")))
        return true;
    const QString name = m_videoDescription.value(QStringLiteral("codec")).toString();
    const AVCodec *encoder = nullptr;
    if (name == QLatin1String("*"))
        encoder = avcodec_find_encoder(m_format->video_codec);
    else if (name == QLatin1String("h264"))
        encoder = avcodec_find_encoder_by_name("libx264");
    else
        encoder = avcodec_find_encoder_by_name(name.toLatin1().constData());
    if (!encoder)
        return false;
    m_videoStream = avformat_new_stream(m_context, nullptr);
    if (!m_videoStream)
        return false;
    m_videoCodec.reset(new TaroVideoCodec(m_videoStream, encoder, true));
    AVCodecContext *context = m_videoCodec->createContext();
    if (!context)
        return false;
    context->codec_type = AVMEDIA_TYPE_VIDEO;
    m_videoCodec->resetDefaults();
    context = m_videoCodec->context();

    context->thread_count = qMax(1, 3 * mediaThreadCount() / 5);
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->width = m_videoDescription.value(QStringLiteral("width")).toInt();
    context->height = m_videoDescription.value(QStringLiteral("height")).toInt();
    context->time_base = rationalValue(m_videoDescription, QStringLiteral("time_base"));
    context->sample_aspect_ratio
        = rationalValue(m_videoDescription, QStringLiteral("sample_aspect_ratio"));
    const AVRational rate = av_d2q(m_frameRate, INT_MAX);
    if (m_frameRate > 0) {
        m_videoStream->avg_frame_rate = rate;
        m_videoStream->r_frame_rate = rate;
        context->framerate = rate;
    }
    m_videoStream->sample_aspect_ratio = context->sample_aspect_ratio;
    if (m_videoDescription.contains(QStringLiteral("bit_rate"))) {
        const int bitRate = m_videoDescription.value(QStringLiteral("bit_rate")).toInt();
        context->bit_rate = bitRate;
        context->bit_rate_tolerance = bitRate;
        context->thread_count = videoThreadsFor(bitRate, m_threadCount, cpuMegahertz());
    }
    if (m_format->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (encoder->supported_framerates && context->time_base.num) {
        const double wanted = av_q2d(av_inv_q(context->time_base));
        const AVRational *best = nullptr;
        for (const AVRational *r = encoder->supported_framerates; r->num; ++r) {
            if (!best || std::fabs(av_q2d(*r) - wanted) < std::fabs(av_q2d(*best) - wanted))
                best = r;
        }
        if (best)
            context->time_base = av_inv_q(*best);
    }
    if (encoder->pix_fmts) {
        bool found = false;
        for (const AVPixelFormat *f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            found = found || *f == AV_PIX_FMT_YUV420P;
        if (!found && encoder->pix_fmts[0] != AV_PIX_FMT_NONE)
            context->pix_fmt = encoder->pix_fmts[0];
    }
    if (!context->time_base.num || !context->time_base.den)
        context->time_base = m_frameRate > 0 ? av_inv_q(rate) : AVRational { 1, 25 };

    QString options = m_videoOptions;
    const double encoderRate = context->time_base.den == 0
        ? 1.0
        : double(context->time_base.den) / context->time_base.num;
    if (m_frameRate > 0 && std::fabs(encoderRate - m_frameRate) > 1) {
        const QString fps = QStringLiteral("fps=%1").arg(m_frameRate, 0, 'g', 6);
        if (!options.contains(QLatin1String("-extra ")))
            options += QStringLiteral(" -extra ") + fps;
        else
            options.replace(QRegularExpression(QStringLiteral("\\-extra +([^ ]+)")),
                QStringLiteral("-extra \\1:") + fps);
    }
    if (m_videoCodec->name() == QLatin1String("libx264"))
        options.replace(QLatin1String("-extra "), QLatin1String("-x264opts "));
    m_appliedVideoOptions = options;
    if (!m_videoCodec->setOptions(options))
        return false;
    if (avcodec_open2(context, encoder, nullptr) < 0)
        return false;
    m_videoStream->time_base = context->time_base;
    return avcodec_parameters_from_context(m_videoStream->codecpar, context) >= 0;
}

bool TaroAvOutput::setUpAudio()
{
    if (m_audioCopy) {
        m_audioStream = createStream(m_audioDescription);
        if (!m_audioStream)
            return false;
        m_audioCodec.reset(new TaroAudioCodec(m_audioStream, nullptr, false));
        return true;
    }
    if (!m_audioDescription.contains(QStringLiteral("codec")))
        return true;
    const QString name = m_audioDescription.value(QStringLiteral("codec")).toString();
    const AVCodec *encoder = nullptr;
    if (name == QLatin1String("*")) {
        encoder = avcodec_find_encoder(m_format->audio_codec);
    } else if (name == QLatin1String("aac")) {
        for (const char *candidate : { "libfdk_aac", "libvo_aacenc", "aac" }) {
            if ((encoder = avcodec_find_encoder_by_name(candidate)))
                break;
        }
    } else {
        encoder = avcodec_find_encoder_by_name(name.toLatin1().constData());
    }
    if (!encoder)
        return false;
    m_audioStream = avformat_new_stream(m_context, nullptr);
    if (!m_audioStream)
        return false;
    m_audioCodec.reset(new TaroAudioCodec(m_audioStream, encoder, true));
    if (!m_audioCodec->createContext())
        return false;
    m_audioCodec->context()->codec_type = AVMEDIA_TYPE_AUDIO;
    m_audioCodec->resetDefaults();
    AVCodecContext *context = m_audioCodec->context();

    if (m_audioDescription.contains(QStringLiteral("bit_rate")))
        context->bit_rate = m_audioDescription.value(QStringLiteral("bit_rate")).toInt();
    // Only an encoder that says it is experimental needs the experimental compliance level.
    if (encoder->capabilities & AV_CODEC_CAP_EXPERIMENTAL)
        context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    context->thread_count = 1;
    context->sample_rate = m_audioDescription.value(QStringLiteral("sample_rate")).toInt();
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    const int channels = m_audioDescription.contains(QStringLiteral("channels"))
        ? m_audioDescription.value(QStringLiteral("channels")).toInt()
        : 2;
    const quint64 mask = normalChannelLayout(
        quint64(m_audioDescription.value(QStringLiteral("channel_layout")).toLongLong()), channels);
    av_channel_layout_uninit(&context->ch_layout);
    if (mask)
        av_channel_layout_from_mask(&context->ch_layout, mask);
    else
        av_channel_layout_default(&context->ch_layout, channels);
    context->time_base = rationalValue(m_audioDescription, QStringLiteral("time_base"));
    if (m_format->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (encoder->supported_samplerates) {
        int best = 0;
        for (const int *r = encoder->supported_samplerates; *r; ++r) {
            if (!best
                || std::abs(*r - context->sample_rate) < std::abs(best - context->sample_rate))
                best = *r;
        }
        if (best)
            context->sample_rate = best;
    }
    if (encoder->sample_fmts) {
        bool s16 = false;
        bool s16p = false;
        for (const AVSampleFormat *f = encoder->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
            s16 = s16 || *f == AV_SAMPLE_FMT_S16;
            s16p = s16p || *f == AV_SAMPLE_FMT_S16P;
        }
        if (!s16)
            context->sample_fmt = s16p ? AV_SAMPLE_FMT_S16P : encoder->sample_fmts[0];
    }
    if (context->sample_rate > 0
        && (!context->time_base.num || !context->time_base.den
            || av_cmp_q(context->time_base, AVRational { 1, context->sample_rate }) != 0))
        context->time_base = { 1, context->sample_rate };

    QString options = m_audioOptions;
    if (m_audioCodec->name() == QLatin1String("libfdk_aac")
        && m_audioDescription.value(QStringLiteral("vbr"), true).toBool()) {
        const qint64 bitRate = context->bit_rate;
        int mode = 0;
        if (channels == 1 && bitRate < 64000)
            mode = 1;
        else if (channels == 2)
            mode = bitRate >= 192000 ? 5
                : bitRate >= 128000  ? 4
                : bitRate >= 80000   ? 3
                : bitRate >= 64000   ? 2
                                     : 0;
        if (mode)
            options += QStringLiteral(" -vbr %1").arg(mode);
    }
    if (!m_audioCodec->setOptions(options))
        return false;
    if (avcodec_open2(context, encoder, nullptr) < 0)
        return false;
    m_audioStream->time_base = context->time_base;
    return avcodec_parameters_from_context(m_audioStream->codecpar, context) >= 0;
}

void TaroAvOutput::reset()
{
    m_state = Closed;
    av_bsf_free(&m_filter);
    m_videoCodec.reset(); // frees the encoder context it made
    m_videoStream = nullptr;
    m_audioCodec.reset();
    m_audioStream = nullptr;
    m_pictureStamp = AV_NOPTS_VALUE;
    m_videoStart = m_videoEnd = m_frameDuration = 0;
    m_audioStart = m_audioEnd = 0;
    m_audioSamplesSent = 0;
    m_lastDts[0] = m_lastDts[1] = AV_NOPTS_VALUE;
    for (AVPacket *packet : qAsConst(m_interleave))
        av_packet_free(&packet);
    m_interleave.clear();
    if (m_context) {
        if (m_device)
            m_device->close();
        m_context->pb = nullptr;
        avformat_free_context(m_context);
        m_context = nullptr;
    }
    m_audioQueue.clear();
}

void TaroAvOutput::close()
{
    finish();
    reset();
}

void TaroAvOutput::flush()
{
    if (m_state >= Opened && m_context && m_context->pb)
        avio_flush(m_context->pb);
}

double TaroAvOutput::streamSeconds(qint64 ticks, const AVStream *stream) const
{
    if (ticks == AV_NOPTS_VALUE)
        return NAN;
    return av_rescale_q(ticks, stream->time_base, kMicro) / 1000000.0;
}

double TaroAvOutput::videoTime() const
{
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
    if (m_driver && m_state == HeaderWritten)
        releasePackets(true);
    m_driver = driver;
}

bool TaroAvOutput::writeHeader()
{
    if (m_state == HeaderWritten)
        return true;
    if (m_state != Opened)
        return false;
    const int result
        = m_driver ? m_driver->writeHeader(m_context) : avformat_write_header(m_context, nullptr);
    if (result < 0)
        return false;
    m_state = HeaderWritten;
    return true;
}

// Hands one packet to the muxer, or, with a driver, to the driver in interleaved order after
// the same stamp checks the muxer makes. Answers the muxer's result; the packet is left blank.
int TaroAvOutput::muxPacket(AVPacket *packet)
{
    if (!m_driver)
        return av_interleaved_write_frame(m_context, packet);

    const int index = packet->stream_index;
    if (packet->dts == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE
        && m_context->streams[index]->codecpar->video_delay == 0)
        packet->dts = packet->pts;
    if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE
        && packet->pts < packet->dts) {
        av_packet_unref(packet);
        return AVERROR(EINVAL);
    }
    if (index < 2 && packet->dts != AV_NOPTS_VALUE) {
        const qint64 last = m_lastDts[index];
        const bool strict = !(m_context->oformat->flags & AVFMT_TS_NONSTRICT);
        if (last != AV_NOPTS_VALUE && (strict ? last >= packet->dts : last > packet->dts)) {
            av_packet_unref(packet);
            return AVERROR(EINVAL);
        }
        m_lastDts[index] = packet->dts;
    }
    AVPacket *queued = av_packet_alloc();
    if (!queued)
        return AVERROR(ENOMEM);
    av_packet_move_ref(queued, packet);
    // Keep the queue in stamp order; equal stamps keep their arrival order.
    const qint64 stamp = orderStamp(m_context, queued);
    int at = m_interleave.size();
    while (at > 0 && orderStamp(m_context, m_interleave.at(at - 1)) > stamp)
        --at;
    m_interleave.insert(at, queued);
    return releasePackets(false);
}

int TaroAvOutput::releasePackets(bool all)
{
    int result = 0;
    while (!m_interleave.isEmpty()) {
        if (!all) {
            bool everyStream = true;
            for (unsigned i = 0; i < m_context->nb_streams && everyStream; ++i) {
                bool has = false;
                for (const AVPacket *p : qAsConst(m_interleave))
                    has = has || p->stream_index == int(i);
                everyStream = has;
            }
            const qint64 span = orderStamp(m_context, m_interleave.last())
                - orderStamp(m_context, m_interleave.first());
            if (!everyStream && span <= kMaxInterleaveDelta)
                break;
        }
        AVPacket *packet = m_interleave.takeFirst();
        const int written = m_driver ? m_driver->writePacket(m_context, packet)
                                     : av_write_frame(m_context, packet);
        av_packet_free(&packet);
        if (written < 0)
            result = written;
    }
    return result;
}

bool TaroAvOutput::encodeVideo(const TaroAvPicture &picture, double time, int keyFrame)
{
    if (m_state < Opened || !m_videoCodec || m_videoCopy || picture.isNull())
        return false;
    const TaroAvPicture scaled = picture.scaledFor(m_scaler, m_videoCodec.get());
    if (scaled.isNull())
        return true;
    if (std::isnan(time))
        time = picture.time();
    qint64 stamp = AV_NOPTS_VALUE;
    if (std::isnan(time)) {
        if (m_pictureStamp != AV_NOPTS_VALUE)
            return true;
    } else {
        stamp = av_rescale_q(secondsToMicro(time), kMicro, m_videoCodec->context()->time_base);
        if (m_pictureStamp != AV_NOPTS_VALUE && stamp <= m_pictureStamp)
            return true;
    }
    m_pictureStamp = stamp;
    return encodeVideoFrame(&scaled, stamp, keyFrame);
}

qint64 TaroAvOutput::frameDuration()
{
    if (m_frameDuration == 0) {
        const double interval = 1.0 / m_frameRate;
        if (std::isnan(interval) || std::isinf(interval) || m_frameRate <= 0) {
            m_frameDuration = 1;
        } else {
            const qint64 micro = secondsToMicro(interval);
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
    m_videoEnd = m_videoStart + frameDuration();
    packet->stream_index = m_videoStream->index;

    // The muxer blanks the packet even when it refuses it: keep a reference for a second try.
    AVPacket *kept = av_packet_clone(packet);
    const qint64 pts = packet->pts;
    const qint64 duration = packet->duration;
    int result = muxPacket(packet);
    qint64 writtenPts = pts;
    if (result == AVERROR(EINVAL) && kept) {
        if (kept->pts + 1 >= m_videoEnd) {
            taroLog(kTag, TaroLogWarning, kDropInvalid);
            result = 0;
        } else {
            taroLog(kTag, TaroLogInfo, kRecoverInvalid);
            kept->dts = AV_NOPTS_VALUE;
            kept->pts += 1;
            writtenPts = kept->pts;
            result = muxPacket(kept);
        }
    }
    av_packet_free(&kept);
    if (result >= 0) {
        m_videoStart = writtenPts;
        m_videoEnd = writtenPts + (duration > 0 ? duration : frameDuration());
    }
    return result;
}

bool TaroAvOutput::encodeVideoFrame(const TaroAvPicture *picture, qint64 stamp, int keyFrame)
{
    if (m_state < Opened || !m_videoCodec || m_videoCopy)
        return false;
    const bool withPicture = picture && !picture->isNull();
    FramePtr frame;
    if (withPicture) {
        if (!writeHeader())
            return false;
        frame.reset(av_frame_alloc());
        if (!frame)
            return false;
        // The encoder copies the borrowed planes when it keeps them.
        const TaroAvPlanes *planes = picture->planes();
        for (int i = 0; i < 4; ++i) {
            frame->data[i] = planes->data[i];
            frame->linesize[i] = planes->linesize[i];
        }
        frame->width = picture->width();
        frame->height = picture->height();
        frame->format = picture->pixelFormat();
        frame->pts = stamp;
        if (keyFrame == 1)
            frame->pict_type = AV_PICTURE_TYPE_I;
    } else if (m_state != HeaderWritten) {
        return false;
    }
    return encodeFrame(m_videoCodec->context(), frame.get(),
        [&](AVPacket *packet) { return writeVideoPacket(packet, withPicture, stamp); });
}

bool TaroAvOutput::encodeAudio(const TaroAvSamples &samples)
{
    if (m_state < Opened || !m_audioCodec || m_audioCopy || samples.isNull())
        return false;
    const TaroAvSamples converted = m_resampler.convertFor(samples, m_audioCodec.get(), 1.0);
    if (converted.isNull())
        return true;
    const TaroAvSampleData *data = converted.data();
    const int planes = data->planeCount;
    if (m_audioQueue.size() != planes) {
        m_audioQueue.clear();
        for (int i = 0; i < planes; ++i)
            m_audioQueue << QByteArray();
    }
    const int bytesPerSample = m_audioCodec->bytesPerSample();
    const int channels = m_audioCodec->channels();
    const int length = data->sampleCount * bytesPerSample * (planes == 1 ? channels : 1);
    const int frameSize = m_audioCodec->frameSize();
    if (frameSize <= 1) {
        if (planes == 1)
            return encodeAudioFrame(
                reinterpret_cast<const char *>(data->planes[0]), data->sampleCount);
        QByteArray joined;
        for (int p = 0; p < planes; ++p)
            joined.append(reinterpret_cast<const char *>(data->planes[p]), length);
        return encodeAudioFrame(joined.constData(), data->sampleCount);
    }
    const int chunk = frameSize * bytesPerSample * (planes == 1 ? channels : 1);
    int position = 0;
    for (;;) {
        if (position >= length)
            return true;
        const int queued = m_audioQueue.first().size();
        if (queued + (length - position) < chunk) {
            for (int p = 0; p < planes; ++p)
                m_audioQueue[p].append(
                    reinterpret_cast<const char *>(data->planes[p]) + position, length - position);
            return true;
        }
        QByteArray frame;
        frame.reserve(chunk * planes);
        if (chunk < queued) {
            for (int p = 0; p < planes; ++p) {
                frame.append(m_audioQueue[p].constData(), chunk);
                m_audioQueue[p].remove(0, chunk);
            }
        } else {
            for (int p = 0; p < planes; ++p) {
                frame.append(m_audioQueue[p]);
                frame.append(
                    reinterpret_cast<const char *>(data->planes[p]) + position, chunk - queued);
                m_audioQueue[p].clear();
            }
            position += chunk - queued;
        }
        if (!encodeAudioFrame(frame.constData(), frameSize))
            return false;
    }
}

int TaroAvOutput::writeAudioPacket(AVPacket *packet, int sampleCount)
{
    const AVCodecContext *context = m_audioCodec->context();
    const AVRational streamBase = m_audioStream->time_base;
    if (packet->pts != AV_NOPTS_VALUE) {
        packet->pts = av_rescale_q(packet->pts, context->time_base, streamBase);
        m_audioStart = packet->pts;
    } else {
        m_audioStart = m_audioEnd;
    }
    if (packet->dts != AV_NOPTS_VALUE)
        packet->dts = av_rescale_q(packet->dts, context->time_base, streamBase);
    qint64 duration;
    if (packet->duration > 0) {
        packet->duration = av_rescale_q(packet->duration, context->time_base, streamBase);
        duration = packet->duration;
    } else {
        duration = context->sample_rate > 0
            ? qint64(sampleCount) * streamBase.den / streamBase.num / context->sample_rate
            : 0;
    }
    m_audioEnd = m_audioStart + duration;
    packet->stream_index = m_audioStream->index;
    const qint64 pts = packet->pts;
    const qint64 packetDuration = packet->duration;
    const int result = muxPacket(packet);
    if (result >= 0 && pts != AV_NOPTS_VALUE) {
        m_audioStart = pts;
        m_audioEnd = pts + (packetDuration > 0 ? packetDuration : duration);
    }
    return result;
}

bool TaroAvOutput::encodeAudioFrame(const char *data, int sampleCount)
{
    if (m_state < Opened || !m_audioCodec || m_audioCopy)
        return false;
    AVCodecContext *context = m_audioCodec->context();
    const int frameSize = context->frame_size;
    if (sampleCount == 0 && frameSize <= 1 && data)
        return true;
    FramePtr frame;
    if (data) {
        if (sampleCount <= 0)
            return true;
        if (!writeHeader())
            return false;
        frame.reset(av_frame_alloc());
        if (!frame)
            return false;
        frame->nb_samples = sampleCount;
        frame->format = context->sample_fmt;
        frame->sample_rate = context->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        const int bytes = sampleCount * av_get_bytes_per_sample(context->sample_fmt)
            * context->ch_layout.nb_channels;
        if (avcodec_fill_audio_frame(frame.get(), context->ch_layout.nb_channels,
                context->sample_fmt, reinterpret_cast<const uint8_t *>(data), bytes, 1)
            < 0)
            return false;
        frame->pts = av_rescale_q(
            m_audioSamplesSent, AVRational { 1, context->sample_rate }, context->time_base);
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
    if (!m_audioCodec || m_audioCopy || m_audioQueue.isEmpty() || m_audioQueue.first().isEmpty())
        return true;
    const AVCodecContext *context = m_audioCodec->context();
    const int frameSize = context->frame_size;
    const int planes = m_audioQueue.size();
    const int chunk = frameSize * m_audioCodec->bytesPerSample()
        * (planes == 1 ? context->ch_layout.nb_channels : 1);
    // Unsigned formats are silent at their middle value.
    const char silence
        = (context->sample_fmt == AV_SAMPLE_FMT_U8 || context->sample_fmt == AV_SAMPLE_FMT_U8P)
        ? char(0x80)
        : 0;
    QByteArray frame;
    for (QByteArray &plane : m_audioQueue) {
        frame.append(plane);
        frame.append(QByteArray(chunk - plane.size(), silence));
        plane.clear();
    }
    return encodeAudioFrame(frame.constData(), frameSize);
}

bool TaroAvOutput::writePacket(const TaroAvPacket &packet, double time)
{
    if (m_state < Opened || packet.isNull())
        return false;
    if (std::isnan(time))
        time = packet.time();
    AVStream *stream = nullptr;
    if (packet.mediaType() == TaroAvMediaVideo && m_videoCopy)
        stream = m_videoStream;
    else if (packet.mediaType() == TaroAvMediaAudio && m_audioCopy)
        stream = m_audioStream;
    if (!stream)
        return false;
    if (!writeHeader())
        return false;
    AVPacket *copy = av_packet_clone(packet.packet());
    if (!copy)
        return false;
    if (std::isnan(time)) {
        copy->pts = AV_NOPTS_VALUE;
    } else {
        copy->pts = av_rescale_q(secondsToMicro(time), kMicro, stream->time_base);
        copy->dts = copy->pts
            + av_rescale_q(secondsToMicro(packet.dtsOffset()), kMicro, stream->time_base);
    }
    if (stream == m_videoStream) {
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
    copy->stream_index = stream->index;
    filterPacket(copy);
    const int result = muxPacket(copy);
    av_packet_free(&copy);
    return result >= 0;
}

void TaroAvOutput::filterPacket(AVPacket *packet)
{
    if (!m_filter || !packet || packet->stream_index != m_videoStream->index || !packet->data)
        return;
    AVPacket *input = av_packet_clone(packet);
    if (!input || av_bsf_send_packet(m_filter, input) < 0) {
        av_packet_free(&input);
        return;
    }
    av_packet_free(&input);
    AVPacket *output = av_packet_alloc();
    if (output && av_bsf_receive_packet(m_filter, output) == 0 && output->size > 0) {
        // The stamps stay ours; only the payload changes.
        av_packet_rescale_ts(output, m_filter->time_base_out, m_videoStream->time_base);
        const qint64 pts = packet->pts;
        const qint64 dts = packet->dts;
        const qint64 duration = packet->duration;
        const int index = packet->stream_index;
        av_packet_unref(packet);
        av_packet_move_ref(packet, output);
        packet->pts = pts;
        packet->dts = dts;
        packet->duration = duration;
        packet->stream_index = index;
    }
    av_packet_free(&output);
}

bool TaroAvOutput::finish()
{
    if (m_state == Finished)
        return true;
    if (m_state != HeaderWritten)
        return false;
    if (m_videoCodec && !m_videoCopy) {
        while (encodeVideoFrame(nullptr, AV_NOPTS_VALUE, 0)) { }
    }
    if (m_audioCodec && !m_audioCopy) {
        encodeAudioTail();
        if (m_audioCodec->context()->frame_size > 1
            || (m_audioCodec->context()->codec->capabilities & AV_CODEC_CAP_DELAY)) {
            while (encodeAudioFrame(nullptr, 0)) { }
        }
    }
    if (m_driver) {
        releasePackets(true);
        m_driver->writeTrailer(m_context);
    } else {
        av_write_trailer(m_context);
    }
    m_state = Finished;
    return true;
}
