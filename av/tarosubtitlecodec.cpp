/*
 * Maps subtitle codec ids to short format names and finds a stream's script header, first in the
 * codec context, then in the extradata.
 */
#include "av/tarosubtitlecodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

TaroSubtitleCodec::TaroSubtitleCodec(AVStream *stream, const AVCodec *codec, bool encoder)
    : TaroAvCodec(stream, codec, encoder)
{
}

QString TaroSubtitleCodec::name() const
{
    switch (codecId()) {
    case AV_CODEC_ID_SUBRIP:
    case AV_CODEC_ID_SRT:
        return QStringLiteral("srt");
    case AV_CODEC_ID_ASS:
    case AV_CODEC_ID_SSA:
        return QStringLiteral("ass");
    default:
        break;
    }
    const QString base = TaroAvCodec::name();
    // The name is never empty.
    return base.isEmpty() ? QStringLiteral("text") : base;
}

QByteArray subtitleHeader(const TaroAvCodec *codec)
{
    if (!codec)
        return QByteArray();
    const AVCodecContext *context = codec->context();
    // fromRawData() doesn't copy, so the result is valid only while the context keeps its header;
    // a caller needing it longer must make a deep copy.
    if (context && context->subtitle_header && context->subtitle_header_size > 0)
        return QByteArray::fromRawData(reinterpret_cast<const char *>(context->subtitle_header),
            context->subtitle_header_size);
    // Demuxers keep the script header of an undecoded stream as its extradata.
    return codec->extradata();
}
