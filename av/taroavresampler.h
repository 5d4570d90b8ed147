#ifndef TAROAVRESAMPLER_H
#define TAROAVRESAMPLER_H

#include "av/taroavhandles.h"
#include "av/taroavsamples.h"

#include <memory>

struct SwrContext;
class TaroAudioCodec;

// A cached libswresample context, rebuilt only when a parameter changes. Its owner keeps it for
// the life of a stream so that samples held back are carried into the next call. A volume
// above 1 is a boost: it is taken back as far as the loudest samples of the stream so far need,
// so that it never drives a sample past kBoostCeiling. One thread.
class TaroAvResampler
{
public:
    // Loudest sample a boost may give: 3 dB below full scale, the room the AAC encoder's
    // overshoot at the bandwidth ladder's lower rates needs before a player's decoder clips.
    static constexpr double kBoostCeiling = 0.708;

    TaroAvResampler();
    ~TaroAvResampler();

    // `integerMix` mixes channels down as for integer output, whatever `outFormat` is.
    SwrContext *context(quint64 inLayout, int inChannels, int inRate, int inFormat,
        quint64 outLayout, int outChannels, int outRate, int outFormat, double volume,
        bool integerMix = false);
    TaroAvSamples convert(const TaroAvSamples &samples, quint64 outLayout, int outChannels,
        int outRate, int outFormat, double volume);
    TaroAvSamples convertFor(
        const TaroAvSamples &samples, const TaroAudioCodec *codec, double volume);
    TaroAvSamples convertFormat(const TaroAvSamples &samples, int sampleFormat);

    // The share of the boost still given (1 until a peak needed less); it only falls.
    double boostLimit() const { return m_boostLimit; }

private:
    Q_DISABLE_COPY(TaroAvResampler)

    // Scales float samples so that none passes the ceiling, lowering the limit when needed.
    void limitBoost(float *samples, qint64 count);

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
    bool m_integerMix = false;
    double m_boostLimit = 1.0;
    // Boosted samples are made as floats, limited, then turned into the wanted format here.
    std::unique_ptr<TaroAvResampler> m_boostOutput;
};

#endif // TAROAVRESAMPLER_H
