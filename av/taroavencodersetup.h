#ifndef TAROAVENCODERSETUP_H
#define TAROAVENCODERSETUP_H

#include <QString>
#include <QVariantMap>

struct AVCodec;
struct AVCodecContext;
struct AVOutputFormat;
struct AVStream;

// How an output's encoders are chosen and set up from a stream description (kStream* keys):
// which encoder a codec name stands for, the context's fields, and the option string it gets.
// No state; any thread.
class TaroAvEncoderSetup
{
public:
    // "*" is the muxer's default; "h264" is libx264; "aac" the best AAC encoder at hand.
    static const AVCodec *videoEncoder(const QString &name, const AVOutputFormat *format);
    static const AVCodec *audioEncoder(const QString &name, const AVOutputFormat *format);

    // Fills a fresh encoder context, and the stream's rates and aspect, from the description;
    // answers the option string to apply, built from `options`.
    static QString configureVideo(AVCodecContext *context, AVStream *stream, const AVCodec *encoder,
        const AVOutputFormat *format, const QVariantMap &description, double frameRate,
        int threadCount, const QString &options);
    static QString configureAudio(AVCodecContext *context, const AVCodec *encoder,
        const AVOutputFormat *format, const QVariantMap &description, const QString &options);
};

#endif // TAROAVENCODERSETUP_H
