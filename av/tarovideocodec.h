#ifndef TAROVIDEOCODEC_H
#define TAROVIDEOCODEC_H

#include "av/taroavcodec.h"

// A video stream view: geometry, rates and the time base a stream copy should keep.
class TaroVideoCodec : public TaroAvCodec
{
public:
    TaroVideoCodec(AVStream *stream, const AVCodec *codec, bool encoder);

    int width() const;
    int height() const;
    int bitRate() const;
    int pixelFormat() const;
    double frameRate() const;
    TaroRational sampleAspectRatio() const;
    // The codec's time base of one frame: the context's time base times its ticks per frame,
    // or, for a demuxed stream without a context, 1 / its real frame rate.
    TaroRational codecFrameTimeBase() const;
    TaroRational copyTimeBase() const;
};

#endif // TAROVIDEOCODEC_H
