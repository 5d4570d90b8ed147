/*
 * Reports what a stream's codec, language, tags and extradata are, and applies options written
 * like command-line switches to its codec context. The sources are asked in an order that differs
 * by method: codec() prefers the codec it was given to the context's, type and id prefer the
 * context to the stream, and timeBase() prefers the stream. Bindings and ownership of the context
 * change in setContext() alone; createContext(), resetDefaults() and the destructor go through it.
 * Options need a bound context first.
 */
#include "av/taroavcodec.h"

#include "av/taroavlanguages.h"

#include <QStringList>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

const QByteArray kTag("av-codec");

} // namespace

int taroMediaType(int avMediaType)
{
    switch (avMediaType) {
    case AVMEDIA_TYPE_VIDEO:
        return TaroAvMediaVideo;
    case AVMEDIA_TYPE_AUDIO:
        return TaroAvMediaAudio;
    case AVMEDIA_TYPE_SUBTITLE:
        return TaroAvMediaSubtitle;
    default:
        return TaroAvMediaOther;
    }
}

TaroAvCodec::TaroAvCodec(AVStream *stream, const AVCodec *codec, bool encoder)
    : m_stream(stream)
    , m_codec(codec)
    , m_encoder(encoder)
{
}

TaroAvCodec::~TaroAvCodec()
{
    setContext(nullptr, false);
}

void TaroAvCodec::setStream(AVStream *stream, const AVCodec *codec)
{
    m_stream = stream;
    m_codec = codec;
}

// Settles who frees the context. Binding a different one frees the one owned so far; passing the
// owned one again with `owned` false gives it up unfreed but keeps it bound, and with `owned` true
// changes nothing. Pointers taken from context() earlier may be dead after a switch.
void TaroAvCodec::setContext(AVCodecContext *context, bool owned)
{
    if (m_ownedContext.get() != context)
        m_ownedContext.reset(owned ? context : nullptr);
    else if (!owned)
        m_ownedContext.release(); // the caller takes it back
    m_context = context;
}

AVCodecContext *TaroAvCodec::createContext()
{
    // On failure the earlier context stays bound. The codec is asked for before the switch, since
    // it may be known through the old context only.
    AVCodecContext *context = avcodec_alloc_context3(codec());
    if (!context) {
        TaroAv::failed(kTag, QStringLiteral("can't allocate a context for codec '%1'").arg(name()),
            AVERROR(ENOMEM));
        return nullptr;
    }
    if (m_encoder && codec())
        context->codec_id = codec()->id;
    setContext(context, true);
    return context;
}

const AVCodec *TaroAvCodec::codec() const
{
    if (m_codec)
        return m_codec;
    if (m_context && m_context->codec)
        return m_context->codec;
    return nullptr;
}

// A known codec gives its implementation's name, such as libx264; an id alone gives the format's
// name, such as h264. Empty when neither a stream nor a context is bound.
QString TaroAvCodec::name() const
{
    if (const AVCodec *known = codec())
        return QString::fromLatin1(known->name);
    if (!hasParameters())
        return QString();
    return QString::fromLatin1(avcodec_get_name(AVCodecID(codecId())));
}

int TaroAvCodec::codecType() const
{
    if (m_context)
        return m_context->codec_type;
    if (m_stream)
        return m_stream->codecpar->codec_type;
    return AVMEDIA_TYPE_UNKNOWN;
}

int TaroAvCodec::codecId() const
{
    // A context whose id is not set yet must not hide the id the stream knows.
    if (m_context && m_context->codec_id != AV_CODEC_ID_NONE)
        return m_context->codec_id;
    if (m_stream)
        return m_stream->codecpar->codec_id;
    return m_context ? m_context->codec_id : AV_CODEC_ID_NONE;
}

int TaroAvCodec::mediaType() const
{
    if (const AVCodec *known = codec())
        return taroMediaType(known->type);
    if (!hasParameters())
        return TaroAvMediaOther;
    return taroMediaType(codecType());
}

QString TaroAvCodec::language() const
{
    if (!m_stream)
        return QString();
    const AVDictionaryEntry *entry = av_dict_get(m_stream->metadata, "language", nullptr, 0);
    const QString tag = entry ? QString::fromLatin1(entry->value) : QString();
    // Any tag but 'chi' decides alone. For 'chi' or a missing tag the stream's title is looked at
    // as well; without a title the tag is returned unchanged, so 'chi' or an empty string.
    if (entry && tag != QLatin1String("chi"))
        return languageCode(tag, tag);
    const AVDictionaryEntry *title = av_dict_get(m_stream->metadata, "title", nullptr, 0);
    if (title)
        return streamLanguageCode(tag, QString::fromUtf8(title->value), tag);
    return tag;
}

TaroRational TaroAvCodec::timeBase() const
{
    // The stream comes first here, unlike in codecType(), so stamps counted in the stream's units
    // are read rightly even when a context is bound.
    if (m_stream)
        return m_stream->time_base;
    return m_context ? TaroRational(m_context->time_base) : TaroRational();
}

QByteArray TaroAvCodec::extradata() const
{
    const uint8_t *data = nullptr;
    int size = 0;
    if (m_context && m_context->extradata_size > 0) {
        data = m_context->extradata;
        size = m_context->extradata_size;
    } else if (m_stream && m_stream->codecpar->extradata_size > 0) {
        data = m_stream->codecpar->extradata;
        size = m_stream->codecpar->extradata_size;
    }
    if (!data || size <= 0)
        return QByteArray();
    // The array borrows the bytes instead of copying them: it is valid only while the context or
    // stream it came from lives and keeps its extradata. Callers that hold it longer need a deep
    // copy.
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), size);
}

QString TaroAvCodec::metadata(const QString &key) const
{
    if (!m_stream || !m_stream->metadata)
        return QString();
    const AVDictionaryEntry *entry
        = av_dict_get(m_stream->metadata, key.toUtf8().constData(), nullptr, 0);
    return entry ? QString::fromUtf8(entry->value) : QString();
}

bool TaroAvCodec::setOptions(const QString &options)
{
    if (!m_context)
        return false;
    const AVCodec *known = codec();
    void *privateOptions = (known && known->priv_class) ? m_context->priv_data : nullptr;

    // The lookup finds only options that carry all these flags, so an audio option given to a
    // video encoder counts as unknown.
    int flags = m_encoder ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    switch (m_context->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    // "-preset fast -crf 20" gives four pieces: at 0 the key 'preset' takes piece 1 as its value,
    // then at 2 'crf' takes piece 3. A value may itself begin with '-', as it is consumed with its
    // key. Key and value are parted by exactly one space.
    const QList<QByteArray> pieces = options.toUtf8().split(' ');
    for (int i = 0; i < pieces.size(); ++i) {
        const QByteArray &piece = pieces.at(i);
        if (piece.isEmpty() || piece.at(0) != '-' || i + 1 >= pieces.size())
            continue;
        const QByteArray key = piece.mid(1);
        const QByteArray value = pieces.at(++i);
        void *target = nullptr;
        // The codec's private options win over the general ones of the same name. A key found in
        // neither is skipped without an error.
        if (privateOptions && av_opt_find(privateOptions, key.constData(), nullptr, flags, 0))
            target = privateOptions;
        else if (av_opt_find(m_context, key.constData(), nullptr, flags, 0))
            target = m_context;
        if (!target)
            continue;
        // A value that is refused ends the method here; the options set before it stay set.
        const int set = av_opt_set(target, key.constData(), value.constData(), 0);
        if (set < 0)
            return TaroAv::failed(kTag,
                QStringLiteral("can't set option '%1' to '%2' of codec '%3'")
                    .arg(QString::fromUtf8(key), QString::fromUtf8(value), name()),
                set);
    }
    return true;
}

void TaroAvCodec::resetDefaults()
{
    if (!m_encoder || !m_context)
        return;
    // FFmpeg can no longer reset a context in place: a fresh one carries the defaults.
    AVCodecContext *fresh = avcodec_alloc_context3(codec());
    if (!fresh) {
        TaroAv::failed(kTag, QStringLiteral("can't allocate a context for codec '%1'").arg(name()),
            AVERROR(ENOMEM));
        return;
    }
    // The type is copied before setContext(), which frees the old context if it was owned. Options
    // set earlier are gone afterwards, and the new context is not opened.
    fresh->codec_type = m_context->codec_type;
    if (codec())
        fresh->codec_id = codec()->id;
    setContext(fresh, true);
}
