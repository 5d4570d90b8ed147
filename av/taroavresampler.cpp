/*
 * Converts buffers of audio samples to another rate, channel layout and sample format through
 * libswresample, applying a volume in the same pass. convertFor and convertFormat pick the target
 * and hand over to convert, which gets its SwrContext from context(), kept between calls while the
 * settings stay the same. That context can hold samples back from one buffer to the next, so the
 * buffers of a stream must go through one object in order. A volume above 1.0 takes a longer way:
 * the mix is made in packed floats, limitBoost lowers its peaks, and a second resampler produces
 * the format asked for.
 */
#include "av/taroavresampler.h"

#include "av/taroaudiocodec.h"

#include <QString>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

const QByteArray kTag("av-resample");
// Sizes the plane array in convert: a planar format needs one pointer per channel, so a larger
// count must be turned away before av_samples_alloc fills it.
constexpr int kMaxOutputChannels = 32;

// A mask layout, or the unspecified layout of that many channels when there is no mask.
AVChannelLayout makeLayout(quint64 mask, int channels)
{
    // A mask that names a different number of channels is passed over too: a stereo mask with 6
    // channels ends in the default layout for 6.
    AVChannelLayout layout;
    if (mask && av_channel_layout_from_mask(&layout, mask) == 0 && layout.nb_channels == channels)
        return layout;
    av_channel_layout_default(&layout, channels);
    return layout;
}

// Planar formats count like their packed forms: S16P is looked up as S16.
bool isInteger(int sampleFormat)
{
    const AVSampleFormat packed = av_get_packed_sample_fmt(AVSampleFormat(sampleFormat));
    return packed == AV_SAMPLE_FMT_U8 || packed == AV_SAMPLE_FMT_S16 || packed == AV_SAMPLE_FMT_S32
        || packed == AV_SAMPLE_FMT_S64;
}

} // namespace

TaroAvResampler::TaroAvResampler() = default;

TaroAvResampler::~TaroAvResampler() = default;

SwrContext *TaroAvResampler::context(quint64 inLayout, int inChannels, int inRate, int inFormat,
    quint64 outLayout, int outChannels, int outRate, int outFormat, double volume, bool integerMix)
{
    // The volume is compared exactly, so even a small step in it builds a new context, and what
    // the old one still held back is dropped.
    if (m_context && inRate == m_inRate && inChannels == m_inChannels && inLayout == m_inLayout
        && inFormat == m_inFormat && outRate == m_outRate && outChannels == m_outChannels
        && outLayout == m_outLayout && outFormat == m_outFormat && volume == m_volume
        && integerMix == m_integerMix)
        return m_context.get();

    m_context.reset();
    AVChannelLayout in = makeLayout(inLayout, inChannels);
    AVChannelLayout out = makeLayout(outLayout, outChannels);
    SwrContext *made = nullptr;
    int result = swr_alloc_set_opts2(&made, &out, AVSampleFormat(outFormat), outRate, &in,
        AVSampleFormat(inFormat), inRate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    TaroAv::ResamplerPtr context(made);
    const QString conversion
        = QStringLiteral("%1 Hz %2 ch %3 to %4 Hz %5 ch %6")
              .arg(inRate)
              .arg(inChannels)
              .arg(QString::fromLatin1(av_get_sample_fmt_name(AVSampleFormat(inFormat))))
              .arg(outRate)
              .arg(outChannels)
              .arg(QString::fromLatin1(av_get_sample_fmt_name(AVSampleFormat(outFormat))));
    if (result >= 0 && !context)
        result = AVERROR(ENOMEM);
    if (result < 0) {
        TaroAv::failed(kTag, QStringLiteral("can't make a resampler for ") + conversion, result);
        return nullptr;
    }
    // Options count only when set before swr_init, which builds the mixing matrix from them.
    result = av_opt_set_double(context.get(), "rmvol", volume, 0);
    // Floats would be mixed down without the scaling that keeps integer output in range; a
    // boost made in floats for integer output must mix as that output always did.
    if (result >= 0 && integerMix)
        result = av_opt_set_double(context.get(), "rematrix_maxval", 1.0, 0);
    if (result >= 0)
        result = swr_init(context.get());
    if (result < 0) {
        TaroAv::failed(kTag, QStringLiteral("can't open a resampler for ") + conversion, result);
        return nullptr;
    }
    // The settings are stored only once the context is open. After a failure m_context stays null,
    // so the old settings can't match and the next call tries again.
    m_context = std::move(context);
    m_inRate = inRate;
    m_inChannels = inChannels;
    m_inLayout = inLayout;
    m_inFormat = inFormat;
    m_outRate = outRate;
    m_outChannels = outChannels;
    m_outLayout = outLayout;
    m_outFormat = outFormat;
    m_volume = volume;
    m_integerMix = integerMix;
    return m_context.get();
}

TaroAvSamples TaroAvResampler::convert(const TaroAvSamples &samples, quint64 outLayout,
    int outChannels, int outRate, int outFormat, double volume)
{
    if (samples.isNull())
        return TaroAvSamples();
    // Both layouts are normalised the same way first, so that the comparison below and the
    // context's key see one form of each.
    const quint64 inLayout = normalChannelLayout(samples.channelLayout(), samples.channels());
    outLayout = normalChannelLayout(outLayout, outChannels);
    if (inLayout == outLayout && outChannels == samples.channels()
        && outRate == samples.sampleRate() && outFormat == samples.sampleFormat() && volume == 1.0)
        return samples;
    if (outChannels <= 0 || outChannels > kMaxOutputChannels || outRate <= 0
        || samples.sampleRate() <= 0)
        return TaroAvSamples();
    // Floats keep values beyond full scale, which an integer format would clip before limitBoost
    // could scale them down.
    const bool boosted = volume > 1.0;
    const int wantedFormat = outFormat;
    if (boosted)
        outFormat = AV_SAMPLE_FMT_FLT;

    SwrContext *swr
        = context(inLayout, samples.channels(), samples.sampleRate(), samples.sampleFormat(),
            outLayout, outChannels, outRate, outFormat, volume, boosted && isInteger(wantedFormat));
    if (!swr)
        return TaroAvSamples();

    // Room for this buffer and whatever the context still holds back, in 64 bits.
    const int64_t pending = swr_get_delay(swr, samples.sampleRate());
    // The delay is counted at the input rate, like the sample count, so the sum is rescaled once.
    // With 16 pending and 1024 new samples from 44100 to 48000 Hz, 1040 becomes 1132 rounded up,
    // and 1148 with the margin.
    const int64_t room = av_rescale_rnd(pending + samples.sampleCount(), outRate,
                             samples.sampleRate(), AV_ROUND_UP)
        + 16;
    if (room <= 0 || room > INT_MAX / 64)
        return TaroAvSamples();

    uint8_t *planes[kMaxOutputChannels] = { nullptr };
    const int allocated
        = av_samples_alloc(planes, nullptr, outChannels, int(room), AVSampleFormat(outFormat), 1);
    if (allocated < 0) {
        TaroAv::failed(kTag, QStringLiteral("can't allocate %1 samples").arg(room), allocated);
        return TaroAvSamples();
    }
    const TaroAv::BufferPtr<uint8_t> buffer(planes[0]); // every plane lies in this one block
    const TaroAvSampleData *input = samples.data();
    const int converted = swr_convert(
        swr, planes, int(room), const_cast<const uint8_t **>(input->planes), input->sampleCount);
    if (converted < 0) {
        TaroAv::failed(
            kTag, QStringLiteral("can't convert %1 samples").arg(input->sampleCount), converted);
        return TaroAvSamples();
    }
    // No error: the context has kept the whole input for a later call.
    if (converted == 0)
        return TaroAvSamples();
    if (!boosted)
        return TaroAvSamples::fromData(
            samples.time(), planes, converted, outLayout, outChannels, outRate, outFormat);
    // Packed floats lie in one run, so the count is samples times channels, and one gain for all
    // channels keeps their balance.
    limitBoost(reinterpret_cast<float *>(planes[0]), qint64(converted) * outChannels);
    const TaroAvSamples limited = TaroAvSamples::fromData(
        samples.time(), planes, converted, outLayout, outChannels, outRate, outFormat);
    if (limited.isNull() || wantedFormat == outFormat)
        return limited;
    if (!m_boostOutput)
        m_boostOutput = std::make_unique<TaroAvResampler>();
    // This runs at volume 1.0, so the inner resampler takes the plain path and the nesting ends
    // there.
    return m_boostOutput->convertFormat(limited, wantedFormat);
}

// The limit outlives the buffer and any rebuilt context. If a peak of 2.0 set it to half the
// ceiling, a later peak of 1.5 reaches only three quarters of the ceiling and leaves it alone.
void TaroAvResampler::limitBoost(float *samples, qint64 count)
{
    float peak = 0.0f;
    for (qint64 i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    // The limit falls at once before a louder peak and never rises again: a boost that comes
    // and goes would pump, and a drop is masked by the loud passage that causes it.
    if (peak * m_boostLimit > kBoostCeiling)
        m_boostLimit = kBoostCeiling / peak;
    if (m_boostLimit >= 1.0)
        return;
    const float gain = float(m_boostLimit);
    for (qint64 i = 0; i < count; ++i)
        samples[i] *= gain;
}

TaroAvSamples TaroAvResampler::convertFor(
    const TaroAvSamples &samples, const TaroAudioCodec *codec, double volume)
{
    if (!codec)
        return TaroAvSamples();
    return convert(samples, codec->channelLayout(), codec->channels(), codec->sampleRate(),
        codec->sampleFormat(), volume);
}

// Only the format changes; samples already in it come back as the same handle, without touching
// the context.
TaroAvSamples TaroAvResampler::convertFormat(const TaroAvSamples &samples, int sampleFormat)
{
    if (samples.isNull())
        return TaroAvSamples();
    if (samples.sampleFormat() == sampleFormat)
        return samples;
    return convert(samples, samples.channelLayout(), samples.channels(), samples.sampleRate(),
        sampleFormat, 1.0);
}
