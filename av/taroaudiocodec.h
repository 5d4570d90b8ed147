#ifndef TAROAUDIOCODEC_H
#define TAROAUDIOCODEC_H

#include "av/taroavcodec.h"

// An audio stream view: rates, channels and layout from its codec context or parameters.
class TaroAudioCodec : public TaroAvCodec
{
public:
    TaroAudioCodec(AVStream *stream, const AVCodec *codec, bool encoder);

    int channels() const;
    int sampleRate() const;
    int bitRate() const;
    // FFmpeg channel mask; 0 when the layout is not a plain mask.
    quint64 channelLayout() const;
    // The context's (encoder's) sample format, else the stream's.
    int sampleFormat() const;
    int bytesPerSample() const;
    // Samples per frame of an opened encoder; 0 when it takes any count.
    int frameSize() const;
};

#endif // TAROAUDIOCODEC_H
