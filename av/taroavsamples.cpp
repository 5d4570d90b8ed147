/*
 * Keeps decoded audio in reference-counted records that copies of a handle share. allocate()
 * checks the arguments, makes the record and its planes, and hands it over only when that worked;
 * fromFrame() reads an AVFrame's fields and passes them to fromData(), which allocates and then
 * copies the samples in. The getters read the shared record and fall back to zero or null on a
 * null handle. The free functions at the end turn channel counts and format names into FFmpeg's
 * values.
 */
#include "av/taroavsamples.h"

#include "av/taroavhandles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace {
const QByteArray kTag("av-samples");
constexpr int kInlinePlanes = 8;
}

// data.planes may point at inlinePlanes in this same record, so a copied record would still point
// into the old one. Handles share it through an explicitly shared pointer, which does not copy by
// itself.
struct TaroAvSamples::Record : public QSharedData
{
    TaroAvSampleData data;
    uint8_t *inlinePlanes[kInlinePlanes] = { nullptr };
    TaroAv::BufferPtr<uint8_t *> planeArray; // data.planes when the channels overflow inlinePlanes
    TaroAv::BufferPtr<uint8_t> buffer; // every plane lies in this one block
    double time = 0.0;
    quint64 channelLayout = 0;
    int channels = 0;
    int sampleRate = 0;
    int sampleFormat = AV_SAMPLE_FMT_NONE;
};

// Defaulted here and not in the header, where Record is only declared: the shared pointer needs
// the whole type to delete it.
TaroAvSamples::TaroAvSamples() = default;
TaroAvSamples::TaroAvSamples(const TaroAvSamples &other) = default;
TaroAvSamples &TaroAvSamples::operator=(const TaroAvSamples &other) = default;
TaroAvSamples::~TaroAvSamples() = default;

TaroAvSamples TaroAvSamples::allocate(double time, quint64 channelLayout, int channels,
    int sampleRate, int sampleFormat, int sampleCount)
{
    TaroAvSamples handle;
    // Rejected without a report; the range check also has to come before the cast to
    // AVSampleFormat.
    if (channels <= 0 || sampleCount <= 0 || sampleFormat < 0 || sampleFormat >= AV_SAMPLE_FMT_NB)
        return handle;
    QExplicitlySharedDataPointer<Record> record(new Record);
    record->data.planes = record->inlinePlanes;
    const AVSampleFormat format = AVSampleFormat(sampleFormat);
    if (av_sample_fmt_is_planar(format)) {
        record->data.planeCount = channels;
        if (channels > kInlinePlanes) {
            // One pointer per channel, whatever the pointer size.
            record->planeArray.reset(
                static_cast<uint8_t **>(av_calloc(size_t(channels), sizeof(uint8_t *))));
            if (!record->planeArray) {
                TaroAv::failed(kTag, QStringLiteral("can't allocate %1 planes").arg(channels),
                    AVERROR(ENOMEM));
                return handle;
            }
            record->data.planes = record->planeArray.get();
        }
    } else {
        record->data.planeCount = 1;
    }
    // Alignment 1 means no padding: 1024 stereo s16 samples give a lineSize of 4096 packed, or
    // 2048 for each plane when planar.
    const int allocated = av_samples_alloc(
        record->data.planes, &record->data.lineSize, channels, sampleCount, format, 1);
    if (allocated < 0) {
        TaroAv::failed(kTag,
            QStringLiteral("can't allocate %1 samples of %2 channels")
                .arg(sampleCount)
                .arg(channels),
            allocated);
        return handle;
    }
    // planes[0] is the start of the block, so freeing it frees the other planes too.
    record->buffer.reset(record->data.planes[0]);
    record->data.sampleCount = sampleCount;
    record->time = time;
    record->channelLayout = channelLayout;
    record->channels = channels;
    record->sampleRate = sampleRate;
    record->sampleFormat = sampleFormat;
    handle.d = record;
    return handle;
}

TaroAvSamples TaroAvSamples::fromData(double time, uint8_t *const *planes, int sampleCount,
    quint64 channelLayout, int channels, int sampleRate, int sampleFormat)
{
    TaroAvSamples handle
        = allocate(time, channelLayout, channels, sampleRate, sampleFormat, sampleCount);
    if (handle.d)
        av_samples_copy(handle.d->data.planes, planes, 0, 0, sampleCount, channels,
            AVSampleFormat(sampleFormat));
    return handle;
}

TaroAvSamples TaroAvSamples::fromFrame(double time, const AVFrame *frame)
{
    if (!frame)
        return TaroAvSamples();
    // Only a native-order layout is described by a mask; another order is stored as 0.
    const quint64 layout
        = frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? frame->ch_layout.u.mask : 0;
    // extended_data also reaches the planes past the eight that frame->data can hold.
    return fromData(time, frame->extended_data, frame->nb_samples, layout,
        frame->ch_layout.nb_channels, frame->sample_rate, frame->format);
}

double TaroAvSamples::time() const
{
    return d ? d->time : 0.0;
}

quint64 TaroAvSamples::channelLayout() const
{
    return d ? d->channelLayout : 0;
}

int TaroAvSamples::channels() const
{
    return d ? d->channels : 0;
}

int TaroAvSamples::sampleRate() const
{
    return d ? d->sampleRate : 0;
}

int TaroAvSamples::sampleFormat() const
{
    return d ? d->sampleFormat : 0;
}

int TaroAvSamples::sampleCount() const
{
    return d ? d->data.sampleCount : 0;
}

const TaroAvSampleData *TaroAvSamples::data() const
{
    return d ? &d->data : nullptr;
}

quint64 defaultChannelLayout(int channels)
{
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    const quint64 mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
    return mask;
}

quint64 normalChannelLayout(quint64 layout, int channels)
{
    // A mask of 0x3 stays for 2 channels, but with 6 channels its two bits don't match and the
    // default for 6 is used.
    if (layout && av_popcount64(layout) == channels)
        return layout;
    return defaultChannelLayout(channels);
}

int sampleFormatFromName(const QString &name)
{
    return av_get_sample_fmt(name.toLatin1().constData());
}
