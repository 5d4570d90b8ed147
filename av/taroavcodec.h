#ifndef TAROAVCODEC_H
#define TAROAVCODEC_H

#include "av/taroavhandles.h"
#include "av/tarorational.h"

#include <QByteArray>
#include <QList>
#include <QString>

struct AVCodec;
struct AVCodecContext;
struct AVStream;

// The engine's own media kind code, as callers outside the engine see it.
enum TaroAvMediaType {
    TaroAvMediaOther = 0,
    TaroAvMediaVideo = 1,
    TaroAvMediaAudio = 2,
    TaroAvMediaSubtitle = 3,
};

// The kind code of an FFmpeg media type (AVMediaType).
int taroMediaType(int avMediaType);

// A view of one FFmpeg stream and its codec. Facts come from the codec context when one is bound
// (an opened decoder or encoder), else from the stream's parameters. The wrapper owns the context
// only when told so; it never owns the stream or the codec.
class TaroAvCodec
{
public:
    TaroAvCodec(AVStream *stream, const AVCodec *codec, bool encoder);
    virtual ~TaroAvCodec();

    void setStream(AVStream *stream, const AVCodec *codec);
    AVStream *stream() const { return m_stream; }
    bool isEncoder() const { return m_encoder; }

    // The bound codec context (decoder or encoder), or null.
    AVCodecContext *context() const { return m_context; }
    void setContext(AVCodecContext *context, bool owned);
    // Makes a context of its own for the codec (encoders), replacing any owned one.
    AVCodecContext *createContext();

    const AVCodec *codec() const;
    virtual QString name() const;
    int mediaType() const;
    int codecId() const;
    QString language() const;
    TaroRational timeBase() const;
    QByteArray extradata() const;
    QString metadata(const QString &key) const;

    bool setOptions(const QString &options);
    void resetDefaults();

protected:
    // Codec type (AVMediaType) from the context or, without one, from the stream's parameters.
    int codecType() const;
    bool hasParameters() const { return m_stream || m_context; }

    AVStream *m_stream;
    const AVCodec *m_codec;
    bool m_encoder;
    AVCodecContext *m_context = nullptr; // the bound context, owned or not
    TaroAv::CodecContextPtr m_ownedContext; // the same context when it is ours

private:
    Q_DISABLE_COPY(TaroAvCodec)
};

#endif // TAROAVCODEC_H
