#ifndef TAROAVSTREAMDESCRIPTION_H
#define TAROAVSTREAMDESCRIPTION_H

#include "av/tarorational.h"

#include <QVariantMap>

struct AVFormatContext;
struct AVOutputFormat;
struct AVStream;

// The description of a stream to copy, under the kStream* keys: taken from a demuxed stream, and
// turned into a stream of a muxer. No state; any thread.
class TaroAvStreamDescription
{
public:
    // The facts a muxer needs to copy `stream` into `format` (null: no muxer yet). Sets
    // `frameRate` to the stream's real frame rate when it is video.
    static QVariantMap describe(
        const AVStream *stream, const AVOutputFormat *format, double *frameRate);
    // A new stream of `context` built from `description`, or null (logged under `tag`);
    // `frameRate` above 0 becomes a video stream's average rate.
    static AVStream *createStream(AVFormatContext *context, const QVariantMap &description,
        double frameRate, const QByteArray &tag);
    // The rational under `key`, or 0/1 when the key holds none.
    static TaroRational rational(const QVariantMap &description, const char *key);
};

#endif // TAROAVSTREAMDESCRIPTION_H
