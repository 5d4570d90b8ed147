#ifndef TAROAVRESAMPLER_H
#define TAROAVRESAMPLER_H

#include "av/taroavhandles.h"
#include "av/taroavsamples.h"

struct SwrContext;
class TaroAudioCodec;

// A cached libswresample context, rebuilt only when a parameter changes. Its owner keeps it for
// the life of a stream so that samples held back are carried into the next call. One thread.
class TaroAvResampler
{
public:
    TaroAvResampler();
    ~TaroAvResampler();

    SwrContext *context(quint64 inLayout, int inChannels, int inRate, int inFormat,
        quint64 outLayout, int outChannels, int outRate, int outFormat, double volume);
    TaroAvSamples convert(const TaroAvSamples &samples, quint64 outLayout, int outChannels,
        int outRate, int outFormat, double volume);
    TaroAvSamples convertFor(
        const TaroAvSamples &samples, const TaroAudioCodec *codec, double volume);
    TaroAvSamples convertFormat(const TaroAvSamples &samples, int sampleFormat);

private:
    Q_DISABLE_COPY(TaroAvResampler)

    TaroAv::ResamplerPtr m_context;
    int m_inRate = 0;
    int m_inChannels = 0;
    quint64 m_inLayout = 0;
    int m_inFormat = -1;
    int m_outRate = 0;
    int m_outChannels = 0;
    quint64 m_outLayout = 0;
    int m_outFormat = -1;
    double m_volume = 1.0;
};

#endif // TAROAVRESAMPLER_H
