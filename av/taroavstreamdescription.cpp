/*
 * Carries a stream's parameters from one container to another without decoding. describe() copies
 * them out of an AVStream into a map of plain values, which does not depend on the stream
 * afterwards, and picks a time base that suits the output format. createStream() reads such a map
 * and adds a matching stream to an output context. The frame rate travels beside the map as a
 * separate value, and only video and audio can be created again.
 */
#include "av/taroavstreamdescription.h"

#include "av/taroavhandles.h"
#include "av/taroavsamples.h"
#include "av/taroavstreamkeys.h"
#include "av/tarovideocodec.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

TaroRational TaroAvStreamDescription::rational(const QVariantMap &description, const char *key)
{
    const QVariant value = description.value(QString::fromLatin1(key));
    // A missing key or a value of another type falls through to 0/1, which FFmpeg reads as unknown
    // for an aspect ratio.
    if (value.userType() == qMetaTypeId<TaroRational>())
        return value.value<TaroRational>();
    return TaroRational(0, 1);
}

QVariantMap TaroAvStreamDescription::describe(
    const AVStream *stream, const AVOutputFormat *format, double *frameRate)
{
    // *frameRate is written for video streams only, so the caller must give it a value beforehand.
    QVariantMap description;
    if (!stream)
        return description;
    const AVCodecParameters *par = stream->codecpar;
    description.insert(kStreamDisposition, stream->disposition);
    description.insert(kStreamBitsPerRawSample, par->bits_per_raw_sample);
    description.insert(kStreamChromaLocation, int(par->chroma_location));
    description.insert(kStreamCodecId, int(par->codec_id));
    description.insert(kStreamCodecType, int(par->codec_type));
    description.insert(kStreamCodecTag, par->codec_tag);
    description.insert(kStreamBitRate, int(par->bit_rate));
    // These two are stored as 0 whatever the stream holds, and createStream() doesn't read them.
    description.insert(kStreamMaxRate, 0);
    description.insert(kStreamRcBufferSize, 0);

    // A fine stream time base with a coarser codec one: the copy keeps the codec's.
    const AVRational streamBase = stream->time_base;
    AVRational codecBase = par->codec_type == AVMEDIA_TYPE_VIDEO
        ? AVRational(
            TaroVideoCodec(const_cast<AVStream *>(stream), nullptr, false).codecFrameTimeBase())
        : av_stream_get_codec_timebase(stream);
    const double t = av_q2d(streamBase);
    // Without a codec time base c is 0, no comparison below succeeds, and the stream's own base is
    // kept.
    const double c = codecBase.den ? av_q2d(codecBase) : 0.0;
    AVRational base = streamBase;
    const char *formatName = format ? format->name : "";
    // AVI gets half the codec's tick: with a stream base of 1/90000 and a codec base of 1/25, c is
    // 0.04, above 2 * t, and t is below 0.002, so the base becomes 1/50.
    if (qstrcmp(formatName, "avi") == 0) {
        if (c > 2 * t && t < 0.002)
            base = { codecBase.num, codecBase.den * 2 };
    } else if (!(format && (format->flags & AVFMT_VARIABLE_FPS))) {
        // A format of fixed frame rate takes the codec's tick whole, 1/25 in the same case. A null
        // format also comes here, while a variable-rate one keeps the stream's fine base.
        if (c > t && t < 0.002)
            base = codecBase;
    }
    // Brings the fraction to lowest terms: 1000/50000 is stored as 1/50.
    av_reduce(&base.num, &base.den, base.num, base.den, INT_MAX);
    description.insert(kStreamTimeBase, QVariant::fromValue(TaroRational(base)));

    if (par->extradata && par->extradata_size > 0)
        description.insert(kStreamExtradata,
            QByteArray(reinterpret_cast<const char *>(par->extradata), par->extradata_size));
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        description.insert(kStreamWidth, par->width);
        description.insert(kStreamHeight, par->height);
        *frameRate = stream->r_frame_rate.den ? av_q2d(stream->r_frame_rate) : 0.0;
        description.insert(kStreamPixelFormat, par->format);
        description.insert(kStreamHasBFrames, par->video_delay);
        AVRational aspect = { 0, 1 };
        // The codec parameters' ratio goes first, then the container's; 0/1 remains when neither
        // is set.
        if (par->sample_aspect_ratio.num)
            aspect = par->sample_aspect_ratio;
        else if (stream->sample_aspect_ratio.num)
            aspect = stream->sample_aspect_ratio;
        description.insert(kStreamSampleAspectRatio, QVariant::fromValue(TaroRational(aspect)));
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        description.insert(kStreamChannels, par->ch_layout.nb_channels);
        // A layout without a mask is stored as 0, and createStream() then falls back on the
        // channel count.
        description.insert(kStreamChannelLayout,
            quint64(par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0));
        description.insert(kStreamSampleRate, par->sample_rate);
        description.insert(kStreamFrameSize, par->frame_size);
        description.insert(kStreamAudioServiceType, 0);
        int blockAlign = par->block_align;
        // AC-3 is stored without a block size, and so is MP3 when it reports 1; an MP3 stream
        // reporting 1152 keeps it.
        if (par->codec_id == AV_CODEC_ID_AC3
            || (par->codec_id == AV_CODEC_ID_MP3 && blockAlign == 1))
            blockAlign = 0;
        description.insert(kStreamBlockAlign, blockAlign);
    }
    return description;
}

AVStream *TaroAvStreamDescription::createStream(AVFormatContext *context,
    const QVariantMap &description, double frameRate, const QByteArray &tag)
{
    const int type = description.value(kStreamCodecType).toInt();
    // Other kinds, such as subtitles, can be described but not created; they are reported before
    // anything is added to the context.
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
        TaroAv::failed(
            tag, QStringLiteral("can't copy a stream of media type %1").arg(type), AVERROR(EINVAL));
        return nullptr;
    }
    const AVCodecID codecId = AVCodecID(description.value(kStreamCodecId).toInt());
    const QString what = QStringLiteral("can't add a '%1' stream to copy into")
                             .arg(QString::fromLatin1(avcodec_get_name(codecId)));
    // The context owns the stream from here on, also when a later step fails and null is returned.
    AVStream *stream = avformat_new_stream(context, nullptr);
    if (!stream) {
        TaroAv::failed(tag, what, AVERROR(ENOMEM));
        return nullptr;
    }
    AVCodecParameters *par = stream->codecpar;
    stream->disposition = description.value(kStreamDisposition).toInt();
    par->bits_per_raw_sample = description.value(kStreamBitsPerRawSample).toInt();
    par->chroma_location = AVChromaLocation(description.value(kStreamChromaLocation).toInt());
    par->codec_id = codecId;
    par->codec_type = AVMediaType(type);
    par->codec_tag = description.value(kStreamCodecTag).toUInt();
    par->bit_rate = description.value(kStreamBitRate).toInt();
    stream->time_base = rational(description, kStreamTimeBase);
    if (description.contains(kStreamExtradata)) {
        const QByteArray extradata = description.value(kStreamExtradata).toByteArray();
        // Keeps the size with its padding within an int. The padding must exist and be zero
        // because FFmpeg's bitstream readers may read past the end of the data.
        if (extradata.size() > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
            TaroAv::failed(tag, what, AVERROR(EINVAL));
            return nullptr;
        }
        // The parameters own the block from here on.
        par->extradata = static_cast<uint8_t *>(
            av_mallocz(size_t(extradata.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) {
            TaroAv::failed(tag, what, AVERROR(ENOMEM));
            return nullptr;
        }
        std::memcpy(par->extradata, extradata.constData(), size_t(extradata.size()));
        // The padding is not counted in the size.
        par->extradata_size = extradata.size();
    }
    if (type == AVMEDIA_TYPE_VIDEO) {
        par->width = description.value(kStreamWidth).toInt();
        par->height = description.value(kStreamHeight).toInt();
        par->format = description.value(kStreamPixelFormat).toInt();
        par->video_delay = description.value(kStreamHasBFrames).toInt();
        par->sample_aspect_ratio = rational(description, kStreamSampleAspectRatio);
        stream->sample_aspect_ratio = par->sample_aspect_ratio;
        // Turned back into a fraction, 25.0 into 25/1; a rate of 0 leaves the stream's average
        // rate unset.
        if (frameRate > 0)
            stream->avg_frame_rate = av_d2q(frameRate, INT_MAX);
    } else {
        const int channels = description.value(kStreamChannels).toInt();
        // A stored mask that doesn't fit the channel count is replaced here: 0x3F with 2 channels
        // becomes the stereo default.
        const quint64 mask = normalChannelLayout(
            quint64(description.value(kStreamChannelLayout).toLongLong()), channels);
        // The mask is 0 when FFmpeg has no standard layout for the count. The default call then
        // sets a layout that knows only the number of channels; it returns nothing, so the comma
        // supplies 0 as success and only the mask call can fail.
        const int made = mask ? av_channel_layout_from_mask(&par->ch_layout, mask)
                              : (av_channel_layout_default(&par->ch_layout, channels), 0);
        if (made < 0) {
            TaroAv::failed(tag, what, made);
            return nullptr;
        }
        par->sample_rate = description.value(kStreamSampleRate).toInt();
        par->frame_size = description.value(kStreamFrameSize).toInt();
        par->block_align = description.value(kStreamBlockAlign).toInt();
    }
    return stream;
}
