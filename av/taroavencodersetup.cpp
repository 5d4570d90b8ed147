/*
 * Picks an FFmpeg encoder for a codec name, then fills its context and builds its option string
 * from a stream description. The encoder is looked up first, because both configure methods read
 * its lists of rates and formats and move the wanted values to ones it supports. What they leave
 * in the context can therefore differ from the description. Nothing here opens the encoder. CPU
 * count and clock come from the engine's start-up, so that has to run earlier.
 */
#include "av/taroavencodersetup.h"

#include "av/taroavengine.h"
#include "av/taroavoutput.h"
#include "av/taroavsamples.h"
#include "av/taroavstreamdescription.h"
#include "av/taroavstreamkeys.h"

#include <QRegularExpression>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "av/taroavhandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

const QByteArray kTag("av-out");

} // namespace

// Null when FFmpeg has no encoder of that name. configureVideo reads the encoder's fields without
// a test, so the caller has to check.
const AVCodec *TaroAvEncoderSetup::videoEncoder(const QString &name, const AVOutputFormat *format)
{
    if (name == QLatin1String("*"))
        return avcodec_find_encoder(format->video_codec);
    if (name == QLatin1String("h264"))
        return avcodec_find_encoder_by_name("libx264");
    return avcodec_find_encoder_by_name(name.toLatin1().constData());
}

// Null as for video. Which AAC encoder is found matters later: configureAudio adds its variable
// bit rate option for libfdk_aac alone.
const AVCodec *TaroAvEncoderSetup::audioEncoder(const QString &name, const AVOutputFormat *format)
{
    if (name == QLatin1String("*"))
        return avcodec_find_encoder(format->audio_codec);
    if (name == QLatin1String("aac")) {
        // The first two are not in every build of FFmpeg; its own "aac" always is.
        for (const char *candidate : { "libfdk_aac", "libvo_aacenc", "aac" }) {
            if (const AVCodec *encoder = avcodec_find_encoder_by_name(candidate))
                return encoder;
        }
        return nullptr;
    }
    return avcodec_find_encoder_by_name(name.toLatin1().constData());
}

QString TaroAvEncoderSetup::configureVideo(AVCodecContext *context, AVStream *stream,
    const AVCodec *encoder, const AVOutputFormat *format, const QVariantMap &description,
    double frameRate, int threadCount, const QString &baseOptions)
{
    // Three fifths of the processors: 8 give 4. One processor would give 0, which FFmpeg takes as
    // "choose yourself", hence the lower bound. A bit rate in the description replaces this count
    // below.
    context->thread_count = qMax(1, 3 * mediaThreadCount() / 5);
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->width = description.value(kStreamWidth).toInt();
    context->height = description.value(kStreamHeight).toInt();
    context->time_base = TaroAvStreamDescription::rational(description, kStreamTimeBase);
    context->sample_aspect_ratio
        = TaroAvStreamDescription::rational(description, kStreamSampleAspectRatio);
    // 25.0 becomes 25/1. A rate of 0 or less is treated as unknown, and the rate fields stay
    // untouched.
    const AVRational rate = av_d2q(frameRate, INT_MAX);
    if (frameRate > 0) {
        stream->avg_frame_rate = rate;
        stream->r_frame_rate = rate;
        context->framerate = rate;
    }
    stream->sample_aspect_ratio = context->sample_aspect_ratio;
    if (description.contains(kStreamBitRate)) {
        const int bitRate = description.value(kStreamBitRate).toInt();
        context->bit_rate = bitRate;
        context->bit_rate_tolerance = bitRate;
        context->thread_count = TaroAvOutput::videoThreadsFor(bitRate, threadCount, cpuMegahertz());
    }
    // Such a container keeps the codec headers once, in its own header, not in the stream. The
    // encoder must know this before it is opened.
    if (format->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Takes the supported rate nearest to the inverse of the time base: 1/31 against rates of 25,
    // 30 and 50 becomes 1/30. On a tie the earlier entry stays. The list ends at a zero numerator,
    // and a time base with a zero numerator can't be inverted, so it skips this step.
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
    // YUV 4:2:0 stays if the encoder lists it; otherwise the encoder's first format is taken, and
    // pictures must be supplied in that one.
    if (encoder->pix_fmts) {
        bool found = false;
        for (const AVPixelFormat *f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            found = found || *f == AV_PIX_FMT_YUV420P;
        if (!found && encoder->pix_fmts[0] != AV_PIX_FMT_NONE)
            context->pix_fmt = encoder->pix_fmts[0];
    }
    // An encoder can't work with a zero in its time base, so one tick per frame is used, or 1/25
    // when the frame rate is unknown too.
    if (!context->time_base.num || !context->time_base.den)
        context->time_base = frameRate > 0 ? av_inv_q(rate) : AVRational { 1, 25 };

    QString options = baseOptions;
    const double encoderRate = context->time_base.den == 0
        ? 1.0
        : double(context->time_base.den) / context->time_base.num;
    // A fine time base hides the real frame rate from the encoder, so it is passed as an option.
    // With 1/1000 and 25 frames a second, 1000 and 25 differ by more than 1 and "fps=25" is added;
    // with 1/30 and 29.97 nothing is. Options already given are extended: "-extra a=1" becomes
    // "-extra a=1:fps=25".
    if (frameRate > 0 && std::fabs(encoderRate - frameRate) > 1) {
        const QString fps = QStringLiteral("fps=%1").arg(frameRate, 0, 'g', 6);
        if (!options.contains(QLatin1String("-extra ")))
            options += QStringLiteral(" -extra ") + fps;
        else
            options.replace(QRegularExpression(QStringLiteral("\\-extra +([^ ]+)")),
                QStringLiteral("-extra \\1:") + fps);
    }
    // Has to follow the step above, so that an "-extra" added there is renamed as well.
    if (qstrcmp(encoder->name, "libx264") == 0)
        options.replace(QLatin1String("-extra "), QLatin1String("-x264opts "));
    return options;
}

// The sample rate and format left in the context are the ones the encoder takes, so samples have
// to be converted to these and not to the description's values.
QString TaroAvEncoderSetup::configureAudio(AVCodecContext *context, const AVCodec *encoder,
    const AVOutputFormat *format, const QVariantMap &description, const QString &baseOptions)
{
    if (description.contains(kStreamBitRate))
        context->bit_rate = description.value(kStreamBitRate).toInt();
    // Only an encoder that says it is experimental needs the experimental compliance level.
    if (encoder->capabilities & AV_CODEC_CAP_EXPERIMENTAL)
        context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    context->thread_count = 1;
    context->sample_rate = description.value(kStreamSampleRate).toInt();
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    const int channels
        = description.contains(kStreamChannels) ? description.value(kStreamChannels).toInt() : 2;
    const quint64 mask = normalChannelLayout(
        quint64(description.value(kStreamChannelLayout).toLongLong()), channels);
    // A channel layout can own memory, so the old one is released before it is overwritten.
    // Without a mask, FFmpeg's default for the channel count is used: 2 channels give stereo.
    av_channel_layout_uninit(&context->ch_layout);
    if (!mask)
        av_channel_layout_default(&context->ch_layout, channels);
    else if (const int made = av_channel_layout_from_mask(&context->ch_layout, mask); made < 0)
        TaroAv::failed(kTag, QStringLiteral("can't set channel layout %1").arg(mask), made);
    context->time_base = TaroAvStreamDescription::rational(description, kStreamTimeBase);
    if (format->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The nearest supported rate wins: 44100 against 48000 and 32000 becomes 48000. Zero ends the
    // list and, in best, means nothing chosen yet.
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
    // Prefers interleaved 16-bit samples, then planar 16-bit, then the encoder's first format.
    // FFmpeg's own AAC encoder, for example, ends up with planar float.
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
    // Makes one tick one sample, so timestamps count samples. It has to come after the rate is
    // chosen: a description's 1/44100 turns into 1/48000 when the rate moved to 48000. The zero
    // tests come first because the comparison needs valid fractions.
    if (context->sample_rate > 0
        && (!context->time_base.num || !context->time_base.den
            || av_cmp_q(context->time_base, AVRational { 1, context->sample_rate }) != 0))
        context->time_base = { 1, context->sample_rate };

    QString options = baseOptions;
    // Variable bit rate is on unless the description turns it off. Stereo at 128000 gives "-vbr
    // 4", mono at 48000 gives "-vbr 1". Mode 0 adds no option, so the plain bit rate holds: mono
    // from 64000 up, stereo below 64000, and other channel counts.
    if (qstrcmp(encoder->name, "libfdk_aac") == 0 && description.value(kStreamVbr, true).toBool()) {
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
    return options;
}
